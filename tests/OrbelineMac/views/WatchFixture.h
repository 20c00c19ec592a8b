// One private X server (with openbox for full screen), the Qt application on it, the real core
// with a list of three live channels of solid colours and a guide for the first, and the peer
// that serves them: made once per test program, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ColourStreams.h"
#include "OutputPeers.h"
#include <orbeline/ffi.h>

#include "bridge/Core.h"
#include "engine/TSOutput.h"
#include "ffmpeg_fixtures.h"
#include "library/Library.h"
#include "peer_process.h"
#include "platform/gl/VideoView.h"
#include "platform/media/AudioSink.h"
#include "platform/store/Defaults.h"
#include "platform/ui/QtMainQueue.h"
#include "test_support.h"

namespace obtest {

namespace fs = std::filesystem;

class WatchWorld {
public:
    static WatchWorld& get() {
        if (!slot()) slot() = new WatchWorld;
        return *slot();
    }
    // The world lives for the whole program (its library and views outlive single tests), but its
    // peers end with the program's tests: a server left running would outlive the process.
    static void stopPeers() {
        if (!slot()) return;
        slot()->peer_.stop();
        slot()->wm_.stop();
    }

    bool ready = false;
    std::string failure;
    fs::path folder;
    int port = 0;
    int64_t programmeStart = 0;  // the airing programme with catch-up: 10 minutes ago for 20 minutes
    std::vector<ob::Channel> channels;
    std::unique_ptr<ob::plat::Defaults> defaults;
    std::unique_ptr<ob::Library> library;

    std::string url(const std::string& path) const { return peer_.url(path); }
    // The catch-up times the peer was asked for, in order.
    std::vector<int64_t> asked() const { return peer_.asked(); }

private:
    WatchWorld() { ready = start(); }
    static WatchWorld*& slot() {
        static WatchWorld* world = nullptr;
        return world;
    }

    bool fail(std::string why) {
        failure = std::move(why);
        return false;
    }

    bool start() {
        if (!display_.start()) return fail("Xvfb did not start");
        display_.drawHere();
        // The window manager puts windows in full screen on X11.
        wm_.start("openbox --sm-disable", (ob::test::scratch("openbox") / "log").string());
        for (int i = 0; i < 400; ++i) {
            std::string out;
            testsupport::run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", &out);
            if (out.find("window id") != std::string::npos) break;
            testsupport::run("sleep 0.05");
        }
        static int argc = 1;
        static char name[] = "watch_test";
        static char* argv[] = {name, nullptr};
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        new QApplication(argc, argv);
        mainQueue_ = std::make_unique<ob::plat::QtMainQueue>();
        if (!windowManagerReady()) return fail("openbox does not put windows in full screen");
        installWindowedOutputs();

        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (std::string failed = peer_.start(now - 600); !failed.empty()) return fail(failed);
        folder = peer_.folder;
        port = peer_.port;
        programmeStart = peer_.programmeStart;

        std::string m3u = "#EXTM3U\n";
        for (const char* colour : {"red", "green", "blue"}) {
            std::string title = colour;
            title[0] = char(std::toupper(title[0]));
            m3u += std::string("#EXTINF:-1 tvg-id=\"") + colour + "\" catchup=\"shift\" catchup-days=\"7\" group-title=\"g\"," +
                   title + "\n" + url(std::string("live/") + colour + ".ts") + "\n";
        }
        std::ofstream(folder / "list.m3u") << m3u;
        auto list = ob::Core::parsePlaylist(folder / "list.m3u", 0);
        if (!list) return fail("the core did not read the list");
        channels = list->channels;
        writeGuide(now);
        char* imported = ffi_epg_import(0, (folder / "guide.xml").c_str(), (folder / "guide.cache").c_str(), now, 7);
        const std::string answer = imported ? imported : "";
        ffi_free_string(imported);
        if (answer.find("\"programmes\"") == std::string::npos) return fail("the core did not read the guide: " + answer);

        fs::create_directories(folder / "support");
        fs::create_directories(folder / "cache");
        defaults = std::make_unique<ob::plat::Defaults>(folder / "defaults.json", nullptr);
        library = std::make_unique<ob::Library>(ob::Library::Config{defaults.get(), folder / "support", folder / "cache"});
        return true;
    }

    // openbox names itself before it serves requests: a probe window asks for full screen, again
    // every two seconds, until the manager has made it cover the screen.
    static bool windowManagerReady() {
        QWidget probe;
        probe.resize(100, 100);
        probe.show();
        if (!QTest::qWaitForWindowExposed(&probe, 30000)) return false;
        const QSize screen(1280, 720);
        for (int attempt = 0; attempt < 30; ++attempt) {
            probe.showNormal();
            probe.showFullScreen();
            if (QTest::qWaitFor([&] { return probe.isFullScreen() && probe.frameGeometry().size() == screen; }, 2000))
                return true;
        }
        return false;
    }

    static std::string xmltvTime(int64_t seconds) {
        const std::time_t t = std::time_t(seconds);
        std::tm utc{};
        gmtime_r(&t, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &utc);
        return text;
    }

    // Red's programmes: two-hour blocks from seven days back up to the airing one, which began
    // ten minutes ago, then two-hour blocks to two days ahead; descriptions with line breaks.
    void writeGuide(int64_t now) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n<channel id=\"red\"><display-name>Red</display-name></channel>\n";
        auto add = [&](int64_t start, int64_t stop, const std::string& title, const std::string& desc) {
            xml += "<programme start=\"" + xmltvTime(start) + "\" stop=\"" + xmltvTime(stop) + "\" channel=\"red\"><title>" +
                   title + "</title>" + (desc.empty() ? "" : "<desc>" + desc + "</desc>") + "</programme>\n";
        };
        int64_t start = programmeStart - 7 * 86400;
        for (int i = 0; start + 7200 <= programmeStart; ++i, start += 7200)
            add(start, start + 7200, "Earlier " + std::to_string(i), i % 2 ? "First line\nsecond line" : "");
        if (start < programmeStart) add(start, programmeStart, "Before", "");
        add(programmeStart, programmeStart + 1200, "Airing", "Now on\nthe air");
        for (start = programmeStart + 1200; start < now + 2 * 86400; start += 7200)
            add(start, start + 7200, "Later", "");
        xml += "</tv>\n";
        std::ofstream(folder / "guide.xml") << xml;
    }

    VirtualDisplay display_;
    testsupport::ChildProcess wm_;
    ColourStreams peer_;
    std::unique_ptr<ob::plat::QtMainQueue> mainQueue_;
};

// Ends the world's peers after the program's last test.
class WatchWorldPeers final : public ::testing::Environment {
public:
    void TearDown() override { WatchWorld::stopPeers(); }
};
inline ::testing::Environment* const watchWorldPeers = ::testing::AddGlobalTestEnvironment(new WatchWorldPeers);

// Waits on a condition while the event loop runs.
template <class Condition>
bool eventually(Condition condition, int timeoutMs = 15000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

}  // namespace obtest
