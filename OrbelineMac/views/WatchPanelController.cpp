/*
 * Drives the watch screen's side panel, which has three pages (channels, guide, playback
 * information) shown through one PanelTable for which the controller is the row source. reload()
 * rebuilds the current page's data, sets its base row height, reloads the table and positions it.
 * A guide observation tied to the life token calls reload when the guide changes. While the
 * information page shows, a one-second timer asks the player for fresh information. On the
 * channels page, previews follow the visible rows, and the preview scheduler pauses while the user
 * scrolls.
 */
#include "views/WatchPanelController.h"

#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cmath>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "bridge/Observation.h"
#include "bridge/Prefs.h"
#include "library/Library.h"
#include "library/SourceLoader.h"
#include "platform/exec/MainQueue.h"
#include "views/MessageLabel.h"
#include "widgets/MacTheme.h"
#include "views/PanelPictures.h"
#include "views/PanelRows.h"
#include "views/WatchClock.h"
#include "views/WatchLayout.h"
#include "views/WatchViewController.h"

namespace ob {

namespace {

// Day header rows in the guide get this fixed height, whatever base row height the page uses.
constexpr int kDayRowHeight = 24;

QString qt(const std::string& text) { return QString::fromStdString(text); }

// The window shows on screen: exposed and not minimised.
bool windowShows(const QWidget* widget) {
    // A null widget, or one without a window, counts as not showing.
    const QWidget* window = widget ? widget->window() : nullptr;
    if (!window || !window->isVisible() || (window->windowState() & Qt::WindowMinimized)) return false;
    const QWindow* handle = window->windowHandle();
    return handle && handle->isExposed();
}

// The translated heading for each page; the empty return covers a value outside the enum.
std::string headingText(WatchPanelController::Page page) {
    switch (page) {
    case WatchPanelController::Page::channels: return ob::tr("频道");
    case WatchPanelController::Page::guide: return ob::tr("节目单");
    case WatchPanelController::Page::info: return ob::tr("播放信息");
    }
    return {};
}

}  // namespace

// The widgets are built at once, so the table and the labels exist for every later call.
WatchPanelController::WatchPanelController(Library& library, WatchViewController& watch, QObject* parent)
    : QObject(parent), library_(library), watch_(&watch) {
    loadView();
}

WatchPanelController::~WatchPanelController() {
    // The pending scroll-end callback is cancelled first, and the previews registered under this
    // controller as owner are hidden before the view goes.
    scrollEnd_.cancel();
    panelHidePreviews(this);
    // root_ is null here if the view was already destroyed elsewhere, and deleting null does
    // nothing.
    delete root_;
}

void WatchPanelController::loadView() {
    // root_ has no parent, so the controller deletes it; the destroyed connection clears root_,
    // which makes reload and the other root_ checks do nothing afterwards.
    root_ = new CanvasView;
    connect(root_, &QObject::destroyed, this, [this] { root_ = nullptr; });
    root_->resize(280, 600);
    // The filter delivers root_'s resize, show and hide events to eventFilter.
    root_->installEventFilter(this);
    heading_ = makeLabel(MacTheme::systemFont(13, QFont::DemiBold), MacTheme::text(), root_);
    dayMenu_ = new QComboBox(root_);
    dayMenu_->setFont(MacTheme::systemFont(11));
    dayMenu_->setFocusPolicy(Qt::NoFocus);
    // activated fires only for the user's picks, not for setCurrentIndex in buildGuide, so the
    // code's own selection does not scroll the table.
    connect(dayMenu_, &QComboBox::activated, this, [this] { dayPicked(); });
    table_ = new PanelTable(root_);
    table_->setSource(this);
    connect(table_, &PanelTable::clicked, this, [this] { clicked(); });
    connect(table_, &PanelTable::scrolled, this, [this] { didScroll(); });
    connect(table_->contextMenu(), &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(); });
    emptyNote_ = new MessageLabel(root_);
    emptyNote_->setFont(MacTheme::systemFont(12));
    QPalette palette = emptyNote_->palette();
    palette.setColor(QPalette::WindowText, MacTheme::tertiaryText().resolve(root_));
    emptyNote_->setPalette(palette);
    // The note and the day menu start hidden; reload decides their visibility for each page.
    emptyNote_->hide();
    dayMenu_->hide();
    layoutView();
    observeGuide();
}

