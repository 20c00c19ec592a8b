// The application: it makes the one Library of the process with its source loader, fills the
// player's hooks, keeps the preview store told of "previewWhilePlaying", installs the main
// menu, opens the main window once, and answers hide, unhide and reopen. It owns the settings
// window's life. Main thread only.
#pragma once

#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>
#include <string>

#include "library/Library.h"

namespace ob::plat {
class AppVisibility;
class Clock;
class HttpClient;
class SecretStore;
class SerialQueue;
}  // namespace ob::plat

namespace ob {

class MainMenu;
class MainWindowController;
class PlatformSecrets;
class SettingsWindowController;
class SourceLoader;

class MacApp : public QObject {
    Q_OBJECT
public:
    struct Config {
        // The source loader's clock; the system's when none (tests give a fake one).
        const plat::Clock* clock = nullptr;
    };

    // Makes the library and its source loader over the platform's HTTP client and secret store.
    // Needs a QApplication and a main queue.
    MacApp();
    explicit MacApp(Config config);
    ~MacApp() override;

    // The application of the process, while it exists.
    static MacApp* instance();

    Library& library() { return *library_; }
    SourceLoader& loader() { return *loader_; }
    plat::AppVisibility& visibility() { return *visibility_; }
    MainWindowController* main() const { return main_.get(); }
    bool launched() const { return launched_; }
    SettingsWindowController* settings() const { return settings_.get(); }
    MainMenu* menu() const { return menu_.get(); }

    // The launch sequence (posted by main once the event loop runs).
    void applicationDidFinishLaunching();
    void applicationDidHide();
    void applicationDidUnhide();
    // A later start was forwarded here; always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    void showSettings();
    void openMainWindow();
    std::unique_ptr<MainMenu> buildMainMenu();
    void playbackStarted();
    std::optional<std::string> sourceID(const Channel& channel);
    void previewWhilePlayingChanged();

signals:
    // The launch task opened the main window.
    void mainWindowOpened();

private:
    void wakeLibrary();

    std::unique_ptr<plat::SerialQueue> net_;
    std::unique_ptr<plat::HttpClient> http_;
    std::unique_ptr<plat::SecretStore> secretStore_;
    std::unique_ptr<plat::SerialQueue> secretWorker_;
    std::unique_ptr<PlatformSecrets> secrets_;
    std::unique_ptr<Library> library_;
    std::unique_ptr<SourceLoader> loader_;
    std::unique_ptr<plat::AppVisibility> visibility_;
    std::unique_ptr<MainWindowController> main_;
    bool launched_ = false;
    std::unique_ptr<SettingsWindowController> settings_;
    std::unique_ptr<MainMenu> menu_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The help page: the product's home page (MacUpdater::homePage()), the interface language in lower
// case, "/help/?p=mac".
QUrl helpURL();

}  // namespace ob
