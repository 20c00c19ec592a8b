// The main window: construction, the two modes, scope memory, title, visibility, full screen
// and closing. The toolbar, search, panel and "more" menu are in MainWindowToolbar.cpp.
#include "shell/MainWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "bridge/Observation.h"
#include "platform/store/Defaults.h"
#include "platform/text/DateFormat.h"
#include "network/LatencyStore.h"
#include "previews/PreviewStore.h"
#include "widgets/Icons.h"
#include "widgets/MacTheme.h"
#include "shell/SidebarViewController.h"
#include "views/GuideViewController.h"
#include "views/MacPlayerController.h"
#include "views/WatchViewController.h"

namespace ob {

namespace {

// Where the window frame is kept, under the window's autosave name "main".
constexpr const char* kFrameKey = "NSWindow Frame main";
// The all-sources key begins with a NUL byte, so it is built with an explicit length of 8; a
// string made from the literal alone would stop at that byte and be empty.
const std::string kAllSources = std::string("\0sources", 8);
// The literal is split so the hex escape ends after 01; written as one literal, the escape would
// also swallow the following "fa", which are hex digits.
const std::string kFavorites = "\x01" "fav";
// A single-source scope text starts with this mark and the profile's id, optionally followed by
// another mark and more text.
constexpr char kSourceMark = '\x02';

// The middle pane: its children fill it, one shown at a time.
class ContentView : public CanvasView {
public:
    // A starting size, so the mode views sized from content->rect() in the controller's
    // constructor get a non-empty geometry before the first layout.
    ContentView() { resize(900, 600); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        CanvasView::resizeEvent(event);
        // Only direct children are resized, so the mode views fill the pane while their own
        // children keep their layouts.
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
    }
};

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- The window ----

MainWindow::MainWindow(MainWindowController& controller) : controller_(controller) {}

// Esc goes to onCancel first, which leaves the watch screen while watching; only when it declines
// does the key reach the default handling.
void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && onCancel && onCancel()) {
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The controller's close steps run before the event is passed on to the base class.
    controller_.windowWillClose();
    QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        const bool fullScreen = isFullScreen();
        // wasFullScreen_ holds the last state, so other state changes, such as minimising, run
        // neither will-step. toggleFullScreen sets fullScreenSteps_ after running its step itself.
        // Clearing the flag here means a change made by the window manager runs the step once, and
        // a change the program asked for does not run it twice.
        if (fullScreen != controller_.wasFullScreen_) {
            // A change the window manager made runs the will-steps here, once.
            if (!controller_.fullScreenSteps_) {
                if (fullScreen) controller_.windowWillEnterFullScreen();
                else controller_.windowWillExitFullScreen();
            }
            controller_.fullScreenSteps_ = false;
            controller_.wasFullScreen_ = fullScreen;
        }
        // Any window state change, minimising included, can change whether the window is seen.
        controller_.windowDidChangeOcclusionState();
    }
}

bool MainWindow::event(QEvent* event) {
    // The base class handles the event first, so the window's state is current when the controller
    // reads it.
    const bool handled = QMainWindow::event(event);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Expose:
        case QEvent::WindowActivate:
            controller_.windowDidChangeOcclusionState();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // The frame is saved on every move or resize of a normal window only. Full-screen and
            // minimised geometry is left out, so the next start restores the normal frame.
            if (isVisible() && !isFullScreen() && !isMinimized()) {
                const QByteArray frame = saveGeometry();
                plat::Defaults::standard().set(kFrameKey, plat::Bytes(frame.begin(), frame.end()));
            }
            break;
        default:
            break;
    }
    return handled;
}

// ---- Construction ----

