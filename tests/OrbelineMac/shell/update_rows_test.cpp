// The settings window's update row and feedback switch as real widgets: every updater state,
// the button's three decisions, the upgrade and feedback alerts, and untrusted release names
// shown literally.
#include "shell/AlertSheet.h"
#include "shell/SettingsUpdateRows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace {

using ob::MacUpdater;
using Kind = MacUpdater::State::Kind;
using Click = ob::UpdateRowLook::Click;

// Made once and never deleted, because a process holds only one QApplication. argc and argv are
// static because the application keeps using them after construction.
QApplication& app() {
    static int argc = 1;
    static char name[] = "update_rows_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// The code is always 101, so the releases built here differ only in name and notes.
MacUpdater::Release release(std::string name = "1.0.1", std::string notes = "") {
    MacUpdater::Release r;
    r.code = 101;
    r.name = std::move(name);
    r.notes = std::move(notes);
    return r;
}

// Percent and message default to 0 and empty, for the states that show neither.
MacUpdater::State state(Kind kind, std::optional<MacUpdater::Release> r = std::nullopt, int percent = 0, std::string message = "") {
    MacUpdater::State s;
    s.kind = kind;
    s.release = std::move(r);
    s.percent = percent;
    s.message = std::move(message);
    return s;
}

// Checks the pure mapping from updater state to button text, enabled flag, label text and click
// decision. The name "2.0 & <b>bold</b>" comes back with its ampersand doubled and its tags kept
// as text, so the button shows it literally. A failure that carries a release offers the download
// page, while one without a release falls back to checking.
TEST(UpdateRowLookTest, EveryState) {
    struct Row {
        MacUpdater::State state;
        ob::UpdateRowLook look;
    };
    const std::vector<Row> rows = {
        {state(Kind::idle), {"检查更新", true, "", Click::check}},
        {state(Kind::checking), {"检查更新", false, "正在检查…", Click::check}},
        {state(Kind::latest), {"检查更新", true, "已是最新版本", Click::check}},
        {state(Kind::available, release("2.0 & <b>bold</b>")), {"升级到 2.0 && <b>bold</b>", true, "", Click::confirmUpgrade}},
        {state(Kind::downloading, release(), 42), {"正在下载 42%", false, "", Click::check}},
        {state(Kind::installing, release()), {"正在安装…", false, "", Click::check}},
        {state(Kind::failed, release(), 0, "下载失败，请稍后重试"), {"打开下载页", true, "下载失败，请稍后重试", Click::openHomePage}},
        {state(Kind::failed, std::nullopt, 0, "无法连接更新服务器"), {"检查更新", true, "无法连接更新服务器", Click::check}},
    };
    // The kind is streamed as a number so that a failing row names its state.
    for (const auto& row : rows) EXPECT_EQ(ob::updateRowLook(row.state), row.look) << int(row.state.kind);
}

// Stands in for the updater and the feedback service with lambdas that only record what the rows
// ask of them. The rows are built against a shown window, so their alert sheets can be found among
// its children.
class UpdateRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(500, 300);
        window.show();
        rows = new ob::SettingsUpdateRows(operations(), feedbackOperations(), &window);
        rows->setWindow(&window);
        // Rebuilds are counted instead of performed, so the widgets the test holds stay in place.
        rows->scheduleRebuild = [this] { ++rebuilds; };
    }

    // The operations are, in order: read the state, subscribe to changes (the callback is kept in
    // onChange for show() to fire), check, start an update with a release, and open the home page.
    ob::UpdaterOperations operations() {
        return {[this] { return current; }, [this](std::function<void()> refresh) { onChange = std::move(refresh); },
                [this] { ++checks; }, [this](const MacUpdater::Release& r) { updated.push_back(r); }, [this] { ++homePages; }};
    }
    ob::FeedbackOperations feedbackOperations() {
        // The completion callback is kept in pendingResult, so a test can deliver the upload
        // result whenever it chooses.
        return {[this] { return feedbackRunning; }, [this](bool on) { feedbackSet.push_back(on); }, [this] { ++offLines; },
                [this](std::function<void(std::string)> done) { pendingResult = std::move(done); }};
    }

    // Stores the state and fires the subscribed refresh, as the updater would. Before hook() there
    // is no subscriber, so only the stored state changes.
    void show(MacUpdater::State s) {
        current = std::move(s);
        if (onChange) onChange();
    }

    // Events are processed first, because alerts appear only then. nullptr means no alert is open.
    ob::AlertSheet* alert() {
        QApplication::processEvents();
        const auto sheets = window.findChildren<ob::AlertSheet*>();
        return sheets.isEmpty() ? nullptr : sheets.last();
    }
    void answer(ob::AlertSheet* sheet, size_t button) {
        sheet->buttons().at(button)->click();
        // Processing events here lets the sheet's answer be handled before the test checks its
        // effects.
        QApplication::processEvents();
    }

    // Declared before window because members are built in order and a QWidget needs the
    // application to exist already.
    QApplication& application = app();
    QWidget window;
    ob::SettingsUpdateRows* rows = nullptr;
    MacUpdater::State current;
    std::function<void()> onChange;
    int checks = 0, homePages = 0, rebuilds = 0, offLines = 0;
    std::vector<MacUpdater::Release> updated;
    bool feedbackRunning = false;
    std::vector<bool> feedbackSet;
    std::function<void(std::string)> pendingResult;
};

