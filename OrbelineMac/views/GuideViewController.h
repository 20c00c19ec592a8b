// The programme guide: one row per channel of the grid's list, time running left to right over
// yesterday, today and tomorrow, a channel column fixed on the left and a ruler fixed on top.
// Owns the channel list, the time range, the per-channel programme cache, the three views and
// their scroll synchronisation, the minute timer that moves the now line, and what a click on a
// programme or a channel does. Main thread only; the root widget is built on first use.
#pragma once

#include "bridge/Model.h"
#include "library/Library.h"
#include "platform/exec/MainQueue.h"
#include "widgets/MacTheme.h"
#include "views/GuideViews.h"

#include <QAbstractScrollArea>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ob {

// The grid's scroll area: its viewport is the grid, drawn in document coordinates.
class GuideScrollArea : public QAbstractScrollArea {
public:
    explicit GuideScrollArea(QWidget* parent = nullptr);
    GuideGridView* grid() const { return grid_; }
    std::function<void()> onScroll;
    std::function<void(QPoint documentPoint)> onClick;
    void setDocumentSize(QSize size);
    QSize documentSize() const { return size_; }
    // The visible part of the document.
    QRect visibleRect() const;
    void scrollTo(int left, int top);

protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void updateRanges();
    GuideGridView* grid_;
    QSize size_;
};

class GuideViewController : public QObject {
public:
    explicit GuideViewController(Library& library, QObject* parent = nullptr);
    ~GuideViewController() override;

    CanvasView* view();
    bool isViewLoaded() const { return root_ != nullptr; }

    // Play a channel live (no programme) or replay the programme.
    std::function<void(const Channel&, const std::optional<Programme>&)> onPlay;

    // The rows. The owner assigns a list only when it differs by value, then empties `cache`
    // and calls reloadRange() (setChannels does all three). Shared with the grid, not copied.
    ChannelList channels;
    // The programmes of the range per channel id, filled as rows need them.
    std::map<int64_t, std::vector<Programme>> cache;
    void setChannels(ChannelList list);
    void setChannels(std::vector<Channel> list) { setChannels(ChannelList(std::move(list))); }
    void reloadRange();
    bool active() const { return active_; }
    int rangeReloads() const { return rangeReloads_; }
    void setActive(bool visible);

    // For the drawing views.
    const std::vector<Programme>& programmes(const Channel& channel);
    void activate(int row, std::optional<TimePoint> at);
    TimePoint rangeStart() const { return rangeStart_; }
    TimePoint rangeEnd() const { return rangeEnd_; }
    double x(TimePoint time) const;
    TimePoint dateAt(double x) const;
    GuideScrollArea* scroll() const { return scroll_; }
    GuideGridView* grid() const { return scroll_ ? scroll_->grid() : nullptr; }
    GuideColumnView* column() const { return column_; }
    GuideRulerView* ruler() const { return ruler_; }
    QWidget* columnScroll() const { return columnScroll_; }
    QWidget* rulerScroll() const { return rulerScroll_; }
    bool minuteTimerRunning() const { return minuteTimer_.isRunning(); }
    size_t cachedRows() const { return cache.size(); }

    void minuteTick();
    void scrollToNow();

private:
    void loadView();
    void viewDidLoad();
    void viewDidAppear();
    void viewDidDisappear();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void syncScroll();
    void resizeDocument();
    void trackEpgVersion();
    void startMinuteTimer();
    bool inShownWindow() const;
    // Marks, in the grid, the block of the first programme of the row under the time.
    void markBlockAt(int row, TimePoint time);
    QRectF blockRect(const Programme& programme, int row) const;

    Library& library_;
    TimePoint rangeStart_;
    TimePoint rangeEnd_;
    int64_t epgVersion_ = -1;
    bool active_ = false;
    int rangeReloads_ = 0;
    // Kept as a plain widget pointer: its events are looked at while it is being destroyed.
    QPointer<QWidget> root_;
    QPointer<GuideScrollArea> scroll_;
    QPointer<QWidget> columnScroll_;
    QPointer<GuideColumnView> column_;
    QPointer<QWidget> rulerScroll_;
    QPointer<GuideRulerView> ruler_;
    plat::MainTimer minuteTimer_;
    bool scrolledToNow_ = false;
    TimePoint lastTick_;
    int lastLeft_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ob
