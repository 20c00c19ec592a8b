#include "widgets/ClosureButton.h"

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
    connect(this, &QAbstractButton::clicked, this, [this] { fire(isChecked()); });
}

}  // namespace ob