// The guide version and whether a guide is loaded (and what the reload reads through the
// observation layer) reload the page, for as long as the current life token lives.
void WatchPanelController::observeGuide() {
    // The new token replaces the old one, ending the previous observation, so only one observation
    // drives reloads at a time.
    life_ = std::make_shared<int>(0);
    QPointer<WatchPanelController> self(this);
    keepObserving(life_, [self] {
        if (!self) return;
        (void)self->library_.epgVersion();
        (void)self->guideLoaded();
        self->reload();
    });
}

void WatchPanelController::setGuideSource(const SourceLoader* loader) {
    guideSource_ = loader;
    // The observation starts again, so it watches the loader from now on; the page follows at once.
    observeGuide();
}

// A guide is loaded while the loader holds its statistics: a guide that failed to load clears
// them without raising the guide version, which also rises with every list installed.
bool WatchPanelController::guideLoaded() const { return guideSource_ && guideSource_->epgStats().has_value(); }

void WatchPanelController::layoutView() {
    // Example: with a menu hint 23 high, the menu sits at y 12 + (17 − 23) / 2 = 9 and ends at 31,
    // and the heading ends at 28, so the table starts at max(29, 32) + 6 = 38.
    const int w = root_->width(), h = root_->height();
    const QSize menuSize = dayMenu_->sizeHint();
    dayMenu_->setGeometry(w - 12 - menuSize.width(), 12 + (17 - menuSize.height()) / 2, menuSize.width(), menuSize.height());
    // The heading stops 8 points before a visible day menu, otherwise 12 from the right edge.
    const int headingRight = dayMenu_->isVisible() ? dayMenu_->x() - 8 : w - 12;
    heading_->setGeometry(18, 12, std::max(0, headingRight - 18), 17);
    const int tableTop = std::max(heading_->geometry().bottom() + 1, dayMenu_->isVisible() ? dayMenu_->geometry().bottom() + 1 : 0) + 6;
    table_->setGeometry(0, tableTop, w, std::max(0, h - tableTop));
    const int noteWidth = std::max(0, w - 40);
    const int noteHeight = emptyNote_->heightForWidth(noteWidth);
    // The empty note is centred both ways with 20 points free on each side, its height taken from
    // its text at that width.
    emptyNote_->setGeometry((w - noteWidth) / 2, (h - noteHeight) / 2, noteWidth, std::max(0, noteHeight));
}

bool WatchPanelController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root_) {
        switch (event->type()) {
        case QEvent::Resize: layoutView(); break;
        case QEvent::Show:
            // Only show and hide events sent by the application count; spontaneous ones come from
            // the window system.
            if (!event->spontaneous()) viewDidAppear();
            break;
        case QEvent::Hide:
            if (!event->spontaneous()) viewDidDisappear();
            break;
        default: break;
        }
    }
    // Events always pass on to the base filter, so root_ still handles them itself.
    return QObject::eventFilter(watched, event);
}

void WatchPanelController::viewDidAppear() {
    reload();
    // Showing again may start the information timer, and hiding stops it, since updateInfoTimer
    // checks visibility.
    updateInfoTimer();
}

void WatchPanelController::viewDidDisappear() { updateInfoTimer(); }

void WatchPanelController::setHeading() { heading_->setFullText(qt(headingText(page))); }

void WatchPanelController::show(Page shown) {
    page = shown;
    // root_ may already be gone; reload checks it too.
    if (root_) setHeading();
    reload();
    updateInfoTimer();
}

std::optional<Channel> WatchPanelController::playingChannel() const {
    // Without a watch controller nothing is playing.
    return watch_ ? watch_->playingChannel() : std::nullopt;
}

// A copy of the list, or an empty list without a watch controller.
ChannelList WatchPanelController::watchList() const { return watch_ ? watch_->list : ChannelList{}; }

