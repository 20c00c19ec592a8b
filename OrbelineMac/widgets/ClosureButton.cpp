/*
 * Push buttons and check boxes that run a stored function: the button calls fire with its checked
 * state on every click, the check box on each toggle that setState did not cause.
 */
#include "widgets/ClosureButton.h"

#include <utility>

namespace ob {

ClosureButton::ClosureButton(const std::string& title, std::function<void()> run, QWidget* parent)
    : QPushButton(QString::fromStdString(title), parent) {
    handler = std::move(run);
    setAutoDefault(false);
    setAccessibleName(text());
    connect(this, &QAbstractButton::clicked, this, [this] { fire(isChecked()); });
}

ClosureCheckBox::ClosureCheckBox(const std::string& title, std::function<void(bool)> toggle, QWidget* parent)
    : QCheckBox(QString::fromStdString(title), parent) {
    onToggle = std::move(toggle);
    setAccessibleName(text());
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        if (!programChange_) fire(on);
    });
}

void ClosureCheckBox::setState(bool on) {
    // Restoring the outer flag keeps nested setState calls from clearing it early.
    const bool outer = std::exchange(programChange_, true);
    setChecked(on);
    programChange_ = outer;
}

}  // namespace ob
