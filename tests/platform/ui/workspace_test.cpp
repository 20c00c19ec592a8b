// The desktop services: addresses opened only for the web, text on the clipboard, and a
// relaunch that starts the bundle's program in a session of its own.
#include "platform/ui/Workspace.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatTestSupport.h"

using namespace ob::plat;

namespace {

// Creates the GUI application on the first call and keeps it for the whole process; the clipboard
// test needs it, and the statics keep argc and argv valid for Qt.
QGuiApplication& app() {
    static int argc = 1;
    static char name[] = "workspace_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    return *application;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Workspace, OpensOnlyWebAddresses) {
    app();
    plattest::ScopedEnv browser("BROWSER", "/bin/false");
    // None of these is a web address, the empty text included, and every one must be refused.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "", "ftp://h/x"})
        EXPECT_FALSE(workspace::openUrl(QUrl(refused))) << refused;
}

TEST(Workspace, CopiesPlainTextToTheClipboard) {
    app();
    // The ampersands and query must come back unchanged, as plain text with no escaping.
    workspace::copyText("http://127.0.0.1/live.ts?a=1&b=2");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://127.0.0.1/live.ts?a=1&b=2");
}

TEST(Workspace, RelaunchStartsTheBundlesProgramInANewSession) {
    const auto work = plattest::workDir();
    const auto bundle = work / "Orbeline.app";
    const auto bin = bundle / "Contents" / "bin";
    std::filesystem::create_directories(bin);
    const auto report = work / "report";
    {
        // The fake program writes its session id and process id to a temporary file and then
        // renames it, so the report appears whole and is never read half written.
        std::ofstream script(bin / "Orbeline");
        const std::string temp = testsupport::shell_quote(report.string() + ".tmp");
        script << "#!/bin/sh\nps -o sid= -p $$ | tr -d ' ' > " << temp << "\necho $$ >> " << temp << "\nmv " << temp << " "
               << testsupport::shell_quote(report) << "\n";
    }
    // Without the execute bits the relaunch could not start the script.
    chmod((bin / "Orbeline").c_str(), 0755);
    const Status started = workspace::relaunch(bundle);
    ASSERT_TRUE(started.ok()) << started.error().number;
    ASSERT_TRUE(plattest::waitFor([&] { return std::filesystem::exists(report); }));
    std::istringstream lines(readAll(report));
    pid_t sid = 0, pid = 0;
    lines >> sid >> pid;
    EXPECT_EQ(sid, pid);  // the program leads its own session
    // Differing from the test's own session shows the child did not stay in its parent's session.
    EXPECT_NE(sid, getsid(0));

    // A bundle that does not exist gives a failed Status.
    EXPECT_FALSE(workspace::relaunch(work / "missing.app").ok());
}
