// The channel grid of the current scope: cards for the channels of all channels, favourites or
// a group, filtered by the search. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "library/Library.h"
#include "shell/MacTheme.h"

namespace ob {

class LibraryViewController : public QObject {
    Q_OBJECT
public:
    using Scope = ob::Scope;

    explicit LibraryViewController(Library& library, QObject* parent = nullptr);
    ~LibraryViewController() override;

    CanvasView* view() const { return view_; }

    // The channels of the current scope, as shown.
    std::vector<Channel> channels;
    Scope scope;
    // The trimmed search text.
    std::string query;

    std::function<void(const Channel&, const Scope&)> onPlay;
    std::function<void(const std::string& title, const std::string& subtitle)> onTitle;
    std::function<void()> onAddSubscription;
    std::function<void()> onAddXtream;
    std::function<void()> onOpenFile;
    std::function<void()> onAddChannel;
    std::function<void(const ManualChannel&)> onEditChannel;
    std::function<void(const Channel&)> onDeleteChannel;

    // Schedules one recomputation of the visible cards on the main queue.
    void markVisibleDirty();
    // Trims the query; when it changed, reloads and scrolls to the top.
    void search(const std::string& text);
    // Shows that scope, reloads and scrolls to the top; nothing for the current scope.
    void select(const Scope& scope);
    // Shown: reload, minute timer, visible cards; hidden: timer stopped, previews released.
    void setActive(bool active);

    bool active() const { return active_; }
    int reloads() const { return reloads_; }

private:
    Library& library_;
    QPointer<CanvasView> view_;
    bool active_ = false;
    int reloads_ = 0;
};

}  // namespace ob
