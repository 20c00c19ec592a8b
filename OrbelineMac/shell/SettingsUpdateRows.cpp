/*
 * Drives the settings window's update and feedback rows through bundles of function objects rather
 * than through the updater and diagnostics themselves. updateRowLook turns an updater state into a
 * button title, enabled flag, status line and click action. refreshUpdateRow applies that look and
 * updateTapped acts on the same click, so the two agree. hook makes the refresh the updater's
 * change callback and starts a check, the build methods make fresh widgets on each grid build, and
 * alerts open only once a window has been set. Each feedback toggle ends by asking the owner to
 * rebuild the grid.
 */
#include "shell/SettingsUpdateRows.h"

#include "bridge/I18n.h"
#include "diag/Diag.h"
#include "platform/exec/Clock.h"
#include "platform/ui/Workspace.h"
#include "shell/AlertSheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace ob {

namespace {

// Button titles read "&" as a mnemonic mark; a release name shows it literally.
std::string buttonText(std::string text) {
    // Doubles each "&", so "v1&2" becomes "v1&&2" and the button shows a single literal ampersand.
    std::string out;
    for (char c : text) {
        if (c == '&') out += '&';
        out += c;
    }
    return out;
}

}  // namespace

// A failure with a known release offers the download page, and a failure without one offers a
// fresh check. Downloading, installing and checking disable the button, so their check action is
// never reached by a tap. Idle falls through to an enabled check button with an empty status.
UpdateRowLook updateRowLook(const MacUpdater::State& state) {
    using Kind = MacUpdater::State::Kind;
    using Click = UpdateRowLook::Click;
    const std::string check = ob::tr("检查更新");
    switch (state.kind) {
    case Kind::available:
        // An available state without a release fills the name with an empty string.
        return {buttonText(ob::tr("升级到 {0}", {state.release ? state.release->name : std::string()})), true, "", Click::confirmUpgrade};
    case Kind::downloading:
        return {buttonText(ob::tr("正在下载 {0}%", {state.percent})), false, "", Click::check};
    case Kind::installing:
        return {ob::tr("正在安装…"), false, "", Click::check};
    case Kind::failed:
        if (state.release) return {ob::tr("打开下载页"), true, state.message, Click::openHomePage};
        return {check, true, state.message, Click::check};
    case Kind::checking:
        return {check, false, ob::tr("正在检查…"), Click::check};
    case Kind::latest:
        return {check, true, ob::tr("已是最新版本"), Click::check};
    case Kind::idle:
        break;
    }
    return {check, true, "", Click::check};
}

UpdaterOperations updaterOperations(MacUpdater& updater) {
    // The closures hold a raw pointer, so the updater must outlive the bundle; setOnChange
    // replaces whatever onChange held before.
    MacUpdater* target = &updater;
    return {[target] { return target->state(); },
            [target](std::function<void()> refresh) { target->onChange = std::move(refresh); },
            [target] { target->check(); },
            [target](const MacUpdater::Release& release) { target->update(release); },
            [] { plat::workspace::openUrl(QUrl(QString::fromStdString(MacUpdater::homePage()))); }};
}

FeedbackOperations feedbackOperations() {
    return {[] {
                const auto until = Diag::diagUntil();
                // Feedback counts as running only while an end time exists and lies after the
                // current wall-clock time.
                return until && *until > plat::wallNow();
            },
            [](bool on) { Diag::setFeedback(on); },
            [] { Diag::logFeedbackOff(); },
            [](std::function<void(std::string)> done) {
                Diag::stopFeedback([done = std::move(done)](const std::string& message) { done(message); });
            }};
}

SettingsUpdateRows::SettingsUpdateRows(UpdaterOperations updater, FeedbackOperations feedback, QObject* parent)
    : QObject(parent), updater_(std::move(updater)), feedback_(std::move(feedback)) {}

void SettingsUpdateRows::hook() {
    QPointer<SettingsUpdateRows> self(this);
    // The callback holds only a guarded pointer, so a change after this object is gone does
    // nothing.
    updater_.setOnChange([self] {
        if (self) self->refreshUpdateRow();
    });
    updater_.check();
}

