// The settings window on a real X server with a window manager, driven by QTest against the
// application's own library and source loader: its rows and the settings they show and store,
// the rebuilds the preview and logo switches cause, the guide editor's commits and status line
// against a served guide, and the host rule editors with their summary.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>

#include "app_screen.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "library/RuleFile.h"
#include "library/SourceLoader.h"
#include "loader_fixture.h"
#include "platform/store/Defaults.h"
#include "shell/AlertSheet.h"
#include "shell/MainWindowController.h"
#include "shell/SettingsWindowController.h"

using namespace ob;

namespace {

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!obtest::AppScreen::get().app) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(app().main() && app().main()->window()) << "the application did not open its window";
        open();
    }
    void TearDown() override {
        if (!obtest::AppScreen::get().app) return;
        close();
    }

    MacApp& app() { return *obtest::AppScreen::get().app; }
    Library& library() { return app().library(); }
    SettingsWindowController& settings() { return *app().settings(); }
    QWidget& window() { return *settings().window(); }

    void open() {
        app().showSettings();
        ASSERT_NE(app().settings(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window(), 10000));
    }
    void close() {
        for (auto* sheet : window().findChildren<AlertSheet*>())
            if (sheet->isVisible()) static_cast<QDialog*>(sheet)->reject();
        if (!app().settings()) return;
        window().close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app().settings() == nullptr; }, 5000));
    }
    // Waits for the rebuild a switch queued.
    void rebuilt(const std::function<void()>& change) {
        QSignalSpy built(&settings(), &SettingsWindowController::built);
        change();
        ASSERT_TRUE(QTest::qWaitFor([&] { return built.count() > 0; }, 5000));
    }
    template <class Control>
    Control* control(const char* name) {
        return window().findChild<Control*>(name);
    }
    // The visible texts of the grid's cells, row by row: caption | control or title.
    std::vector<std::string> captions() {
        std::vector<std::string> shown;
        QGridLayout* grid = settings().grid;
        for (int row = 0; row < grid->rowCount(); ++row) {
            auto* caption = grid->itemAtPosition(row, 0);
            auto* cell = grid->itemAtPosition(row, 1);
            if (!cell || !cell->widget()) continue;
            std::string text = caption && caption->widget() ? static_cast<QLabel*>(caption->widget())->text().toStdString() : "-";
            if (auto* label = qobject_cast<QLabel*>(cell->widget()); label && label->property("sectionTitle").toBool())
                text = "## " + label->text().toStdString();
            shown.push_back(text);
        }
        return shown;
    }
};

TEST_F(SettingsWindowTest, TheWindowIsFixedWithOnlyACloseButtonAndItsSectionsInOrder) {
    EXPECT_EQ(window().windowTitle().toStdString(), tr("设置"));
    EXPECT_EQ(window().size(), QSize(560, 520));
    EXPECT_EQ(window().minimumSize(), window().maximumSize());
    EXPECT_FALSE(window().windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window().windowFlags() & Qt::WindowMaximizeButtonHint);
    std::vector<std::string> sections;
    std::vector<int> paddings;
    for (auto* label : window().findChildren<QLabel*>())
        if (label->property("sectionTitle").toBool()) {
            sections.push_back(label->text().toStdString());
            paddings.push_back(label->contentsMargins().top());
        }
    EXPECT_EQ(sections, (std::vector<std::string>{tr("节目单"), tr("浏览"), tr("播放"), tr("存储"), tr("语言"), tr("关于")}));
    EXPECT_EQ(paddings, (std::vector<int>{0, 14, 14, 14, 14, 14}));
    // The about section ends with the versions and the feedback hint; the update row and the
    // feedback switch have their place between them.
    const auto rows = captions();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 3], tr("版本"));
    EXPECT_EQ(rows[rows.size() - 2], tr("内核版本"));
    EXPECT_EQ(control<QLabel>("coreVersion")->text().toStdString(), std::string(ffi_version()));
}

}  // namespace
