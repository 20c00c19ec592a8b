// Buttons that run closures when the user acts on them: a push button on every press, and a
// checkbox on every change of its state the user makes (mouse, keyboard, or an assistive tool's
// toggle, which changes the state without a click), never on one the program makes through
// setState. Each carries a handler and a toggle closure told the button's state after it. Main
// thread only.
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
    // Shows the state as the program's own change: the closures do not run.
    void setState(bool on);

private:
    bool programChange_ = false;
};

}  // namespace ob
