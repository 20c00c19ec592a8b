// Buttons whose clicks run closures: a push button and a checkbox, each carrying a handler run on
// every click and a toggle closure told the button's state after it. Main thread only.
#pragma once

#include <QCheckBox>
#include <QPushButton>

#include <functional>
#include <string>

namespace ob {

// The two closures a click runs, in this order; either may be empty.
struct ClosureActions {
    std::function<void()> handler;
    std::function<void(bool)> onToggle;

    void fire(bool on) const {
        if (handler) handler();
        if (onToggle) onToggle(on);
    }
};

class ClosureButton : public QPushButton, public ClosureActions {
    Q_OBJECT
public:
    // A push button with the title and the handler.
    ClosureButton(const std::string& title, std::function<void()> handler, QWidget* parent = nullptr);
};

class ClosureCheckBox : public QCheckBox, public ClosureActions {
    Q_OBJECT
public:
    // A checkbox with the title; onToggle gets its new state.
    ClosureCheckBox(const std::string& title, std::function<void(bool)> onToggle, QWidget* parent = nullptr);
};

}  // namespace ob