void WatchPanelController::reload() {
    if (!root_) return;
    // Counts reloads; nothing in this code reads the count.
    ++reloads_;
    switch (page) {
    case Page::channels: {
        std::vector<int64_t> ids;
        for (const Channel& channel : watchList()) ids.push_back(channel.id);
        // Now and next programmes for every listed channel, looked up against the current guide
        // version.
        infos_ = nowCache_.lookupIds(std::move(ids), watchNow(), library_.epgVersion());
        table_->setRowHeight(60);
        break;
    }
    case Page::guide:
        buildGuide();
        table_->setRowHeight(40);
        break;
    case Page::info:
        refreshInfo(true);
        table_->setRowHeight(22);
        break;
    }
    setHeading();
    // The menu and note visibility must be set before layoutView, which sizes the heading around a
    // visible menu.
    dayMenu_->setVisible(page == Page::guide && !guideRows_.empty());
    emptyNote_->setVisible(page == Page::guide && guideRows_.empty());
    layoutView();
    // The table is reloaded after the row height and page data change, since its source callbacks
    // read both.
    table_->reloadData();
    if (page == Page::channels) {
        const auto playing = playingChannel();
        if (playing) {
            // The playing channel's row is selected and brought into view; a channel not in the
            // list leaves the table where it is.
            if (const auto index = listIndexOf(watchList(), *playing)) {
                table_->selectRow(int(*index));
                table_->scrollRowToVisible(int(*index));
                scheduleVisibleRefresh();
                return;
            }
        }
    }
    // The guide opens at today's day header, found from local midnight.
    if (page == Page::guide) scrollToDay(TimePoint{std::chrono::milliseconds(startOfTodayMs())});
    scheduleVisibleRefresh();
}

// ---- Table source ----

int WatchPanelController::numberOfRows() {
    // The row count comes from the page's own data, so it matches what reload built.
    switch (page) {
    case Page::channels: return int(watchList().size());
    case Page::guide: return int(guideRows_.size());
    case Page::info: return int(infoRows_.size());
    }
    return 0;
}

int WatchPanelController::infoRowHeight(int row) const {
    // Rows outside the data fall back to the table's base height.
    if (row < 0 || row >= int(infoRows_.size())) return table_->rowHeight();
    const int width = QFontMetrics(infoValueFont()).horizontalAdvance(qt(infoRows_[size_t(row)].second));
    // A value fits on one line when its width leaves 120 points of the viewport for the label: 22
    // points, otherwise 38 for two lines.
    return width <= table_->viewport()->width() - 120 ? 22 : 38;
}

int WatchPanelController::heightOfRow(int row) {
    switch (page) {
    case Page::channels: return table_->rowHeight();
    case Page::guide: {
        if (row < 0 || row >= int(guideRows_.size())) return table_->rowHeight();
        const GuideRow& guideRow = guideRows_[size_t(row)];
        // Day headers are fixed; a programme without a description keeps the base height.
        if (guideRow.isDay()) return kDayRowHeight;
        const std::string text = description(guideRow.programme);
        if (text.empty()) return table_->rowHeight();
        QString line = qt(text);
        // Newlines become spaces so the width measured is of the whole description as one line.
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const int width = QFontMetrics(summaryFont()).horizontalAdvance(line);
        const int tableWidth = table_->viewport()->width();
        // One summary line adds 14 points when it fits in the viewport less 12, otherwise two
        // lines add 28: with a 268-point viewport and a 300-point summary the row is 40 + 28 = 68.
        return table_->rowHeight() + (width <= tableWidth - 12 ? 14 : 28);
    }
    case Page::info: return infoRowHeight(row);
    }
    return table_->rowHeight();
}

