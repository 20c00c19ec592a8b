/*
 * Builds the application's long-lived objects in the order they depend on each other: a network
 * queue and HTTP client, a secret store with its worker queue, the library configured with
 * defaults, folders, secrets and preferences, and the source loader over all of these. The launch
 * sequence then points the player's hooks at the library, builds the menu and posts the opening of
 * the main window to the main queue. Hide, unhide and reopen only switch the loader's foreground
 * state. Every task posted here holds a weak copy of alive_ and does nothing once the destructor
 * has reset it.
 */
#include "shell/MacApp.h"

#include <QApplication>
#include <QTimer>
#include <QWindow>

#include "bridge/Folders.h"
#include "bridge/I18n.h"
#include "bridge/Observation.h"
#include "bridge/Prefs.h"
#include "diag/Diag.h"
#include "diag/DiagLaunch.h"
#include "diag/DirectUpdate.h"
#include "engine/TSOutput.h"
#include "bridge/RuleFile.h"
#include "library/SourceLoader.h"
#include "library/SourceSecrets.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/exec/SerialQueue.h"
#include "platform/gl/VideoPresenter.h"
#include "platform/gl/VideoView.h"
#include "platform/net/HttpClient.h"
#include "platform/store/Defaults.h"
#include "platform/store/Folders.h"
#include "platform/store/SecretStore.h"
#include "platform/ui/AppVisibility.h"
#include "player/PlayerHooks.h"
#include "previews/PreviewStore.h"
#include "shell/MainMenu.h"
#include "shell/MainWindowController.h"
#include "shell/SettingsWindowController.h"
#include "widgets/PopUpAccessible.h"

namespace ob {

namespace {

// Set by the constructor and cleared by the destructor only while it still points at the object
// being destroyed, so destroying an older application never unsets a newer one.
MacApp* currentApp = nullptr;

}  // namespace

MacApp::MacApp() : MacApp(Config{}) {}

// Members are initialised in declaration order, which is also their dependency order: the HTTP
// client takes the network queue, and the secrets wrapper takes both the store and its worker
// queue.
MacApp::MacApp(Config config)
    : net_(std::make_unique<plat::SerialQueue>("orbeline.net")),
      http_(std::make_unique<plat::HttpClient>(*net_)),
      secretStore_(plat::makeSecretStore(plat::folders::support() / "secrets.json")),
      secretWorker_(std::make_unique<plat::SerialQueue>("orbeline.secrets")),
      secrets_(std::make_unique<PlatformSecrets>(*secretStore_, *secretWorker_)) {
    Library::Config libraryConfig;
    libraryConfig.defaults = &plat::Defaults::standard();
    libraryConfig.supportDir = supportFolder();
    libraryConfig.cacheDir = cachesFolder();
    libraryConfig.secrets = secrets_.get();
    // Each set of guide addresses gets its own cache file, named by SourceLoader::epgCacheName,
    // inside the caches folder captured once here.
    libraryConfig.epgCacheFile = [cache = cachesFolder()](const std::string& addresses) {
        return cache / SourceLoader::epgCacheName(addresses);
    };
    libraryConfig.prefs = &Prefs::shared();
    library_ = std::make_unique<Library>(std::move(libraryConfig));
    loader_ = std::make_unique<SourceLoader>(
        SourceLoader::Config{library_.get(), http_.get(), nullptr, config.clock, secretStore_.get()});
    visibility_ = std::make_unique<plat::AppVisibility>();
    connect(visibility_.get(), &plat::AppVisibility::didHide, this, &MacApp::applicationDidHide);
    connect(visibility_.get(), &plat::AppVisibility::didUnhide, this, &MacApp::applicationDidUnhide);
    // Previews pause while every window is hidden and resume when one shows again.
    PreviewStore::shared().followVisibility(*visibility_);
    currentApp = this;
}

// Teardown order matters: the token goes first so posted tasks stop, then the player hooks that
// capture this and the library, then the windows and menu, and the loader before the library it
// points into. The other members follow in reverse declaration order.
MacApp::~MacApp() {
    if (currentApp == this) currentApp = nullptr;
    // Every task posted from this file checks a weak copy of this token and returns once it has
    // expired.
    alive_.reset();
    PlayerHooks::reset();
    settings_.reset();
    main_.reset();
    menu_.reset();
    loader_.reset();
    library_.reset();
}

MacApp* MacApp::instance() { return currentApp; }

void MacApp::applicationDidFinishLaunching() {
    I18n::apply();
    // Before any window is made: a description for assistive tools, once made, stays with its object.
    PopUpAccessible::install();
    Diag::restoreAtLaunch();
    // How pictures are drawn is settled once, before any window is made: a window that will hold
    // a GL view must be made ready for it from the start.
    plat::videoPresenter();
    Diag::logLine("画面绘制：" + plat::videoPresenterText());
    // Outputs are headless until the program says how their pictures are drawn: without this
    // the watch screen has no view to show decoded frames in.
    TSOutput::setViewFactory([](const std::shared_ptr<plat::VideoRenderer>& renderer) -> QWidget* {
        auto* view = new plat::VideoView();
        view->setSource(renderer);
        return view;
    });
    RuleFile::rewrite().reloadInBackground();
    RuleFile::headers().reloadInBackground();
    // The hooks capture the library as a raw pointer; they stay usable only until the destructor
    // resets PlayerHooks, which it does before the library is destroyed.
    Library* library = library_.get();
    PlayerHooks::audioChoice = [library](const Channel& channel) { return library->audioChoice(channel); };
    PlayerHooks::videoChoice = [library](const Channel& channel) { return library->videoChoice(channel); };
    PlayerHooks::setVideoChoice = [library](const Channel& channel, const std::string& key) {
        library->setVideoChoice(key, channel);
    };
    PlayerHooks::playbackStarted = [this] { playbackStarted(); };
    // The preview store's whilePlaying flag follows the preference through
    // previewWhilePlayingChanged for as long as alive_ lives.
    keepObserving(alive_, [this] { previewWhilePlayingChanged(); });
    PlayerHooks::engineChoice = [library](const Channel& channel) { return library->kernelChoice(channel); };
    PlayerHooks::sourceID = [this](const Channel& channel) { return sourceID(channel); };
    menu_ = buildMainMenu();
    // The launch task runs after this sequence has returned.
    std::weak_ptr<int> alive = alive_;
    // Crash reports are sent even if the application has gone by then. launched_ then makes sure
    // the main window is opened at most once.
    plat::MainQueue::post([this, alive] {
        Diag::sendCrashReports();
        if (alive.expired() || launched_) return;
        launched_ = true;
        openMainWindow();
    });
}

void MacApp::openMainWindow() {
    main_ = std::make_unique<MainWindowController>(*library_);
    // The loader is captured raw; the destructor resets main_ before loader_, so this closure
    // never outlives it.
    main_->onForeground = [loader = loader_.get()](bool foreground) { loader->setForeground(foreground); };
    main_->panel->setGuideSource(loader_.get());
    if (menu_) menu_->attach(main_->window());
    // Done before the first show, so the window is ready for video from the start.
    plat::prepareWindowForVideo(main_->window());
    main_->showWindow();
    wakeLibrary();
    std::weak_ptr<int> alive = alive_;
    // The window is on screen while the list loads.
    plat::MainQueue::post([this, alive] {
        if (!alive.expired()) library_->loadActive();
    });
    emit mainWindowOpened();
}

void MacApp::wakeLibrary() { loader_->setForeground(true); }

void MacApp::applicationDidHide() {
    loader_->setForeground(false);
}

void MacApp::applicationDidUnhide() { wakeLibrary(); }

// With a visible window nothing more is needed. Otherwise the main window, if it has been made, is
// brought back and the loader woken; true is returned in both cases.
bool MacApp::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (hasVisibleWindows) return true;
    if (main_) main_->showWindow();
    wakeLibrary();
    return true;
}

