// The main window: the sources sidebar, a content area showing the grid, the guide or the
// player, and the player's side panel on the right. It switches between library mode (grid or
// guide, remembered) and watch mode, wires the children to each other and to the source
// sheets, keeps each source's scope and the window title, and follows the window's visibility,
// full screen and closing. Created once by MacApp and kept for the process; main thread only.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/Library.h"
#include "widgets/SegmentedControl.h"
#include "views/LibraryViewController.h"
#include "views/WatchPanelController.h"

class QAction;
class QLineEdit;
class QMenu;
class QSplitter;
class QToolBar;
class QToolButton;

namespace ob {

class GuideViewController;
class SidebarViewController;
class WatchViewController;
class MainWindowController;
class MoreMenu;

// The window: Esc asks onCancel first; closing, state changes and exposure go to the controller.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(MainWindowController& controller);
    std::function<bool()> onCancel;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    MainWindowController& controller_;
};

class MainWindowController : public QObject {
    Q_OBJECT
public:
    explicit MainWindowController(Library& library, QObject* parent = nullptr);
    ~MainWindowController() override;

    MainWindow* window() const { return window_.get(); }
    // Shows the window (again), raised and active.
    void showWindow();

    // ---- Modes ----
    void enterWatch();
    void leaveWatch();
    void modeChanged(int segment);
    void showLibraryContent();
    void showOnly(QWidget* child);
    void playChannel(const Channel& channel, ChannelList list);
    void updateWatchTitle();
    void saveScope(const Scope& scope);
    Scope restoreScope();

    // ---- Window events ----
    void windowDidChangeOcclusionState();
    void windowWillEnterFullScreen();
    void windowWillExitFullScreen();
    void windowWillClose();
    // The full-screen command: the will-enter or will-exit steps, then the change.
    void toggleFullScreen();
    void toggleSidebar();
    // Visible: shown, exposed and not minimised.
    bool isVisible() const;

    // ---- Toolbar, search, favourite, panel ----
    static QStringList libraryItems();
    static QStringList watchItems();
    static QStringList allowedItems();
    void setToolbarMode(bool watch);
    QStringList toolbarItemIdentifiers() const;
    void searchChanged(const QString& text);
    void focusSearch();
    void toggleFavorite();
    void panesClicked(int segment);
    void setPanelCollapsed(bool collapsed, bool persist);
    bool panelCollapsed() const;
    QMenu* moreMenuWidget() const;

    // ---- Source sheets ----
    void addProfile();
    void openListFile();
    void showXtreamSheet(const std::string& server, const std::string& user, const std::string& pass,
                         const std::string& name, const std::optional<std::string>& message);
    void showNewBlankSheet();
    // The link, name and group shown: each none takes the edited channel's value, else empty.
    void showChannelSheet(const std::optional<ManualChannel>& editing, const std::optional<std::string>& url,
                          const std::optional<std::string>& name, const std::optional<std::string>& group,
                          const std::optional<std::string>& message);
    void showProfileEditor(const Profile& profile, const std::optional<std::string>& form,
                           const std::optional<std::filesystem::path>& file, const std::optional<std::string>& message);
    void confirmDeleteProfile(const Profile& profile);
    void confirmDeleteChannel(const Channel& channel);

    // ---- Fields ----
    Library& library;
    QSplitter* split = nullptr;
    std::unique_ptr<SidebarViewController> sidebar;
    QWidget* content = nullptr;
    std::unique_ptr<LibraryViewController> libraryVC;
    std::unique_ptr<WatchViewController> watch;
    std::unique_ptr<GuideViewController> guide;
    bool guideMode = false;
    std::unique_ptr<WatchPanelController> panel;
    bool watching = false;
    std::pair<std::string, std::string> libraryTitle;
    // The grid's channel generation the guide was last given, so a keystroke that keeps the
    // result compares no channel lists.
    std::optional<uint64_t> guideChannelsGeneration;
    // Hands the grid's filtered channels to the guide when they changed since it last had them.
    void syncGuideChannels();
    QPointer<QAction> favoriteItem;
    QPointer<SegmentedControl> panesControl;
    QPointer<QLineEdit> searchField;
    std::unique_ptr<MoreMenu> moreMenu;
    QToolBar* toolbar = nullptr;
    // Moves the library to the foreground or the background (the source loader's); set by MacApp.
    std::function<void(bool)> onForeground;

    // The window's title as shown: "title — subtitle" (there is no subtitle line).
    void setTitle(const std::string& title, const std::string& subtitle);
    const std::pair<std::string, std::string>& shownTitle() const { return shownTitle_; }

signals:
    // A source sheet was asked for (its name: "addProfile", "openListFile", ...).
    void sheetRequested(const QString& sheet);

private:
    friend class MainWindow;
    void buildToolbar();
    QAction* makeItem(const QString& identifier, QAction* before);
    void wire();
    void restoreScopeObserved();
    void applyPanelState();
    void setInspectorCollapsed(bool collapsed);
    QMenu* ensureMoreMenu();

    std::unique_ptr<MainWindow> window_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::optional<std::string> restoredFor_;
    std::pair<std::string, std::string> shownTitle_;
    // The toolbar's items by identifier, in toolbar order.
    std::vector<std::pair<QString, QAction*>> items_;
    QMenu* moreMenuWidget_ = nullptr;
    bool fullScreenSteps_ = false;  // the will-enter or will-exit steps ran for the coming change
    bool wasFullScreen_ = false;
    bool lastVisible_ = false;
};

// The "more" toolbar menu's filler, rebuilt each time the menu opens.
class MoreMenu {
public:
    explicit MoreMenu(MainWindowController& owner) : owner(&owner) {}
    void menuNeedsUpdate(QMenu* menu);
    QPointer<MainWindowController> owner;
};

}  // namespace ob