QWidget* WatchPanelController::viewForRow(int row) {
    switch (page) {
    case Page::channels: {
        // qobject_cast gives null when the spare widget is missing or of another type, and a new
        // cell is made then.
        auto* cell = qobject_cast<ChannelRow*>(table_->dequeue(ChannelRow::kIdentifier));
        if (!cell) cell = new ChannelRow;
        const auto list = watchList();
        // Out-of-range rows or a missing watch controller get the cell unconfigured.
        if (watch_ && row >= 0 && row < int(list.size())) {
            const Channel& channel = list[size_t(row)];
            const auto found = infos_.find(channel.id);
            const auto playing = playingChannel();
            cell->configure(channel, found == infos_.end() ? std::nullopt : std::optional<NowNext>(found->second),
                            playing && sameListEntry(channel, *playing));
        }
        return cell;
    }
    case Page::guide: {
        if (row < 0 || row >= int(guideRows_.size())) return nullptr;
        const GuideRow& guideRow = guideRows_[size_t(row)];
        if (guideRow.isDay()) {
            auto* label = qobject_cast<ThemeLabel*>(table_->dequeue("day"));
            if (!label) {
                label = makeLabel(MacTheme::systemFont(11, QFont::DemiBold), MacTheme::tertiaryText());
                // New day labels get their identifier here, so the table keeps them as spares
                // under "day".
                PanelTable::setIdentifier(label, "day");
            }
            label->setFullText(qt(dayHeaderTitle(guideRow.day, watchNow())));
            return label;
        }
        auto* cell = qobject_cast<TwoLineCell*>(table_->dequeue(TwoLineCell::kIdentifier));
        if (!cell) cell = new TwoLineCell;
        const Programme& programme = guideRow.programme;
        // The status (current, replaying, detail text) depends on now and on the player's replay
        // mark, if any.
        const ProgrammeStatus status = programmeStatus(programme, watchNow(), watch_ ? watch_->replayMark() : std::nullopt);
        cell->configure(clockText(programme.start) + "  " + programme.title, status.detail, description(programme),
                        std::nullopt, false, status.current);
        return cell;
    }
    case Page::info: {
        if (row < 0 || row >= int(infoRows_.size())) return nullptr;
        auto* cell = qobject_cast<TwoLineCell*>(table_->dequeue(TwoLineCell::kIdentifier));
        if (!cell) cell = new TwoLineCell;
        const InfoRow& info = infoRows_[size_t(row)];
        // The compact flag matches the one-line height infoRowHeight gave this row.
        cell->configure(info.first, info.second, "", std::nullopt, infoRowHeight(row) == 22, false);
        return cell;
    }
    }
    return nullptr;
}

bool WatchPanelController::shouldSelectRow(int row) {
    switch (page) {
    case Page::channels: return true;
    // Rows outside the guide data are selectable; only day headers are refused.
    case Page::guide: return row < 0 || row >= int(guideRows_.size()) || !guideRows_[size_t(row)].isDay();
    case Page::info: return false;
    }
    return false;
}

bool WatchPanelController::isGroupRow(int row) {
    return page == Page::guide && row >= 0 && row < int(guideRows_.size()) && guideRows_[size_t(row)].isDay();
}

// ---- Clicks and the context menu ----

void WatchPanelController::clicked() {
    const int row = table_->clickedRow();
    // A click outside any row, or without a watch controller, does nothing.
    if (row < 0 || !watch_) return;
    if (page == Page::channels) {
        const auto list = watchList();
        if (row >= int(list.size())) return;
        // A channel click plays the library's playable form of the entry, together with the whole
        // list for later zapping.
        watch_->play(library_.playable(list[size_t(row)]), list);
        return;
    }
    if (page != Page::guide || row >= int(guideRows_.size()) || guideRows_[size_t(row)].isDay()) return;
    const auto playing = playingChannel();
    if (!playing) return;
    const Programme& programme = guideRows_[size_t(row)].programme;
    // guideClick decides from the programme, the time and whether a replay runs, whether the click
    // starts a replay, returns to live or does nothing.
    switch (guideClick(programme, watchNow(), watch_->replayMark().has_value())) {
    case GuideClick::replay: watch_->startReplay(programme, *playing); break;
    case GuideClick::live: watch_->returnToLive(*playing); break;
    case GuideClick::nothing: break;
    }
}

void WatchPanelController::menuNeedsUpdate() {
    QMenu* menu = table_->contextMenu();
    // The menu is rebuilt before each showing, so an action left from an earlier row never
    // remains; rows other than programmes leave it empty.
    menu->clear();
    const int row = table_->clickedRow();
    if (page != Page::guide || row < 0 || row >= int(guideRows_.size()) || guideRows_[size_t(row)].isDay()) return;
    // The programme is copied so the action still has it after the guide rows are rebuilt.
    const Programme programme = guideRows_[size_t(row)].programme;
    if (!programme.hasDesc) return;
    QPointer<WatchPanelController> self(this);
    menu->addAction(MacTheme::menuText(ob::tr("节目简介")), this, [self, programme] {
        if (self) self->showDesc(programme);
    });
}

void WatchPanelController::showDesc(const Programme& programme) {
    size_t row = guideRows_.size();
    // The row is found again by start time, since the guide may have been rebuilt since the menu
    // opened; no match means no popover.
    for (size_t i = 0; i < guideRows_.size(); ++i)
        if (!guideRows_[i].isDay() && guideRows_[i].programme.start == programme.start) {
            row = i;
            break;
        }
    if (row == guideRows_.size()) return;
    const std::string text = description(programme);
    if (text.empty()) return;
    // Only one description popover is open at a time.
    if (popover_) popover_->close();
    popover_ = new ProgrammeDescPopover(programme.title, descriptionTimeLine(programme, watchNow()), text, table_);
    const QRect rect = table_->rectOfRow(int(row));
    // The row's viewport rectangle is moved to global coordinates so the popover shows beside that
    // row.
    popover_->showBeside(QRect(table_->viewport()->mapToGlobal(QPoint(0, rect.top())), QSize(rect.width(), rect.height())));
}