void MacApp::showSettings() {
    if (!settings_) {
        settings_ = std::make_unique<SettingsWindowController>(*library_);
        if (menu_) menu_->attach(settings_->window());
        std::weak_ptr<int> alive = alive_;
        // Closing only posts a check. If the window was reopened before the task runs, it is
        // visible again and the controller is kept.
        settings_->onWillClose = [this, alive] {
            // The controller goes once the close has finished with its window.
            plat::MainQueue::post([this, alive] {
                if (!alive.expired() && settings_ && !settings_->window()->isVisible()) settings_.reset();
            });
        };
    }
    settings_->showWindow();
}

std::unique_ptr<MainMenu> MacApp::buildMainMenu() { return std::make_unique<MainMenu>(*this); }

void MacApp::playbackStarted() {
    loader_->playbackStarted();
    PreviewStore::shared().playbackStarted();
}

// A channel id carries its source slot in the bits above the lowest 24. A slot above zero picks
// the source from bySlot: for example id 0x2000005 has slot 2 and yields bySlot[2]'s id, or
// nothing if that entry is empty or out of range. Slot zero with an id from 0 to 0xFFFFFF belongs
// to the loaded source. A negative id shifts to a negative slot, fails the range check and yields
// nothing.
std::optional<std::string> MacApp::sourceID(const Channel& channel) {
    const int64_t id = channel.id;
    const int64_t slot = id >> 24;
    if (slot > 0) {
        const auto& bySlot = library_->bySlot();
        if (size_t(slot) < bySlot.size() && bySlot[size_t(slot)]) return bySlot[size_t(slot)]->id;
        return std::nullopt;
    }
    if (id >= 0 && id <= 0xFFFFFF) return library_->loadedID();
    return std::nullopt;
}

// Returns early when the store already matches the preference, so the pause rules are reapplied
// only on a real change.
void MacApp::previewWhilePlayingChanged() {
    const bool value = Prefs::shared().previewWhilePlaying();
    auto& store = PreviewStore::shared();
    if (value == store.whilePlaying) return;
    store.whilePlaying = value;
    store.applyPauseRules();
}

// The language is lower-cased byte by byte, so "zh-Hans" gives ".../zh-hans/help/?p=mac". A slash
// is added only when the home page lacks one.
QUrl helpURL() {
    std::string language = I18n::current();
    for (char& c : language) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The help pages hang below the product's home page.
    std::string base = MacUpdater::homePage();
    if (!base.ends_with('/')) base += '/';
    return QUrl(QString::fromStdString(base + language + "/help/?p=" + "mac"));
}

}  // namespace ob
