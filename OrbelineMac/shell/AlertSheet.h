// A message sheet on a window: a bold message, an informative text, optional controls below
// them and buttons answered 1000, 1001, ... in the order they were added. It is window modal,
// opened with open() so the caller's loop keeps running, and deletes itself once answered.
// Main thread only.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ob {

class AlertSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int firstButton = 1000;

    // The texts are shown as plain text, never as markup.
    AlertSheet(QWidget* window, const std::string& message, const std::string& informative);

    // The controls under the texts; the sheet takes ownership.
    void setAccessory(QWidget* accessory);
    // Adds a button; the first answers Return, one titled as the cancel text answers Esc.
    QPushButton* addButton(const std::string& title, bool destructive = false);
    // Opens the sheet; the completion gets the answer once the sheet has closed.
    void begin(std::function<void(int)> completion);

    QLabel* messageLabel() const { return message_; }
    QLabel* informativeLabel() const { return informative_; }
    const std::vector<QPushButton*>& buttons() const { return buttons_; }

protected:
    void reject() override;

private:
    QLabel* message_ = nullptr;
    QLabel* informative_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    std::vector<QPushButton*> buttons_;
    int cancelAnswer_ = 0;  // 0: Esc answers nothing, unless the sheet has a single button
    std::function<void(int)> completion_;
};

}  // namespace ob
