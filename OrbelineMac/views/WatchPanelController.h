// The side panel beside the player: the channels of the current playback with live thumbnails,
// the playing channel's programmes over eight days, and the running stream's facts, all in one
// table. Main thread only; the main window creates one for its life and drives it.
#pragma once

#include <QObject>
#include <QPointer>

#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "library/ScopeChannels.h"
#include "platform/exec/WorkItem.h"
#include "enginecontract/PlayerEngine.h"
#include "views/PanelGuide.h"
#include "views/PanelInfo.h"
#include "previews/NowPlayingCache.h"
#include "widgets/MacTheme.h"
#include "views/PanelRows.h"
#include "views/PanelTable.h"

class QComboBox;
class QLabel;
class QTimer;
class QWidget;

namespace ob {

class Library;
class SourceLoader;
class WatchViewController;

class WatchPanelController : public QObject, public PanelTableSource {
    Q_OBJECT
public:
    enum class Page { channels = 0, guide = 1, info = 2 };

    WatchPanelController(Library& library, WatchViewController& watch, QObject* parent = nullptr);
    ~WatchPanelController() override;

    CanvasView* view() const { return root_; }

    // Written by the owner: the pane is expanded in watch mode.
    bool active = false;
    // The page shown; the owner reads it.
    Page page = Page::channels;

    // The loader whose guide statistics tell whether a guide is loaded, for the guide page's note;
    // handed in by the owner of both. Without one no guide counts as loaded.
    void setGuideSource(const SourceLoader* loader);

    void show(Page page);
    void reload();
    void updateInfoTimer();
    void scheduleVisibleRefresh();
    int reloads() const { return reloads_; }

    // The guide page's parts.
    void buildGuide();
    void scrollToDay(TimePoint day);
    void updateEmptyNote();
    std::string description(const Programme& programme);
    void showDesc(const Programme& programme);
    // The information page's rows, rebuilt in full or update mode.
    void refreshInfo(bool full);
    // The information page's periodic update: the engine builds the information on its own
    // thread, where a busy moment would otherwise hold the main thread, and the rows follow
    // when it comes.
    void askInfo();

    // Read by the owner and by tests.
    PanelTable* table() const { return table_; }
    ThemeLabel* heading() const { return heading_; }
    QComboBox* dayMenu() const { return dayMenu_; }
    QLabel* emptyNote() const { return emptyNote_; }
    const std::vector<GuideRow>& guideRows() const { return guideRows_; }
    const std::vector<InfoRow>& infoRows() const { return infoRows_; }
    const std::unordered_map<int64_t, NowNext>& infos() const { return infos_; }
    bool infoTimerRunning() const;
    // Whether an update the timer asked for has not come yet.
    bool infoAsked() const { return infoAsked_; }
    bool scrolling() const { return scrolling_; }
    int visibleRefreshCount() const { return visibleRefreshes_; }
    ProgrammeDescPopover* popover() const { return popover_; }

    // PanelTableSource
    int numberOfRows() override;
    int heightOfRow(int row) override;
    QWidget* viewForRow(int row) override;
    bool shouldSelectRow(int row) override;
    bool isGroupRow(int row) override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadView();
    void layoutView();
    void viewDidAppear();
    void viewDidDisappear();
    void setHeading();
    void clicked();
    void dayPicked();
    void menuNeedsUpdate();
    void didScroll();
    void scrollEnded();
    void refreshVisibleRows();
    bool panelVisible() const;
    std::optional<Channel> playingChannel() const;
    ChannelList watchList() const;
    int infoRowHeight(int row) const;

    bool guideLoaded() const;
    void showInfo(const PlaybackInfo& info, bool full);
    void observeGuide();

    Library& library_;
    const SourceLoader* guideSource_ = nullptr;
    QPointer<WatchViewController> watch_;
    // The window that hosts the view may delete it first; then this is cleared.
    CanvasView* root_ = nullptr;
    ThemeLabel* heading_ = nullptr;
    PanelTable* table_ = nullptr;
    QTimer* infoTimer_ = nullptr;
    std::vector<GuideRow> guideRows_;
    std::map<int64_t, std::string> guideDescs_;
    QComboBox* dayMenu_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    std::vector<InfoRow> infoRows_;
    std::optional<PlaybackInfo> infoData_;
    // One update asked at a time; one asked before the last full rebuild is dropped.
    bool infoAsked_ = false;
    uint64_t infoAsks_ = 0;
    NowPlayingCache nowCache_;
    std::unordered_map<int64_t, NowNext> infos_;
    int reloads_ = 0;
    bool visibleDirty_ = false;
    plat::WorkItem scrollEnd_;
    bool scrolling_ = false;
    int visibleRefreshes_ = 0;
    QPointer<ProgrammeDescPopover> popover_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace ob
