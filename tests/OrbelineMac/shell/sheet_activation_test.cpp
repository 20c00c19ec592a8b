// Sheets on a real X server with no window manager, so that nothing but the program hands the
// focus back: a sheet opened on the active window and closed (by a button, by Escape, by an
// assistive tool's press, by an answer that opens the next sheet; the list-file picker
// cancelled) leaves that window active again; one closed while the user is in another window
// leaves that window active.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "OutputPeers.h"
#include "bridge/I18n.h"
#include "shell/AlertSheet.h"
#include "shell/SheetActivation.h"

using namespace ob;

namespace {

// One bare X server and the toolkit on it for the whole program.
struct BareScreen {
    std::unique_ptr<obtest::VirtualDisplay> display = std::make_unique<obtest::VirtualDisplay>();
    std::unique_ptr<QApplication> application;

    static BareScreen& get() {
        static BareScreen* screen = new BareScreen;
        return *screen;
    }
    BareScreen() {
        if (!display->start()) return;
        display->drawHere();
        static int argc = 1;
        static char name[] = "sheet_activation_test";
        static char* argv[] = {name, nullptr};
        // Qt's own file dialog, a window of this program, as the application's tests use.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void stop() {
        application.reset();
        display.reset();
    }
};

class StopScreen : public ::testing::Environment {
public:
    void TearDown() override { BareScreen::get().stop(); }
};
const auto* const stopScreen = ::testing::AddGlobalTestEnvironment(new StopScreen);

class SheetActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!BareScreen::get().application) GTEST_SKIP() << "no X server";
        window = topLevel("window");
        window->activateWindow();
        ASSERT_TRUE(becomesActive(window.get())) << "the window never became active";
    }
    void TearDown() override {
        if (window)
            for (auto* sheet : window->findChildren<QDialog*>())
                if (sheet->isVisible()) sheet->reject();
        other.reset();
        window.reset();
    }

    static std::unique_ptr<QWidget> topLevel(const char* name) {
        auto widget = std::make_unique<QWidget>();
        widget->setObjectName(name);
        widget->resize(480, 320);
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget.get(), 5000));
        return widget;
    }

    // A two-button sheet on the window, begun and active.
    AlertSheet* openSheet(std::function<void(int)> completion = {}) {
        auto* sheet = new AlertSheet(window.get(), "Message", "");
        sheet->addButton(tr("好"));
        sheet->addButton(tr("取消"));
        sheet->begin(std::move(completion));
        EXPECT_TRUE(becomesActive(sheet)) << "the sheet never became active";
        return sheet;
    }

    // The program's active window, as the toolkit reports it to every widget: a window's own
    // word that it has the focus comes first, and a close in between would race the report.
    static bool becomesActive(QWidget* window) {
        return QTest::qWaitFor([&] { return QApplication::activeWindow() == window; }, 5000);
    }
    static std::string active() {
        QWidget* widget = QApplication::activeWindow();
        return widget ? widget->objectName().toStdString() : "none";
    }

    std::unique_ptr<QWidget> window;
    std::unique_ptr<QWidget> other;
};

TEST_F(SheetActivationTest, ClosingASheetLeavesItsWindowActive) {
    struct Case {
        const char* how;
        std::function<void(AlertSheet&)> close;
    };
    const Case cases[] = {
        {"an assistive tool's press",
         [](AlertSheet& sheet) {
             QAccessibleInterface* button = QAccessible::queryAccessibleInterface(sheet.buttons().back());
             ASSERT_NE(button, nullptr);
             ASSERT_NE(button->actionInterface(), nullptr);
             button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
         }},
        {"its first button", [](AlertSheet& sheet) { sheet.buttons().front()->click(); }},
        {"Escape", [](AlertSheet& sheet) { QTest::keyClick(&sheet, Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        window->activateWindow();
        ASSERT_TRUE(becomesActive(window.get())) << "active: " << active();
        QPointer<AlertSheet> sheet = openSheet();
        ASSERT_TRUE(sheet);
        c.close(*sheet);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet || !sheet->isVisible(); }, 5000));
        EXPECT_TRUE(becomesActive(window.get())) << "active: " << active();
    }
}

TEST_F(SheetActivationTest, ASheetOpenedByTheAnswerTakesTheFocusAndGivesItBack) {
    QPointer<AlertSheet> next;
    QPointer<AlertSheet> first = openSheet([&](int) {
        next = new AlertSheet(window.get(), "Next", "");
        next->setObjectName("next");
        next->addButton(tr("取消"));
        next->begin({});
    });
    ASSERT_TRUE(first);
    first->buttons().front()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return next != nullptr; }, 5000));
    EXPECT_TRUE(becomesActive(next.data())) << "active: " << active();
    next->buttons().front()->click();
    EXPECT_TRUE(becomesActive(window.get())) << "active: " << active();
}

TEST_F(SheetActivationTest, TheListPickerCancelledLeavesItsWindowActive) {
    QPointer<QFileDialog> picker = new QFileDialog(window.get());
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setWindowModality(Qt::WindowModal);
    returnActivationOnClose(*picker);
    picker->open();
    ASSERT_TRUE(becomesActive(picker.data())) << "active: " << active();
    picker->reject();
    EXPECT_TRUE(becomesActive(window.get())) << "active: " << active();
}

TEST_F(SheetActivationTest, ASheetClosedWhileTheUserIsInAnotherWindowLeavesThatOneActive) {
    QPointer<AlertSheet> sheet = openSheet();
    ASSERT_TRUE(sheet);
    other = topLevel("other");
    other->activateWindow();
    ASSERT_TRUE(becomesActive(other.get())) << "active: " << active();
    // The program closes it, as an answer arriving later would.
    sheet->done(AlertSheet::firstButton);
    // Whatever the close asked of the server is answered before a window shown after it is
    // exposed.
    const auto probe = topLevel("probe");
    QApplication::processEvents();
    EXPECT_EQ(active(), "other");
}

}  // namespace
