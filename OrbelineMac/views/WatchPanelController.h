// The player's side panel in the window's inspector: the channel list, the playing channel's
// guide or the playback information. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include "library/Library.h"
#include "shell/MacTheme.h"

namespace ob {

class WatchViewController;

class WatchPanelController : public QObject {
    Q_OBJECT
public:
    enum class Page { channels = 0, guide = 1, info = 2 };

    WatchPanelController(Library& library, WatchViewController& watch, QObject* parent = nullptr);
    ~WatchPanelController() override;

    CanvasView* view() const { return view_; }

    bool active = false;
    Page page = Page::channels;

    // Rebuilds the current page.
    void reload();
    // One coalesced refresh of the visible rows on the main queue.
    void scheduleVisibleRefresh();
    // Sets the page and its heading, reloads, updates the info timer.
    void show(Page page);
    // The 1 s info refresh runs only while the info page is active and visible.
    void updateInfoTimer();

    bool infoTimerRunning() const { return infoTimer_; }
    int reloads() const { return reloads_; }

private:
    Library& library_;
    WatchViewController& watch_;
    QPointer<CanvasView> view_;
    ThemeLabel* heading_;
    bool infoTimer_ = false;
    int reloads_ = 0;
};

}  // namespace ob