// ---- Guide page ----

void WatchPanelController::buildGuide() {
    guideRows_.clear();
    // The descriptions are cached per start time for one channel, so the cache is cleared with the
    // rows.
    guideDescs_.clear();
    dayMenu_->clear();
    const auto playing = playingChannel();
    // Without a playing channel the guide stays empty and the note explains why.
    if (!watch_ || !playing) {
        updateEmptyNote();
        return;
    }
    const TimePoint now = watchNow();
    const auto days = panelDays(now);
    // The programmes span from the first panel day to the end of the panel's days.
    const auto programmes = Core::programmes(playing->id, days.front(), panelEnd(days));
    GuideRows grouped = groupByDay(programmes, days);
    guideRows_ = std::move(grouped.rows);
    for (const TimePoint day : grouped.menuDays)
        dayMenu_->addItem(qt(dayMenuTitle(day, now)),
                          QVariant::fromValue<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch()).count()));
    updateEmptyNote();
    const int64_t today = startOfTodayMs();
    // The menu shows today when today has an item; otherwise it keeps the default item.
    for (int i = 0; i < dayMenu_->count(); ++i)
        if (dayMenu_->itemData(i).toLongLong() == today) {
            dayMenu_->setCurrentIndex(i);
            break;
        }
}

void WatchPanelController::updateEmptyNote() {
    // The conditional gives one text when a guide is loaded but this channel has none, and
    // otherwise a two-line text pointing to the settings.
    emptyNote_->setText(qt(guideLoaded() ? ob::tr("本频道暂无节目单") : ob::tr("暂无节目单") + "\n" + ob::tr("可在设置中填写节目单地址")));
}

void WatchPanelController::scrollToDay(TimePoint day) {
    const auto target = dayTarget(guideRows_, day, watchNow());
    // No target row for that day leaves the scroll position alone.
    if (!target) return;
    const auto [below, above] = revealRows(*target, guideRows_.size());
    // Two calls bring both rows of the pair into view, and the row scrolled second is in view
    // afterwards.
    table_->scrollRowToVisible(int(below));
    table_->scrollRowToVisible(int(above));
}

void WatchPanelController::dayPicked() {
    const QVariant data = dayMenu_->currentData();
    // Invalid data means the menu has no item.
    if (!data.isValid()) return;
    scrollToDay(TimePoint{std::chrono::milliseconds(data.toLongLong())});
}

std::string WatchPanelController::description(const Programme& programme) {
    const auto playing = playingChannel();
    // Nothing is fetched for a programme without a description or when nothing plays.
    if (!programme.hasDesc || !playing) return {};
    const int64_t key = unixSeconds(programme.start);
    const auto found = guideDescs_.find(key);
    // Cached answers, empty ones included, are returned without asking the core again.
    if (found != guideDescs_.end()) return found->second;
    return guideDescs_[key] = Core::description(playing->id, programme);
}

// ---- Information page ----

void WatchPanelController::refreshInfo(bool full) {
    // Raising the ask counter makes any answer still pending from askInfo stale, so it cannot
    // overwrite this newer information.
    ++infoAsks_;
    showInfo(watch_ ? watch_->playbackInfo() : PlaybackInfo{}, full);
}

void WatchPanelController::askInfo() {
    // Only one request is outstanding at a time; timer ticks during a request are dropped.
    if (infoAsked_) return;
    infoAsked_ = true;
    QPointer<WatchPanelController> self(this);
    auto answer = [self, ask = infoAsks_](PlaybackInfo info) {
        if (!self) return;
        self->infoAsked_ = false;
        // The flag clears even for a stale answer, so the next tick can ask again.
        if (ask == self->infoAsks_) self->showInfo(info, false);
    };
    if (watch_) watch_->requestPlaybackInfo(std::move(answer));
    else answer(PlaybackInfo{});
}