TEST_F(UpdateRowsTest, HookChecksAndTheRowFollowsTheUpdater) {
    rows->buildUpdateRow(&window);
    rows->hook();
    // Hooking subscribes to the updater and also starts one check at once.
    EXPECT_EQ(checks, 1);
    show(state(Kind::checking));
    EXPECT_FALSE(rows->updateButton()->isEnabled());
    EXPECT_EQ(rows->updateLabel()->text().toStdString(), "正在检查…");
    show(state(Kind::downloading, release(), 42));
    EXPECT_EQ(rows->updateButton()->text().toStdString(), "正在下载 42%");
    show(state(Kind::available, release("2.0 & <b>bold</b>")));
    EXPECT_TRUE(rows->updateButton()->isEnabled());
    EXPECT_EQ(rows->updateButton()->text().toStdString(), "升级到 2.0 && <b>bold</b>");
    // Plain text keeps a release name that contains markup from being rendered.
    EXPECT_EQ(rows->updateLabel()->textFormat(), Qt::PlainText);
    // A rebuild makes a new button showing the current state at once.
    rows->buildUpdateRow(&window);
    EXPECT_EQ(rows->updateButton()->text().toStdString(), "升级到 2.0 && <b>bold</b>");
}

// The alert shows the name with a single ampersand, and the notes, then a blank line, then the
// reopen line. Cancel (button 1) starts nothing, and upgrade (button 0) passes the offered release
// unchanged. Checks stays at 1, so clicking on an available release asks for confirmation instead
// of checking.
TEST_F(UpdateRowsTest, UpgradeAlertShowsNameAndNotesLiterallyAndStartsTheUpdate) {
    rows->buildUpdateRow(&window);
    rows->hook();
    const auto offered = release("2.0 & <b>bold</b>", "fixes <i>things</i> & more");
    show(state(Kind::available, offered));
    rows->updateButton()->click();
    auto* sheet = alert();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(), "升级到 2.0 & <b>bold</b>");
    EXPECT_EQ(sheet->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), "fixes <i>things</i> & more\n\n升级后 Orbeline 会自动重新打开");
    EXPECT_EQ(sheet->informativeLabel()->textFormat(), Qt::PlainText);
    ASSERT_EQ(sheet->buttons().size(), 2u);
    EXPECT_EQ(sheet->buttons()[0]->text().toStdString(), "升级");
    EXPECT_EQ(sheet->buttons()[1]->text().toStdString(), "取消");
    answer(sheet, 1);
    EXPECT_TRUE(updated.empty());
    rows->updateButton()->click();
    sheet = alert();
    ASSERT_NE(sheet, nullptr);
    answer(sheet, 0);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0], offered);
    EXPECT_EQ(checks, 1);
}

