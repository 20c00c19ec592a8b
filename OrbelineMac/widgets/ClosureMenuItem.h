// A menu command that runs a closure: its handler runs when it is triggered (by the menu or its
// shortcut), and its optional enabledWhen decides whether it is enabled each time its menu opens
// and again when its shortcut is pressed.
#pragma once

#include <QAction>
#include <QKeySequence>

#include <functional>

class QMenu;

namespace ob {

class ClosureMenuItem : public QAction {
    Q_OBJECT
public:
    ClosureMenuItem(const QString& title, const QKeySequence& key, std::function<void()> handler,
                    QObject* parent = nullptr);

    std::function<void()> handler;
    std::function<bool()> enabledWhen;

    // Runs the handler when the item is enabled.
    void fire();
    // The menu's validation: enabledWhen's answer, or true without one.
    bool validate() const;

    // Updates every closure item of the menu (and its submenus) before it shows; menus built here
    // call it from aboutToShow.
    static void validateMenu(QMenu* menu);
    // Makes the menu validate its closure items each time it opens.
    static void validateOnShow(QMenu* menu);
};

}  // namespace ob
