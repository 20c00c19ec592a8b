/*
 * Builds the menu bar from closure items, each of which first checks through a weak MacApp pointer
 * that the application, and where needed its main window, still exist. The edit commands act on
 * whichever widget has the focus by calling its slot by name. They are enabled only when focusCan
 * finds that slot and judges that it can act now. The window menu rebuilds its list of windows
 * each time it opens. The menus belong to this object rather than to any widget, so attach can put
 * the same menus into a main window's bar, or their shortcut actions into any other window.
 */
#include "shell/MainMenu.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWindow>

#include "bridge/I18n.h"
#include "platform/ui/AppVisibility.h"
#include "platform/ui/Workspace.h"
#include "widgets/ClosureMenuItem.h"
#include "shell/MacApp.h"
#include "widgets/MacTheme.h"
#include "shell/MainWindowController.h"
#include "shell/Version.h"

namespace ob {

namespace {

constexpr const char* kAppName = "Orbeline";

// Fills {0} in the translated text with the product name.
QString title(const char* text) { return QString::fromStdString(ob::tr(text, {kAppName})); }

// The focus widget's own editing slot, when it has one and can act.
bool focusCan(const char* slot) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    // The slot must be declared by the focus widget's meta-object under its normalized signature;
    // a widget without it gets neither the command nor an enabled item.
    if (focus->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(slot)) < 0) return false;
    // For a line edit the command must also make sense now: for example cut() needs selected text
    // in an editable field. Any other widget that declares the slot counts as able.
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        const std::string name(slot);
        if (name == "undo()") return line->isUndoAvailable();
        if (name == "cut()") return line->hasSelectedText() && !line->isReadOnly();
        if (name == "copy()") return line->hasSelectedText();
        if (name == "paste()") return !line->isReadOnly();
    }
    return true;
}

// Marks the entries of the window menu that list windows, remade each time it opens.
constexpr const char* kListedWindow = "orbelineListedWindow";

// The application's open windows (not its sheets, dialogs, menus or tool windows), each with the
// title it shows, under the window commands; the active one checked. Choosing one brings it
// forward, also out of the iconified state.
void listWindows(QMenu* menu) {
    // Entries left from the previous opening are found by their marker property and removed.
    // deleteLater defers the deletion to the event loop instead of deleting while the menu is
    // being prepared.
    for (QAction* action : menu->actions())
        if (action->property(kListedWindow).toBool()) {
            menu->removeAction(action);
            action->deleteLater();
        }
    std::vector<QWidget*> windows;
    // Only visible plain windows that have a native handle and a non-empty title qualify; Qt gives
    // sheets, dialogs, tool windows and popups other window types.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowType() == Qt::Window && widget->isVisible() && widget->windowHandle() &&
            !widget->windowHandle()->title().isEmpty())
            windows.push_back(widget);
    if (windows.empty()) return;
    // The separator is marked too, so the next opening removes it along with the entries.
    QAction* separator = menu->addSeparator();
    separator->setProperty(kListedWindow, true);
    for (QWidget* window : windows) {
        // A guarded pointer, because the window may close before the item is chosen; the closure
        // then does nothing.
        QPointer<QWidget> target(window);
        auto* item = new ClosureMenuItem(MacTheme::menuText(window->windowHandle()->title().toStdString()), {},
                                         [target] {
                                             if (!target) return;
                                             if (target->isMinimized()) target->showNormal();
                                             target->raise();
                                             target->activateWindow();
                                         },
                                         menu);
        item->setProperty(kListedWindow, true);
        item->setCheckable(true);
        item->setChecked(window == QApplication::activeWindow());
        menu->addAction(item);
    }
}

// Strips the argument list from the signature, turning "copy()" into "copy", because invokeMethod
// takes the bare method name. The same focusCan check as the enabled state runs again first.
void focusCall(const char* slot) {
    if (!focusCan(slot)) return;
    std::string name(slot);
    name.resize(name.find('('));
    QMetaObject::invokeMethod(QApplication::focusWidget(), name.c_str());
}

}  // namespace

