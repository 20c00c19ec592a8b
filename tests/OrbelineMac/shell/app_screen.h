// One X server with a window manager and the whole application on it, made once per test
// program and shared by its tests; stopped when the program's tests end.
#pragma once

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "AppTestSupport.h"
#include "OutputPeers.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/MacApp.h"

namespace obtest {

// One X server with a window manager and the application, shared by the program's tests.
struct AppScreen {
    std::unique_ptr<VirtualDisplay> display = std::make_unique<VirtualDisplay>();
    std::unique_ptr<PipedChild> windowManager;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<ob::plat::QtMainQueue> queue;
    std::unique_ptr<ob::MacApp> app;

    static AppScreen& get() {
        static AppScreen* screen = new AppScreen;
        return *screen;
    }

    AppScreen() {
        if (!display->start()) return;
        display->drawHere();
        windowManager = std::make_unique<PipedChild>();
        windowManager->start("openbox --sm-disable");
        ob::test::keepGLDriverLoaded();
        static int argc = 1;
        static char name[] = "orbeline_test";
        static char* argv[] = {name, nullptr};
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        // Qt's own file dialog, so that the test can drive the picker.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        queue = std::make_unique<ob::plat::QtMainQueue>();
        app = std::make_unique<ob::MacApp>();
        QSignalSpy opened(app.get(), &ob::MacApp::mainWindowOpened);
        app->applicationDidFinishLaunching();
        (void)QTest::qWaitFor([&] { return opened.count() == 1; }, 10000);
    }

    void stop() {
        app.reset();
        queue.reset();
        application.reset();
        windowManager.reset();
        display.reset();
    }
};

class StopScreen : public ::testing::Environment {
public:
    void TearDown() override { AppScreen::get().stop(); }
};
inline const auto* const stopScreen = ::testing::AddGlobalTestEnvironment(new StopScreen);

}  // namespace obtest