void WatchPanelController::showInfo(const PlaybackInfo& info, bool full) {
    // An unchanged answer from the timer changes nothing; a full refresh always rebuilds.
    if (!full && infoData_ && *infoData_ == info) return;
    infoData_ = info;
    std::vector<InfoRow> rows = ob::infoRows(info);
    // Off the information page the rows are only stored, for the next time the page shows.
    if (page != Page::info || !table_) {
        infoRows_ = std::move(rows);
        return;
    }
    if (rows.size() == infoRows_.size()) {
        // With the same row count only the changed rows are refreshed, heights first so the table
        // places the new widgets at the right tops; a full refresh reloads nothing here, because
        // reload reloads the whole table afterwards.
        const std::vector<int> changed = full ? std::vector<int>{} : changedRows(infoRows_, rows);
        infoRows_ = std::move(rows);
        if (!changed.empty()) {
            table_->noteHeightsChanged(changed);
            table_->reloadRows(changed);
        }
        return;
    }
    infoRows_ = std::move(rows);
    // A change in row count reloads the whole table, except on a full refresh, where reload does
    // it.
    if (!full) table_->reloadData();
}

bool WatchPanelController::infoTimerRunning() const { return infoTimer_ && infoTimer_->isActive(); }

void WatchPanelController::updateInfoTimer() {
    // The timer runs only on the information page while the panel and its window show.
    const bool run = page == Page::info && root_ && root_->window() && windowShows(root_) && root_->isVisible();
    if (run) {
        // An existing timer keeps running rather than being replaced.
        if (infoTimer_) return;
        infoTimer_ = new QTimer(this);
        infoTimer_->setInterval(1000);
        infoTimer_->setTimerType(Qt::CoarseTimer);
        QPointer<WatchPanelController> self(this);
        connect(infoTimer_, &QTimer::timeout, this, [self] {
            if (self) self->askInfo();
        });
        infoTimer_->start();
        return;
    }
    if (infoTimer_) {
        infoTimer_->stop();
        // The timer is dropped, so the next start makes a new one.
        infoTimer_->deleteLater();
        infoTimer_ = nullptr;
    }
}

// ---- Previews of the visible channel rows ----

bool WatchPanelController::panelVisible() const { return root_ && windowShows(root_); }

void WatchPanelController::scheduleVisibleRefresh() {
    // Calls are coalesced: the flag stays set until the posted refresh runs, so many calls in one
    // event-loop turn give one refresh.
    if (visibleDirty_) return;
    visibleDirty_ = true;
    QPointer<WatchPanelController> self(this);
    plat::MainQueue::post([self] {
        if (self) self->refreshVisibleRows();
    });
}

void WatchPanelController::refreshVisibleRows() {
    visibleDirty_ = false;
    ++visibleRefreshes_;
    // Previews show only for an active panel on the channels page, when the window shows, previews
    // are not turned off and a watch controller exists; otherwise this controller's previews are
    // hidden.
    if (active && page == Page::channels && panelVisible() && Prefs::shared().preview() != "off" && watch_) {
        const auto list = watchList();
        const auto [first, count] = table_->visibleRows();
        const auto playing = playingChannel();
        std::vector<Channel> channels;
        for (int row = first; row < first + count; ++row) {
            if (row < 0 || row >= int(list.size())) continue;
            // The playing channel gets no preview of its own.
            if (playing && sameListEntry(list[size_t(row)], *playing)) continue;
            channels.push_back(list[size_t(row)]);
        }
        panelShowPreviews(channels, this);
        return;
    }
    panelHidePreviews(this);
}

void WatchPanelController::didScroll() {
    // Only channel rows have previews, so scrolling other pages does nothing here.
    if (page != Page::channels) return;
    if (!scrolling_) {
        scrolling_ = true;
        // The scheduler pauses at the first scroll event and stays paused until scrolling ends.
        panelPauseScheduler(true);
    }
    scrollEnd_.cancel();
    QPointer<WatchPanelController> self(this);
    // Each scroll event restarts the 0.15 s wait, so the end counts only after that much time
    // without scrolling.
    scrollEnd_ = plat::MainQueue::after(0.15, [self] {
        if (self) self->scrollEnded();
    });
}

void WatchPanelController::scrollEnded() {
    scrolling_ = false;
    panelPauseScheduler(false);
    // The previews follow the rows that are visible once scrolling has stopped.
    scheduleVisibleRefresh();
}

}  // namespace ob