MainMenu::MainMenu(MacApp& app) : app_(&app) {
    QPointer<MacApp> weak(&app);
    // Turns a controller method into a closure that runs only while the application and its main
    // window both exist. Until openMainWindow has run, such items do nothing.
    auto onMain = [weak](void (MainWindowController::*step)()) {
        return [weak, step] {
            if (weak && weak->main()) (weak->main()->*step)();
        };
    };
    auto item = [](QMenu* menu, const QString& text, const QKeySequence& key, std::function<void()> handler) {
        auto* action = new ClosureMenuItem(text, key, std::move(handler), menu);
        menu->addAction(action);
        return action;
    };

    // The application menu keeps the product name untranslated. The menu roles let Qt move About,
    // Settings and Quit to the places the platform gives them.
    QMenu* application = addMenu(kAppName);
    item(application, title("关于 {0}"), {}, [] {
        QMessageBox::about(QApplication::activeWindow(), title("关于 {0}"),
                           QString("%1 %2").arg(kAppName, QString::fromLatin1(kOrbelineVersion)));
    })->setMenuRole(QAction::AboutRole);
    application->addSeparator();
    item(application, title("设置…"), QKeySequence("Ctrl+,"), [weak] {
        if (weak) weak->showSettings();
    })->setMenuRole(QAction::PreferencesRole);
    application->addSeparator();
    // "Hide others" and "Show all" have no meaning on X11 or Wayland.
    item(application, title("隐藏 {0}"), QKeySequence("Ctrl+H"), [weak] {
        if (weak) weak->visibility().hideAll();
    });
    application->addSeparator();
    item(application, title("退出 {0}"), QKeySequence("Ctrl+Q"), [] { QCoreApplication::quit(); })
        ->setMenuRole(QAction::QuitRole);

    QMenu* file = addMenu(title("文件"));
    item(file, title("添加播放源…"), QKeySequence("Ctrl+N"), onMain(&MainWindowController::addProfile));
    item(file, title("打开列表文件…"), QKeySequence("Ctrl+O"), onMain(&MainWindowController::openListFile));
    item(file, title("添加 Xtream Codes…"), {}, [weak] {
        if (weak && weak->main()) weak->main()->showXtreamSheet("", "", "", "", std::nullopt);
    });
    item(file, title("新建空白配置…"), {}, onMain(&MainWindowController::showNewBlankSheet));
    auto* addChannel = item(file, title("添加频道…"), QKeySequence("Ctrl+Shift+N"), [weak] {
        if (weak && weak->main()) weak->main()->showChannelSheet(std::nullopt, "", "", "", std::nullopt);
    });
    // Checked when the menu is validated: the item is enabled only while the library's active
    // profile is a manual one.
    addChannel->enabledWhen = [weak] { return weak && weak->library().isManualActive(); };
    file->addSeparator();
    item(file, title("关闭窗口"), QKeySequence("Ctrl+W"), [] {
        if (QWidget* window = QApplication::activeWindow()) window->close();
    });

    QMenu* edit = addMenu(title("编辑"));
    struct EditCommand {
        const char* text;
        const char* key;
        const char* slot;
    };
    // The null entry stands for the separator between undo and the clipboard commands.
    const EditCommand commands[] = {{"撤销", "Ctrl+Z", "undo()"},  {nullptr, nullptr, nullptr},
                                    {"剪切", "Ctrl+X", "cut()"},   {"拷贝", "Ctrl+C", "copy()"},
                                    {"粘贴", "Ctrl+V", "paste()"}, {"全选", "Ctrl+A", "selectAll()"}};
    for (const auto& command : commands) {
        if (!command.text) {
            edit->addSeparator();
            continue;
        }
        const char* slot = command.slot;
        // The closure captures only the slot's static signature; the focus widget is looked up at
        // the moment the command runs, not when the menu is built.
        auto* action = new ClosureMenuItem(title(command.text), QKeySequence(command.key), [slot] { focusCall(slot); },
                                           edit);
        // Inside a text field the field's own keys act; the menu item serves the other windows.
        action->setShortcutContext(Qt::WindowShortcut);
        action->enabledWhen = [slot] { return focusCan(slot); };
        edit->addAction(action);
    }
    edit->addSeparator();
    item(edit, title("搜索"), QKeySequence("Ctrl+F"), onMain(&MainWindowController::focusSearch));

    QMenu* view = addMenu(title("显示"));
    // Control-Command has no free counterpart here: the sidebar is Ctrl+Alt+S, full screen F11.
    item(view, title("显示 / 隐藏侧栏"), QKeySequence("Ctrl+Alt+S"), onMain(&MainWindowController::toggleSidebar));
    item(view, title("进入全屏"), QKeySequence(Qt::Key_F11), onMain(&MainWindowController::toggleFullScreen));

    QMenu* window = addMenu(title("窗口"));
    item(window, title("最小化"), QKeySequence("Ctrl+M"), [] {
        if (QWidget* active = QApplication::activeWindow()) active->showMinimized();
    });
    item(window, title("缩放"), {}, [] {
        if (QWidget* active = QApplication::activeWindow())
            active->isMaximized() ? active->showNormal() : active->showMaximized();
    });
    // Rebuilt on every opening, so the titles and the checked window are current.
    QObject::connect(window, &QMenu::aboutToShow, window, [window] { listWindows(window); });

    QMenu* help = addMenu(title("帮助"));
    item(help, title("Orbeline 使用帮助"), QKeySequence(Qt::Key_F1), [] { plat::workspace::openUrl(helpURL()); });
}

MainMenu::~MainMenu() = default;

// The menus have no parent widget. owned_ keeps them alive as long as this object, and menus_
// keeps the order they were added in, which is the menu-bar order.
QMenu* MainMenu::addMenu(const QString& text) {
    auto menu = std::make_unique<QMenu>(text);
    ClosureMenuItem::validateOnShow(menu.get());
    menus_.push_back(menu.get());
    owned_.push_back(std::move(menu));
    return menus_.back();
}

// A QMainWindow gets the menus in its own bar. Any other window receives only the actions that
// have a shortcut, so the key bindings reach it without a bar. Null is ignored.
void MainMenu::attach(QWidget* window) {
    if (!window) return;
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        // The menu bar does not take ownership here; owned_ still deletes the menus.
        for (QMenu* menu : menus_) main->menuBar()->addMenu(menu);
        return;
    }
    for (QMenu* menu : menus_)
        for (QAction* action : menu->actions())
            if (!action->shortcut().isEmpty()) window->addAction(action);
}

// Compares the displayed text exactly, translation included. The first match in menu order wins,
// and null is returned when nothing matches.
QAction* MainMenu::action(const QString& text) const {
    for (QMenu* menu : menus_)
        for (QAction* action : menu->actions())
            if (action->text() == text) return action;
    return nullptr;
}

}  // namespace ob
