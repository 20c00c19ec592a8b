// The menu bar: the application's, file, edit, view, window and help menus, built once at
// launch in the interface language of that moment. Its commands' shortcuts work in every
// Orbeline window. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QAction;
class QMainWindow;
class QMenu;
class QWidget;

namespace ob {

class MacApp;

class MainMenu : public QObject {
    Q_OBJECT
public:
    explicit MainMenu(MacApp& app);
    ~MainMenu() override;

    // The menus, in menu-bar order.
    const std::vector<QMenu*>& menus() const { return menus_; }
    // Puts the menus into a main window's menu bar, or the commands into any other window so
    // that their shortcuts reach it.
    void attach(QWidget* window);
    // The command with that (translated) title, searched through all menus (tests).
    QAction* action(const QString& title) const;

private:
    QMenu* addMenu(const QString& title);
    QPointer<MacApp> app_;
    std::vector<QMenu*> menus_;
    std::vector<std::unique_ptr<QMenu>> owned_;
};

}  // namespace ob