MainWindowController::MainWindowController(Library& source, QObject* parent) : QObject(parent), library(source) {
    auto& defaults = plat::Defaults::standard();
    // The last mode chosen; the grid when nothing is stored.
    guideMode = defaults.storedBool("macGuideMode").value_or(false);

    sidebar = std::make_unique<SidebarViewController>(library);
    libraryVC = std::make_unique<LibraryViewController>(library);
    watch = std::make_unique<WatchViewController>(library);
    guide = std::make_unique<GuideViewController>(library);
    panel = std::make_unique<WatchPanelController>(library, *watch);

    window_ = std::make_unique<MainWindow>(*this);
    window_->setObjectName("mainWindow");
    window_->setMinimumSize(760, 540);
    window_->setWindowTitle("Orbeline");
    QPointer<MainWindowController> weak(this);
    window_->onCancel = [weak] {
        if (!weak) return false;
        if (!weak->watching) return false;
        weak->leaveWatch();
        return true;
    };

    split = new QSplitter(Qt::Horizontal);
    split->setObjectName("split");
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    content = new ContentView;
    content->setObjectName("content");
    QWidget* side = sidebar->view();
    side->setMinimumWidth(190);
    side->setMaximumWidth(260);
    content->setMinimumWidth(420);
    QWidget* inspector = panel->view();
    inspector->setMinimumWidth(250);
    inspector->setMaximumWidth(340);
    split->addWidget(side);
    split->addWidget(content);
    split->addWidget(inspector);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setStretchFactor(2, 0);
    // The splitter asks for 210 for the sidebar and 970 for the content, fitted to the minimum and
    // maximum widths above. The inspector gets 0 and starts hidden until the panel state is
    // applied on entering the watch screen.
    split->setSizes({210, 970, 0});
    inspector->hide();

    window_->setCentralWidget(split);
    // The size set first is what restoreGeometry starts from. When nothing is stored or the data
    // can't be read, the window takes 1180 by 760, centred on the primary screen's available area.
    window_->resize(1180, 760);
    bool restored = false;
    if (auto frame = defaults.data(kFrameKey))
        restored = window_->restoreGeometry(QByteArray(reinterpret_cast<const char*>(frame->data()), qsizetype(frame->size())));
    if (!restored) {
        window_->resize(1180, 760);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // For example, an area centred at (960, 540) puts the window's top-left corner at
            // (370, 160).
            window_->move(area.center() - QPoint(1180 / 2, 760 / 2));
        }
    }

    // The three mode views become children of the content pane, all hidden, before the chosen
    // mode's view is shown.
    for (QWidget* child : {static_cast<QWidget*>(watch->view()), static_cast<QWidget*>(guide->view()),
                           static_cast<QWidget*>(libraryVC->view())}) {
        child->setParent(content);
        child->setGeometry(content->rect());
        child->hide();
    }
    showOnly(guideMode ? static_cast<QWidget*>(guide->view()) : libraryVC->view());

    buildToolbar();
    wire();
    // Observation starts last, once the sidebar and grid it selects in exist.
    keepObserving(alive_, [this] { restoreScopeObserved(); });
}

MainWindowController::~MainWindowController() {
    // alive_ is reset first, so the scope observation stops before the child controllers it uses
    // are gone.
    alive_.reset();
    // Each child controller deletes its own view, which takes it out of the window's tree; the
    // panel refers to the watch screen, so it goes first. Then the window with what is left.
    panel.reset();
    guide.reset();
    watch.reset();
    libraryVC.reset();
    sidebar.reset();
    window_.reset();
}

