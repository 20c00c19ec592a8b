// The programme guide: one row of programme blocks per channel of the grid's scope, from
// yesterday 00:00 to tomorrow 24:00. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "bridge/Model.h"
#include "library/Library.h"
#include "shell/MacTheme.h"

namespace ob {

class GuideViewController : public QObject {
    Q_OBJECT
public:
    explicit GuideViewController(Library& library, QObject* parent = nullptr);
    ~GuideViewController() override;

    CanvasView* view() const { return view_; }

    std::vector<Channel> channels;
    // Programmes by channel id.
    std::map<int64_t, std::vector<Programme>> cache;
    std::function<void(const Channel&, const std::optional<Programme>&)> onPlay;

    // Recomputes the time range, sizes and redraws, scrolls to now.
    void reloadRange();
    // Visible: refresh and redraw; hidden: minute timer stopped.
    void setActive(bool active);

    bool active() const { return active_; }
    int rangeReloads() const { return rangeReloads_; }

private:
    Library& library_;
    QPointer<CanvasView> view_;
    bool active_ = false;
    int rangeReloads_ = 0;
};

}  // namespace ob
