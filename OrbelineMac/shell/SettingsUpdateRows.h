// The last two rows of the settings window: "更新" (a button and a status line that follow the
// self-updater) and "问题反馈" (the feedback-mode checkbox with its confirm and result alerts).
// The settings window builds both on every grid build and hands the rows its window, so alerts
// open as sheets on it. Main thread only.
#pragma once

#include "diag/DirectUpdate.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <string>

class QCheckBox;
class QWidget;

namespace ob {

// What the update row shows for a state and what its button does: one pure function.
struct UpdateRowLook {
    enum class Click { check, confirmUpgrade, openHomePage };
    std::string title;   // translated, "&" doubled for the button
    bool enabled = true;
    std::string status;  // translated
    Click click = Click::check;
    friend bool operator==(const UpdateRowLook&, const UpdateRowLook&) = default;
};
UpdateRowLook updateRowLook(const MacUpdater::State& state);

// The updater as the row sees it; updaterOperations() binds the process's MacUpdater.
struct UpdaterOperations {
    std::function<MacUpdater::State()> state;
    std::function<void(std::function<void()>)> setOnChange;
    std::function<void()> check;
    std::function<void(const MacUpdater::Release&)> update;
    std::function<void()> openHomePage;
};
UpdaterOperations updaterOperations(MacUpdater& updater);

// The feedback mode as the checkbox sees it; feedbackOperations() binds the diagnostics.
struct FeedbackOperations {
    std::function<bool()> running;                                     // its end time is later than now
    std::function<void(bool)> setFeedback;                              // start (true) feedback mode
    std::function<void()> logFeedbackOff;                               // the line "问题反馈：已关闭"
    std::function<void(std::function<void(std::string)>)> stopFeedback;  // ends it; the result text on main
};
FeedbackOperations feedbackOperations();

class SettingsUpdateRows : public QObject {
    Q_OBJECT
public:
    SettingsUpdateRows(UpdaterOperations updater, FeedbackOperations feedback, QObject* parent = nullptr);

    // The window the alerts open on; without one, the alerts are not shown.
    void setWindow(QWidget* window) { window_ = window; }
    // Asks the settings window to rebuild its grid (the checkbox then shows the real state).
    std::function<void()> scheduleRebuild;

    // Installs the refresh as the updater's onChange (held weakly) and starts a check.
    void hook();

    // The update row's button and status line side by side, made anew on each build.
    QWidget* buildUpdateRow(QWidget* parent);
    // The feedback checkbox "开启", on while feedback mode runs.
    QCheckBox* buildFeedbackRow(QWidget* parent);

    void refreshUpdateRow();
    void updateTapped();
    void feedbackToggled(bool on);

    QPushButton* updateButton() const { return updateButton_; }
    QLabel* updateLabel() const { return updateLabel_; }

private:
    UpdaterOperations updater_;
    FeedbackOperations feedback_;
    QPointer<QWidget> window_;
    QPointer<QPushButton> updateButton_;
    QPointer<QLabel> updateLabel_;
};

}  // namespace ob
