#include "widgets/ClosureMenuItem.h"

#include <QMenu>

namespace ob {

ClosureMenuItem::ClosureMenuItem(const QString& title, const QKeySequence& key, std::function<void()> handler,
                                 QObject* parent)
    : QAction(title, parent), handler(std::move(handler)) {
    if (!key.isEmpty()) {
        setShortcut(key);
        // Shortcuts work in every window of the application, not only the one holding the menu.
        setShortcutContext(Qt::ApplicationShortcut);
    }
    connect(this, &QAction::triggered, this, &ClosureMenuItem::fire);
}

bool ClosureMenuItem::validate() const { return enabledWhen ? enabledWhen() : true; }

void ClosureMenuItem::fire() {
    // A shortcut reaches here without the menu having opened: validate again.
    if (!validate()) return;
    if (handler) handler();
}

void ClosureMenuItem::validateMenu(QMenu* menu) {
    for (QAction* action : menu->actions()) {
        if (auto* item = qobject_cast<ClosureMenuItem*>(action)) item->setEnabled(item->validate());
        if (action->menu()) validateMenu(action->menu());
    }
}

namespace {

// Closed menus leave their closure items enabled, so a shortcut always reaches fire(), which
// asks enabledWhen at that moment.
void enableAll(QMenu* menu) {
    for (QAction* action : menu->actions())
        if (auto* item = qobject_cast<ClosureMenuItem*>(action)) item->setEnabled(true);
}

}  // namespace

void ClosureMenuItem::validateOnShow(QMenu* menu) {
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { validateMenu(menu); });
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] { enableAll(menu); });
}

}  // namespace ob