void MainWindowController::showWindow() {
    window_->show();
    // A minimised window is shown normally again before being raised and activated, so it isn't
    // left iconified.
    if (window_->isMinimized()) window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void MainWindowController::wire() {
    QPointer<MainWindowController> weak(this);
    // Wraps a callback so it does nothing once this controller has been deleted, since the
    // QPointer then reads null.
    auto guard = [weak](auto body) {
        return [weak, body](auto&&... args) {
            if (weak) body(*weak, std::forward<decltype(args)>(args)...);
        };
    };
    // Choosing a scope leaves the watch screen first, so the grid shown is the one just selected,
    // then remembers the scope for the loaded source.
    sidebar->onSelect = guard([](MainWindowController& self, const Scope& scope) {
        if (self.watching) self.leaveWatch();
        self.libraryVC->select(scope);
        self.saveScope(scope);
    });
    sidebar->onAddProfile = guard([](MainWindowController& self) { self.addProfile(); });
    sidebar->onAddXtream = guard([](MainWindowController& self) { self.showXtreamSheet("", "", "", "", std::nullopt); });
    sidebar->onNewBlank = guard([](MainWindowController& self) { self.showNewBlankSheet(); });
    sidebar->onAddChannel =
        guard([](MainWindowController& self) { self.showChannelSheet(std::nullopt, "", "", "", std::nullopt); });
    sidebar->onEditProfile = guard([](MainWindowController& self, const Profile& profile) {
        self.showProfileEditor(profile, std::nullopt, std::nullopt, std::nullopt);
    });
    sidebar->onDeleteProfile =
        guard([](MainWindowController& self, const Profile& profile) { self.confirmDeleteProfile(profile); });
    guide->onPlay = guard([](MainWindowController& self, const Channel& channel, const std::optional<Programme>& programme) {
        // The guide shows the grid's filtered channels: they were handed to it when it was shown.
        self.playChannel(channel, self.guide->channels);
        // The replay starts after playChannel has entered the watch screen and started the
        // channel.
        if (programme) self.watch->player->startReplay(*programme, channel, std::nullopt);
    });
    libraryVC->onTitle = guard([](MainWindowController& self, const std::string& title, const std::string& subtitle) {
        // The guide follows the grid's channels while it shows; otherwise when it is shown next.
        if (self.guideMode) self.syncGuideChannels();
        self.libraryTitle = {title, subtitle};
        if (!self.watching) self.setTitle(title, subtitle);
    });
    libraryVC->onAddSubscription = guard([](MainWindowController& self) { self.addProfile(); });
    libraryVC->onOpenFile = guard([](MainWindowController& self) { self.openListFile(); });
    // The grid reuses the sidebar's callbacks, so both places open the same sheets.
    libraryVC->onAddXtream = sidebar->onAddXtream;
    libraryVC->onAddChannel = sidebar->onAddChannel;
    libraryVC->onEditChannel = guard([](MainWindowController& self, const ManualChannel& channel) {
        self.showChannelSheet(channel, channel.url, channel.name, channel.group, std::nullopt);
    });
    libraryVC->onDeleteChannel =
        guard([](MainWindowController& self, const Channel& channel) { self.confirmDeleteChannel(channel); });
    // The watch screen is handed the grid's shared channel list along with the channel.
    libraryVC->onPlay = guard([](MainWindowController& self, const Channel& channel, const Scope&) {
        self.playChannel(channel, self.libraryVC->sharedChannels());
    });
    watch->onChannelChange = guard([](MainWindowController& self, const Channel&) { self.updateWatchTitle(); });
    watch->player->onStateChange = guard([](MainWindowController& self) { self.updateWatchTitle(); });
    watch->player->onRestoreFromPiP = guard([](MainWindowController& self) { self.enterWatch(); });
    watch->player->onAudioChosen = guard([](MainWindowController& self, int index) {
        if (self.watch->player->channel()) self.library.setAudio(index, *self.watch->player->channel());
    });
    watch->player->onPiPClosed = guard([](MainWindowController& self) {
        self.watch->savePreview();
        self.watch->player->stop();
        LatencyStore::shared().setPlaying(false);
        if (self.watching) self.leaveWatch();
        // When picture-in-picture closes while the window isn't seen, onForeground gets false,
        // which the application passes on to the loader.
        if (!self.isVisible() && self.onForeground) self.onForeground(false);
    });
}

// ---- Modes ----

void MainWindowController::showOnly(QWidget* child) {
    // Every other direct child of the content pane is hidden, so exactly one mode view shows when
    // child is one of them.
    for (QWidget* view : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) view->setVisible(view == child);
}

void MainWindowController::syncGuideChannels() {
    // Compares the grid's channel generation with the one last handed to the guide, so setChannels
    // runs only after the grid's channels have changed.
    if (guideChannelsGeneration == libraryVC->channelsGeneration()) return;
    guideChannelsGeneration = libraryVC->channelsGeneration();
    // The guide shares the grid's scope and rows; no channel is copied.
    guide->setChannels(libraryVC->sharedChannels());
}

void MainWindowController::showLibraryContent() {
    if (guideMode) {
        syncGuideChannels();
        showOnly(guide->view());
        guide->view()->setFocus();
        // The grid isn't on screen in guide mode, so its previews are taken out of the preview
        // store.
        PreviewStore::shared().hide(libraryVC.get());
    } else {
        showOnly(libraryVC->view());
        libraryVC->view()->setFocus();
        libraryVC->markVisibleDirty();
    }
}

void MainWindowController::modeChanged(int segment) {
    // Segment 1 is the guide and any other segment the grid. While watching only the stored mode
    // changes; leaveWatch applies it through showLibraryContent.
    guideMode = segment == 1;
    plat::Defaults::standard().set("macGuideMode", guideMode);
    if (!watching) showLibraryContent();
}

void MainWindowController::playChannel(const Channel& channel, ChannelList list) {
    // Set before enterWatch, because enterWatch returns early when already watching, and a channel
    // change on the watch screen must still mark playback as on.
    LatencyStore::shared().setPlaying(true);
    enterWatch();
    // A running picture-in-picture is stopped so the new channel plays in the window.
    if (watch->player->pipActive()) watch->player->stopPictureInPicture();
    watch->play(channel, std::move(list));
}

void MainWindowController::enterWatch() {
    // A second call while already watching changes nothing.
    if (watching) return;
    watching = true;
    LatencyStore::shared().setPlaying(true);
    showOnly(watch->view());
    watch->active = true;
    watch->updateAmbient(false);
    watch->view()->setFocus();
    setToolbarMode(true);
    applyPanelState();
    updateWatchTitle();
}

void MainWindowController::applyPanelState() {
    auto& defaults = plat::Defaults::standard();
    const auto open = defaults.storedBool("macPanelOpen");
    // A missing "macPanelOpen" counts as open; only a stored false collapses the panel. For
    // "macPanelPage", 2 gives the info page, 1 the guide, and any other value, missing included,
    // the channel list.
    const bool collapsed = open.has_value() && !*open;
    const int64_t stored = defaults.integer("macPanelPage").value_or(0);
    const auto page = stored == 2 ? WatchPanelController::Page::info
                                  : stored == 1 ? WatchPanelController::Page::guide
                                                : WatchPanelController::Page::channels;
    panel->show(page);
    setPanelCollapsed(collapsed, true);
    if (panesControl) {
        panesControl->deselectAll();
        // The segment selected is numbered by the page's enum value, and none is selected while
        // the panel is collapsed.
        if (!collapsed) panesControl->setSelected(int(page), true);
    }
}

void MainWindowController::leaveWatch() {
    if (!watching) return;
    watching = false;
    if (watch->videoWindow) watch->closeVideoWindow();
    watch->savePreview();
    watch->active = false;
    if (watch->ambient) watch->ambient->hide();
    watch->updateAmbient(false);
    // With picture-in-picture active, playback goes on after the watch screen is left. Otherwise
    // it stops and LatencyStore is told.
    if (!watch->player->pipActive()) {
        watch->player->stop();
        LatencyStore::shared().setPlaying(false);
    }
    panel->active = false;
    panel->updateInfoTimer();
    panel->scheduleVisibleRefresh();
    setInspectorCollapsed(true);
    showLibraryContent();
    setToolbarMode(false);
    // Brings back the grid's title, which onTitle kept while the watch screen was showing.
    setTitle(libraryTitle.first, libraryTitle.second);
    libraryVC->markVisibleDirty();
}

void MainWindowController::updateWatchTitle() {
    if (!watching || !watch->player->channel()) return;
    const Channel channel = *watch->player->channel();
    std::string subtitle;
    if (!watch->player->replay()) {
        // Asks for the channel's current guide record at this moment. An empty answer counts as no
        // programme, which shows the no-guide text.
        const auto records = Core::nowNext({channel.id}, std::chrono::system_clock::now());
        const std::optional<NowNext> record = records.empty() ? std::nullopt : records.front();
        if (record && record->title) {
            subtitle = *record->title;
            if (record->start && record->stop) {
                const auto ms = [](TimePoint t) {
                    return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
                };
                // For example, a programme from 18:00 to 18:30 local time titled "News" gives the
                // subtitle "News  18:00–18:30".
                subtitle += "  " + plat::formatLocalTime(ms(*record->start), "HH:mm") + "–" +
                            plat::formatLocalTime(ms(*record->stop), "HH:mm");
            }
        } else {
            subtitle = ob::tr("暂无节目单");
        }
    } else if (watch->player->replay()->ondemand) {
        subtitle = ob::tr("点播");
    } else {
        subtitle = ob::tr("回看 · {0}", {watch->player->replay()->programme.title});
    }
    setTitle(channel.name, subtitle);
    if (favoriteItem) {
        Icons::bind(favoriteItem.data(), library.isFavorite(channel) ? "heart.fill" : "heart");
        favoriteItem->setText(q(ob::tr("收藏")));
    }
    // The panel reloads on every title update, so channel and player state changes reach it.
    panel->reload();
}

void MainWindowController::setTitle(const std::string& title, const std::string& subtitle) {
    shownTitle_ = {title, subtitle};
    QString shown = MacTheme::windowTitleText(title);
    if (!subtitle.empty()) shown += QString::fromUtf8(" — ") + MacTheme::windowTitleText(subtitle);
    // An empty title and subtitle fall back to the product name. A longer text is cut to 299
    // characters plus an ellipsis, 300 in all.
    if (shown.isEmpty()) shown = "Orbeline";
    // Bounded: a title of thousands of characters would ask the window manager for a huge bar.
    if (shown.size() > 300) shown = shown.left(299) + QChar(0x2026);
    window_->setWindowTitle(shown);
}

// ---- Scopes ----

void MainWindowController::saveScope(const Scope& scope) {
    const auto loaded = library.loadedID();
    // The scope is stored per loaded source under its "group" key, and nothing is stored while no
    // source is loaded. All becomes "*", favourites the marked key, and a group its own text,
    // which for sources scopes is the marked text.
    if (!loaded) return;
    std::string text;
    switch (scope.kind) {
        case Scope::Kind::all: text = "*"; break;
        case Scope::Kind::favorites: text = kFavorites; break;
        case Scope::Kind::group: text = scope.group; break;
    }
    plat::Defaults::standard().set(Library::defaultsKey("group", *loaded), text);
}

// Returns the default scope, the same as a stored "*", whenever the stored text no longer fits.
// That covers a group name missing from the playlist, the empty name without ungrouped channels,
// any sources key while no sources are shown, and a source id missing from the shown profiles.
Scope MainWindowController::restoreScope() {
    const auto loaded = library.loadedID();
    if (!loaded) return {};
    const auto stored = plat::Defaults::standard().string(Library::defaultsKey("group", *loaded));
    if (!stored || *stored == "*") return {};
    const std::string& text = *stored;
    if (text == kFavorites) return Scope{Scope::Kind::favorites, {}};
    const bool sourcesKey = text == kAllSources;
    const bool sourceKey = !text.empty() && text[0] == kSourceMark;
    if (!sourcesKey && !sourceKey) {
        if (!text.empty()) {
            const auto& groups = library.playlist().groups;
            if (std::find(groups.begin(), groups.end(), text) != groups.end()) return Scope{Scope::Kind::group, text};
            return {};
        }
        if (library.hasUngroupedChannels()) return Scope{Scope::Kind::group, ""};
        return {};
    }
    if (library.shownSources().empty()) return {};
    if (sourcesKey) return Scope{Scope::Kind::group, text};
    // The id runs from just after the first mark to the next mark, or to the end when there is
    // none: mark, "abc", mark, "x" looks for a shown profile with id "abc".
    const size_t second = text.find(kSourceMark, 1);
    const std::string id = text.substr(1, second == std::string::npos ? std::string::npos : second - 1);
    for (const Profile& profile : library.shownSourceProfiles())
        if (profile.id == id) return Scope{Scope::Kind::group, text};
    return {};
}

void MainWindowController::restoreScopeObserved() {
    if (!library.loaded()) return;
    const auto loaded = library.loadedID();
    // Runs once per loaded source. restoredFor_ keeps the id last restored, so later notifications
    // for the same source leave the user's choice alone.
    if (!loaded || (restoredFor_ && *restoredFor_ == *loaded)) return;
    restoredFor_ = loaded;
    const Scope scope = restoreScope();
    sidebar->selected = scope;
    sidebar->selectRow(scope);
    libraryVC->select(scope);
}

// ---- Window events ----

bool MainWindowController::isVisible() const {
    // Seen means shown, not minimised, and with a native window the window system reports as
    // exposed.
    if (!window_->isVisible() || window_->isMinimized()) return false;
    const QWindow* handle = window_->windowHandle();
    return handle && handle->isExposed();
}

void MainWindowController::windowDidChangeOcclusionState() {
    const bool visible = isVisible();
    // While watching, the grid and guide are left as they are; only the view for the current mode
    // follows visibility.
    if (!watching) {
        if (guideMode) guide->setActive(visible);
        else libraryVC->setActive(visible);
    }
    panel->updateInfoTimer();
    panel->scheduleVisibleRefresh();
    // The ambient update runs only when visibility actually changes.
    if (watch->onScreen != visible) {
        watch->onScreen = visible;
        watch->updateAmbient(visible);
    }
    lastVisible_ = visible;
}

void MainWindowController::windowWillEnterFullScreen() {
    watch->player->setFullScreenLook(true);
    // The watch view turns fixed black in full screen, and leaving full screen gives it back the
    // theme's canvas colour.
    watch->view()->setColor(ThemeColor::fixed(0x000000));
    watch->fullScreen = true;
    watch->updateAmbient(false);
}

void MainWindowController::windowWillExitFullScreen() {
    watch->player->setFullScreenLook(false);
    watch->view()->setColor(MacTheme::canvas());
    watch->fullScreen = false;
    watch->updateAmbient(true);
}

void MainWindowController::toggleFullScreen() {
    // Marks the change as the program's own, so changeEvent skips the will-step already run here.
    fullScreenSteps_ = true;
    if (window_->isFullScreen()) {
        windowWillExitFullScreen();
        window_->showNormal();
    } else {
        windowWillEnterFullScreen();
        window_->showFullScreen();
    }
}

void MainWindowController::toggleSidebar() {
    QWidget* side = sidebar->view();
    side->setVisible(!side->isVisible());
}

void MainWindowController::windowWillClose() {
    // With picture-in-picture active, closing leaves playback and the watch state alone. Otherwise
    // playback stops and onForeground gets false. If watching, the watch screen is left by the
    // same steps as leaveWatch, except that the video window is not closed and the grid is not
    // marked dirty.
    if (watch->player->pipActive()) return;
    watch->savePreview();
    watch->player->stop();
    LatencyStore::shared().setPlaying(false);
    if (onForeground) onForeground(false);
    if (!watching) return;
    watching = false;
    watch->active = false;
    if (watch->ambient) watch->ambient->hide();
    watch->updateAmbient(false);
    panel->active = false;
    panel->updateInfoTimer();
    panel->scheduleVisibleRefresh();
    setInspectorCollapsed(true);
    showLibraryContent();
    setToolbarMode(false);
    setTitle(libraryTitle.first, libraryTitle.second);
}

}  // namespace ob