TEST_F(UpdateRowsTest, EmptyNotesShowOnlyTheReopenLine) {
    rows->buildUpdateRow(&window);
    show(state(Kind::available, release()));
    rows->updateButton()->click();
    auto* sheet = alert();
    ASSERT_NE(sheet, nullptr);
    // Without notes there is no leading blank line, only the reopen sentence.
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), "升级后 Orbeline 会自动重新打开");
    answer(sheet, 1);
}

// Traced: failed with a release opens the home page and checks stays at 1. Failed without a
// release makes the count 2. Latest makes it 3. None of these opens an alert.
TEST_F(UpdateRowsTest, FailedWithAReleaseOpensTheDownloadPageOtherwiseChecks) {
    rows->buildUpdateRow(&window);
    rows->hook();
    show(state(Kind::failed, release(), 0, "下载失败，请稍后重试"));
    rows->updateButton()->click();
    EXPECT_EQ(homePages, 1);
    EXPECT_EQ(checks, 1);
    show(state(Kind::failed, std::nullopt, 0, "无法连接更新服务器"));
    EXPECT_EQ(rows->updateLabel()->text().toStdString(), "无法连接更新服务器");
    rows->updateButton()->click();
    EXPECT_EQ(checks, 2);
    show(state(Kind::latest));
    rows->updateButton()->click();
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(alert(), nullptr);
}

TEST_F(UpdateRowsTest, FeedbackSwitchedOnAsksFirst) {
    QCheckBox* box = rows->buildFeedbackRow(&window);
    EXPECT_FALSE(box->isChecked());
    box->click();
    auto* sheet = alert();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(), "问题反馈");
    ASSERT_EQ(sheet->buttons().size(), 2u);
    EXPECT_EQ(sheet->buttons()[0]->text().toStdString(), "开启");
    answer(sheet, 1);
    EXPECT_TRUE(feedbackSet.empty());
    // Cancelling sets nothing but still asks for one rebuild, so the box can be rebuilt from the
    // real state.
    EXPECT_EQ(rebuilds, 1);
    box->click();  // off again (the rebuild would have unchecked it)
    box->click();
    sheet = alert();
    ASSERT_NE(sheet, nullptr);
    answer(sheet, 0);
    EXPECT_EQ(feedbackSet, std::vector<bool>{true});
}

// Switching off needs no confirmation. It asks for one rebuild, and the one-button result alert
// appears only once the completion is called.
TEST_F(UpdateRowsTest, FeedbackSwitchedOffShowsTheUploadResult) {
    feedbackRunning = true;
    QCheckBox* box = rows->buildFeedbackRow(&window);
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_EQ(offLines, 1);
    EXPECT_EQ(rebuilds, 1);
    ASSERT_TRUE(pendingResult);
    pendingResult("已上传 3 KB");
    auto* sheet = alert();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), "已上传 3 KB");
    ASSERT_EQ(sheet->buttons().size(), 1u);
    EXPECT_EQ(sheet->buttons()[0]->text().toStdString(), "好");
    answer(sheet, 0);
}

TEST_F(UpdateRowsTest, FeedbackAlreadyExpiredOnlyRebuilds) {
    feedbackRunning = true;
    QCheckBox* box = rows->buildFeedbackRow(&window);
    // The running state is read when the box is clicked, not when it was built. Here the feedback
    // has already ended, so only a rebuild follows.
    feedbackRunning = false;
    box->click();
    EXPECT_EQ(offLines, 0);
    EXPECT_FALSE(pendingResult);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(alert(), nullptr);
}

}  // namespace