QWidget* SettingsUpdateRows::buildUpdateRow(QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The previous row's button goes with the grid it belonged to; only the reference moves on.
    updateButton_ = new QPushButton(QString::fromStdString(ob::tr("检查更新")), row);
    updateButton_->setObjectName("updateButton");
    QPointer<SettingsUpdateRows> self(this);
    connect(updateButton_, &QPushButton::clicked, this, [self] {
        if (self) self->updateTapped();
    });
    updateLabel_ = new QLabel(row);
    updateLabel_->setObjectName("updateLabel");
    updateLabel_->setTextFormat(Qt::PlainText);
    updateLabel_->setWordWrap(true);
    updateLabel_->setMaximumWidth(260);
    layout->addWidget(updateButton_);
    layout->addWidget(updateLabel_, 1);
    // Sets the new button from the current state at once instead of waiting for the updater's next
    // change.
    refreshUpdateRow();
    return row;
}

QCheckBox* SettingsUpdateRows::buildFeedbackRow(QWidget* parent) {
    auto* box = new QCheckBox(QString::fromStdString(ob::tr("开启")), parent);
    box->setObjectName("feedbackBox");
    // A bundle without a running function leaves the box unchecked.
    box->setChecked(feedback_.running && feedback_.running());
    QPointer<SettingsUpdateRows> self(this);
    // Every change the user makes acts, also an assistive tool's toggle (which is no click); the
    // state set above, before the connection, does not.
    connect(box, &QCheckBox::toggled, this, [self](bool on) {
        if (self) self->feedbackToggled(on);
    });
    return box;
}

void SettingsUpdateRows::refreshUpdateRow() {
    // Before the first build there is no button, and the refresh does nothing.
    if (!updateButton_) return;
    const UpdateRowLook look = updateRowLook(updater_.state());
    updateButton_->setText(QString::fromStdString(look.title));
    updateButton_->setEnabled(look.enabled);
    if (updateLabel_) updateLabel_->setText(QString::fromStdString(look.status));
}

void SettingsUpdateRows::updateTapped() {
    const MacUpdater::State state = updater_.state();
    switch (updateRowLook(state).click) {
    case UpdateRowLook::Click::confirmUpgrade: {
        // With no window or no release, the tap does nothing.
        if (!window_ || !state.release) return;
        const MacUpdater::Release release = *state.release;
        std::string informative = release.notes.empty() ? std::string() : release.notes + "\n\n";
        informative += ob::tr("升级后 Orbeline 会自动重新打开");
        auto* alert = new AlertSheet(window_, ob::tr("升级到 {0}", {release.name}), informative);
        alert->addButton(ob::tr("升级"));
        alert->addButton(ob::tr("取消"));
        // Captures a copy of the update function rather than this object, so the answer still
        // works after the rows are gone.
        const auto update = updater_.update;
        alert->begin([update, release](int answer) {
            if (answer == AlertSheet::firstButton) update(release);
        });
        return;
    }
    case UpdateRowLook::Click::openHomePage:
        updater_.openHomePage();
        return;
    case UpdateRowLook::Click::check:
        updater_.check();
        return;
    }
}

void SettingsUpdateRows::feedbackToggled(bool on) {
    if (!window_) return;
    QPointer<SettingsUpdateRows> self(this);
    auto rebuild = [self] {
        if (self && self->scheduleRebuild) self->scheduleRebuild();
    };
    // Turning on only asks; feedback starts when the first button is chosen. Either answer
    // rebuilds the grid, so after a cancel the box shows unchecked again.
    if (on) {
        auto* alert = new AlertSheet(window_, ob::tr("问题反馈"), ob::tr("记录播放诊断信息，关闭时上传给开发者排查。不含播放源地址和账号"));
        alert->addButton(ob::tr("开启"));
        alert->addButton(ob::tr("取消"));
        const auto setFeedback = feedback_.setFeedback;
        alert->begin([setFeedback, rebuild](int answer) {
            if (answer == AlertSheet::firstButton) setFeedback(true);
            rebuild();
        });
        return;
    }
    // Turning off logs the off line and stops feedback only if it was running. The result alert
    // comes later, and only if the window still exists.
    if (feedback_.running()) {
        feedback_.logFeedbackOff();
        QPointer<QWidget> window = window_;
        feedback_.stopFeedback([window](std::string result) {
            if (!window) return;
            auto* alert = new AlertSheet(window, ob::tr("问题反馈"), result);
            alert->addButton(ob::tr("好"));
            alert->begin([](int) {});
        });
    }
    // The rebuild runs right after the stop is requested, before its result arrives.
    rebuild();
}

}  // namespace ob
