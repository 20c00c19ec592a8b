#include "shell/AlertSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "bridge/I18n.h"
#include "shell/SheetActivation.h"

#include <algorithm>

namespace ob {

namespace {

constexpr int textWidth = 340;

QLabel* wrappingLabel(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFixedWidth(textWidth);
    label->setText(QString::fromStdString(text));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

AlertSheet::AlertSheet(QWidget* window, const std::string& message, const std::string& informative)
    : QDialog(window) {
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("alertSheet");
    returnActivationOnClose(*this);
    // A sheet has no title of its own: it shows its window's.
    if (window) setWindowTitle(window->windowTitle());
    layout_ = new QVBoxLayout(this);
    // The sheet is exactly as large as its contents, wrapped texts included.
    layout_->setSizeConstraint(QLayout::SetFixedSize);
    message_ = wrappingLabel(message, this);
    QFont bold = message_->font();
    bold.setBold(true);
    message_->setFont(bold);
    message_->setObjectName("message");
    layout_->addWidget(message_);
    informative_ = wrappingLabel(informative, this);
    informative_->setObjectName("informative");
    informative_->setVisible(!informative.empty());
    layout_->addWidget(informative_);
    buttonRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(buttonRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    layout_->addWidget(buttonRow_);
    connect(this, &QDialog::finished, this, [this](int answer) {
        if (auto completion = std::move(completion_)) completion(answer);
    });
}

void AlertSheet::setAccessory(QWidget* accessory) {
    accessory->setParent(this);
    layout_->insertWidget(layout_->indexOf(buttonRow_), accessory);
    // The texts wrap at the accessory's width when it is wider, never wider than the screen.
    int width = std::max({textWidth, accessory->sizeHint().width(), accessory->minimumWidth()});
    if (const QScreen* screen = this->screen()) width = std::min(width, screen->availableGeometry().width() * 3 / 4);
    message_->setFixedWidth(width);
    informative_->setFixedWidth(width);
}

QPushButton* AlertSheet::addButton(const std::string& title, bool destructive) {
    const int answer = firstButton + int(buttons_.size());
    auto* button = new QPushButton(QString::fromStdString(title), buttonRow_);
    button->setAutoDefault(false);
    if (buttons_.empty()) button->setDefault(true);
    if (destructive) {
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, QColor(0xff, 0x3b, 0x30));
        button->setPalette(palette);
        button->setProperty("destructive", true);
    }
    if (title == ob::tr("取消")) cancelAnswer_ = answer;
    connect(button, &QPushButton::clicked, this, [this, answer] { done(answer); });
    buttonRow_->layout()->addWidget(button);
    buttons_.push_back(button);
    return button;
}

void AlertSheet::begin(std::function<void(int)> completion) {
    completion_ = std::move(completion);
    if (buttons_.empty()) addButton(ob::tr("好"));
    // Wrapped texts get the height their lines need at their fixed width, so that the layout
    // never has to guess it.
    for (QLabel* label : {message_, informative_})
        if (const int height = label->heightForWidth(label->maximumWidth()); height >= 0) label->setFixedHeight(height);
    open();
    // The first input takes the focus; without one the default button has it.
    if (auto* input = findChild<QLineEdit*>()) input->setFocus(Qt::OtherFocusReason);
    else buttons_.front()->setFocus(Qt::OtherFocusReason);
}

void AlertSheet::reject() {
    if (cancelAnswer_ != 0) done(cancelAnswer_);
    else if (buttons_.size() == 1) done(firstButton);
}

}  // namespace ob
