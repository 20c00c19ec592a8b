// Real widgets on a private X server, driven by QTest, over the real core and Library. The
// program's environment starts Xvfb once (it picks its own display), sets TZ=Europe/Berlin and
// creates the QApplication with the Qt main queue; each test makes a Library on its own folder,
// writes its lists and guides there and loads them through the core.
#pragma once

#include "AppTestSupport.h"
#include "OutputPeers.h"
#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "library/Library.h"
#include "platform/exec/Clock.h"
#include "platform/ui/QtMainQueue.h"
#include "views/ViewSeams.h"
#include "XmltvTime.h"
#include "StoredSource.h"
#include "EventLoopWait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>
#include <orbeline/ffi.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

namespace ob::viewtest {

// Wall time that starts at a chosen present and runs on in real time.
class ShiftedClock final : public plat::Clock {
public:
    explicit ShiftedClock(TimePoint present) : present_(present), start_(std::chrono::steady_clock::now()) {}
    double uptime() const override { return plat::systemClock().uptime(); }
    uint64_t momentNs() const override { return plat::systemClock().momentNs(); }
    TimePoint wall() const override {
        return present_ + std::chrono::duration_cast<TimePoint::duration>(std::chrono::steady_clock::now() - start_);
    }

private:
    TimePoint present_;
    std::chrono::steady_clock::time_point start_;
};

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        ASSERT_TRUE(display_.start()) << "Xvfb did not start";
        display_.drawHere();
        // No session bus: Qt's accessibility bridge would otherwise hold a libdbus connection
        // past the end of the program.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        static int argc = 1;
        static char name[] = "views_test";
        static char* argv[] = {name, nullptr};
        // A player's video view moves from one test's window to the next.
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app_ = std::make_unique<QApplication>(argc, argv);
        queue_ = std::make_unique<plat::QtMainQueue>();
        I18n::install("zh-Hans", "");
    }
    void TearDown() override {
        queue_.reset();
        app_.reset();
        display_.stop();
    }

private:
    obtest::VirtualDisplay display_;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<plat::QtMainQueue> queue_;
};

// Registered once per test program; gtest runs it before the first test (not when listing).
inline ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Runs the event loop until the condition holds or the time is up.
template <class Condition>
bool until(Condition condition, int timeoutMs = 10000) {
    return test::processEventsUntil(condition, timeoutMs);
}

using test::xmltvTime;

struct GuideEntry {
    std::string channel;  // tvg-id
    int64_t start;
    int64_t stop;
    std::string title;
};

inline std::string xmltv(const std::vector<GuideEntry>& entries) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    std::vector<std::string> ids;
    for (const auto& e : entries)
        if (std::find(ids.begin(), ids.end(), e.channel) == ids.end()) ids.push_back(e.channel);
    for (const auto& id : ids) text += "<channel id=\"" + id + "\"><display-name>" + id + "</display-name></channel>\n";
    for (const auto& e : entries)
        text += "<programme channel=\"" + e.channel + "\" start=\"" + xmltvTime(e.start) + "\" stop=\"" +
                xmltvTime(e.stop) + "\"><title>" + e.title + "</title></programme>\n";
    return text + "</tv>\n";
}

// Seams that record what the views asked of the prewarm and the preview store.
struct SeamRecorder {
    std::vector<std::string> prewarm;  // "start:<name>", "release", "cancel"
    std::vector<std::pair<bool, int64_t>> pauses;
    std::vector<std::vector<std::string>> shown;
    int hides = 0;
    int ticks = 0;

    void install() {
        uninstall();
        PrewarmSeam& prewarmSeam = PrewarmSeam::shared();
        prewarmSeam.start = [this](const Channel& c) { prewarm.push_back("start:" + c.name); };
        prewarmSeam.releaseSoon = [this] { prewarm.push_back("release"); };
        prewarmSeam.cancel = [this] { prewarm.push_back("cancel"); };
        PreviewSeam& previews = PreviewSeam::shared();
        previews.setPaused = [this](bool paused, int64_t ms) { pauses.emplace_back(paused, ms); };
        previews.tick = [this] { ++ticks; };
        previews.show = [this](const std::vector<Channel>& list, const void*) {
            std::vector<std::string> names;
            for (const auto& c : list) names.push_back(c.name);
            shown.push_back(names);
        };
        previews.hide = [this](const void*) { ++hides; };
    }
    static void uninstall() {
        PrewarmSeam::shared() = {};
        PreviewSeam::shared() = {};
    }
};

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = test::scratch(std::string("views_") + info->test_suite_name() + "_" + info->name());
        std::filesystem::create_directories(root / "support");
        std::filesystem::create_directories(root / "cache");
        defaults = std::make_unique<plat::Defaults>(root / "defaults.json", &flushQueue);
        seams.install();
    }
    void TearDown() override {
        window.reset();
        if (library) until([&] { return library->pendingParseJobs() == 0; });
        library.reset();
        // The core's guide store outlives the test: the next one starts without a guide.
        clearGuide();
        SeamRecorder::uninstall();
        plat::installWallClock(nullptr);
    }

    // A stored source with its list file in place (not yet loaded).
    Profile storeSource(const std::string& name, const std::optional<std::string>& text,
                        Profile::Kind kind = Profile::Kind::subscription) {
        return test::storeSource(*defaults, stored, root, name, text, kind);
    }

    Library& make() {
        prefs = std::make_unique<Prefs>(*defaults);
        library = std::make_unique<Library>(
            Library::Config{defaults.get(), root / "support", root / "cache", &secrets, {}, prefs.get()});
        return *library;
    }

    void loadActive() {
        bool done = false;
        library->loadActive([&] { done = true; });
        ASSERT_TRUE(until([&] { return done && library->pendingParseJobs() == 0; }));
    }

    // Imports a guide into the core for list slot 0 and tells the library.
    void loadGuide(const std::string& text, int64_t now) {
        const auto xml = root / "guide.xml";
        const auto cache = root / "guide.bin";
        test::writeFile(xml, text);
        char* imported = ffi_epg_import(0, xml.c_str(), cache.c_str(), now, 3);
        ASSERT_TRUE(Core::decodeStats(imported).ok());
        ASSERT_TRUE(Core::loadEpg(0, {cache}).ok());
        library->bumpEpgVersion();
    }

    void clearGuide() {
        const auto xml = root / "empty-guide.xml";
        const auto cache = root / "empty-guide.bin";
        // A guide of no channel of the lists (the core keeps its last guide otherwise).
        const int64_t now = unixSeconds(std::chrono::system_clock::now());
        test::writeFile(xml, xmltv({{"nobody", now, now + 60, "-"}}));
        (void)Core::decodeStats(ffi_epg_import(0, xml.c_str(), cache.c_str(), now, 3));
        (void)Core::loadEpg(0, {cache});
    }

    // A plain top-level window holding a view, shown and exposed.
    QWidget& host(QWidget* view, QSize size = {900, 600}) {
        window = std::make_unique<QWidget>();
        window->resize(size);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }

    std::filesystem::path root;
    plat::SerialQueue flushQueue{"orbeline.work", plat::Priority::utility};
    std::unique_ptr<plat::Defaults> defaults;
    MemorySecrets secrets;
    std::unique_ptr<Prefs> prefs;
    std::unique_ptr<Library> library;
    std::vector<Profile> stored;
    std::unique_ptr<QWidget> window;
    SeamRecorder seams;
};

}  // namespace ob::viewtest
