// The "Orbeline" of the end-to-end bundles: the settings window's update row on the real
// updater, driven as a user would. It waits for the offer, clicks "升级到 …", confirms "升级" in
// the alert and then either ends because the new build was started, or prints the row's status
// line and exits 1.
#include "diag/DirectUpdate.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/SettingsUpdateRows.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <signal.h>

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    ob::plat::QtMainQueue mainQueue;
    QWidget window;
    window.resize(480, 200);
    window.show();
    auto& updater = ob::MacUpdater::shared();
    ob::SettingsUpdateRows rows(ob::updaterOperations(updater), ob::feedbackOperations(), &window);
    rows.setWindow(&window);
    QWidget* row = rows.buildUpdateRow(&window);
    row->show();
    rows.hook();

    int status = 0;
    QTimer driver;
    bool clicked = false;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        using Kind = ob::MacUpdater::State::Kind;
        const auto& state = updater.state();
        if (state.kind == Kind::available && !clicked) {
            clicked = true;
            rows.updateButton()->click();
            return;
        }
        const auto sheets = window.findChildren<ob::AlertSheet*>();
        if (!sheets.isEmpty() && sheets.last()->isVisible()) {
            sheets.last()->buttons().front()->click();
            return;
        }
        if (state.kind == Kind::failed || state.kind == Kind::latest) {
            std::printf("%s\n", rows.updateLabel()->text().toStdString().c_str());
            std::fflush(stdout);
            status = 1;
            app.quit();
        }
    });
    driver.start(20);
    app.exec();
    if (status == 0) std::printf("ended\n");
    std::fflush(stdout);
    return status;
}

// Fontconfig keeps its parsed configuration for the process's life; not a leak of this program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
