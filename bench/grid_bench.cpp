// The channel grid and the programme guide with a 100,000-channel list (2,000 groups, a guide
// for 2,000 channels) on a private X server: main-thread time of each scroll step to the end of
// its paint (previews off, and 60 cards with pictures), select(scope:) to the first painted
// cards, search as the user types and erases a 6-letter query, the guide scrolled diagonally
// cold and warm, and resident memory after each. Prints one line per measurement.
#include "OutputPeers.h"
#include "window_bench.h"
#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "library/Library.h"
#include "library/Profile.h"
#include "library/SourceSecrets.h"
#include "platform/exec/SerialQueue.h"
#include "platform/store/Defaults.h"
#include "platform/ui/QtMainQueue.h"
#include "views/GuideViewController.h"
#include "views/GuideViews.h"
#include "views/LibraryViewController.h"
#include "views/ViewSeams.h"
#include "XmltvTime.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QStaticText>
#include <QWindow>

#include <orbeline/ffi.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

using namespace ob;

namespace {

using windowbench::percentile;
using windowbench::rssKiB;
using windowbench::until;

void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-44s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu)  rss %ld MiB\n", what, percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), rssKiB() / 1024);
}

using ob::test::xmltvTime;

// Main-thread time of a change and the paint it causes.
template <class Change>
double timed(QWidget* painted, Change change) {
    QElapsedTimer timer;
    timer.start();
    change();
    painted->repaint();
    return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    obtest::VirtualDisplay display;
    if (!display.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    const auto root = std::filesystem::temp_directory_path() / ("grid_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "support" / "profiles");
    std::filesystem::create_directories(root / "cache");
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "xcache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    QApplication app(argc, argv);
    plat::QtMainQueue queue;
    I18n::install("zh-Hans", "");

    // 100,000 channels in 2,000 groups; the first 2,000 have a guide of hourly programmes.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t hour = now - now % 3600;
    std::string list = "#EXTM3U\n";
    list.reserve(100000 * 90);
    for (int i = 0; i < 100000; ++i)
        list += "#EXTINF:-1 tvg-id=\"c" + std::to_string(i) + "\" group-title=\"Group " + std::to_string(i % 2000) +
                "\",Channel " + std::to_string(i) + " HD\nhttp://127.0.0.1:9/" + std::to_string(i) + "\n";
    std::string guide = "<?xml version=\"1.0\"?>\n<tv>\n";
    for (int c = 0; c < 2000; ++c) {
        guide += "<channel id=\"c" + std::to_string(c) + "\"><display-name>c</display-name></channel>\n";
        for (int h = -36; h < 36; ++h)
            guide += "<programme channel=\"c" + std::to_string(c) + "\" start=\"" + xmltvTime(hour + h * 3600) +
                     "\" stop=\"" + xmltvTime(hour + (h + 1) * 3600) + "\"><title>Programme " + std::to_string(h + 40) +
                     " of channel " + std::to_string(c) + "</title></programme>\n";
    }
    guide += "</tv>\n";

    plat::SerialQueue flush{"orbeline.work", plat::Priority::utility};
    plat::Defaults defaults(root / "defaults.json", &flush);
    Profile profile;
    profile.id = Profile::newID();
    profile.name = "Bench";
    profile.kind = Profile::Kind::subscription;
    profile.address = "http://lists.test/bench";
    const std::string profiles = encodeProfiles({profile});
    defaults.set("profiles", plat::Bytes(profiles.begin(), profiles.end()));
    std::ofstream(root / "support" / "profiles" / (profile.id + ".m3u"), std::ios::binary) << list;
    MemorySecrets secrets;
    Prefs prefs(defaults);
    Library library(Library::Config{&defaults, root / "support", root / "cache", &secrets, {}, &prefs});
    bool loaded = false;
    library.loadActive([&] { loaded = true; });
    until([&] { return loaded && library.pendingParseJobs() == 0; });
    std::ofstream(root / "guide.xml") << guide;
    Core::decodeStats(ffi_epg_import(0, (root / "guide.xml").c_str(), (root / "guide.bin").c_str(), now, 3));
    (void)Core::loadEpg(0, {root / "guide.bin"});
    library.bumpEpgVersion();
    std::printf("loaded %zu channels, rss %ld MiB\n", library.playlist().channels.size(), rssKiB() / 1024);

    PreviewSeam::shared() = {};
    PrewarmSeam::shared() = {};
    QWidget window;
    window.resize(1280, 720);
    LibraryViewController grid(library);
    {
        QElapsedTimer timer;
        timer.start();
        grid.view()->setParent(&window);
        grid.view()->resize(1280, 720);
        window.show();
        until([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
        grid.view()->repaint();
        std::printf("%-44s %6.2f ms  rss %ld MiB\n", "first load to painted cards", double(timer.nsecsElapsed()) / 1e6,
                    rssKiB() / 1024);
    }
    QWidget* viewport = grid.collectionView()->viewport();
    QScrollBar* bar = grid.collectionView()->verticalScrollBar();
    {
        std::vector<double> ms;
        for (const Scope& scope : {Scope{Scope::Kind::group, "Group 7"}, Scope{Scope::Kind::all, ""},
                                   Scope{Scope::Kind::group, "Group 8"}, Scope{Scope::Kind::all, ""}})
            ms.push_back(timed(viewport, [&] { grid.select(scope); }));
        report("select(scope:) to first painted cards", ms);
    }
    const auto scrollRun = [&](const char* what) {
        std::vector<double> ms;
        for (int step = 0; step < 600; ++step)
            ms.push_back(timed(viewport, [&] { bar->setValue(bar->value() + 24); }));
        for (int step = 0; step < 600; ++step)
            ms.push_back(timed(viewport, [&] { bar->setValue(bar->value() - 24); }));
        report(what, ms);
    };
    scrollRun("grid scroll, previews off");

    // 60 cards with pictures: the channels share 600 pictures.
    std::vector<std::shared_ptr<QImage>> pictures;
    for (int i = 0; i < 600; ++i) {
        auto image = std::make_shared<QImage>(384, 216, QImage::Format_RGB32);
        image->fill(QColor::fromHsv(i % 360, 200, 200));
        pictures.push_back(image);
    }
    PreviewSeam::shared().picture = [&](const Channel& channel) -> std::optional<CardPicture> {
        auto picture = pictures[size_t(channel.id % 600)];
        return CardPicture{picture, [picture] { return *picture; }};
    };
    grid.search("x");
    grid.search("");
    scrollRun("grid scroll, 60 cards with pictures");
    PreviewSeam::shared().picture = nullptr;

    {
        std::vector<double> ms;
        const std::string query = "nnel 1";
        for (size_t n = 1; n <= query.size(); ++n) ms.push_back(timed(viewport, [&] { grid.search(query.substr(0, n)); }));
        for (size_t n = query.size(); n-- > 0;) ms.push_back(timed(viewport, [&] { grid.search(query.substr(0, n)); }));
        report("search keystroke to paint (type, erase)", ms);
        std::printf("  each keystroke:");
        for (double one : ms) std::printf(" %.1f", one);
        std::printf(" ms\n");
    }

    GuideViewController guideView(library);
    grid.view()->hide();
    guideView.view()->setParent(&window);
    guideView.view()->resize(1280, 720);
    guideView.view()->show();
    std::vector<Channel> rows(library.playlist().channels.begin(), library.playlist().channels.begin() + 2000);
    guideView.setChannels(rows);
    QScrollBar* across = guideView.scroll()->horizontalScrollBar();
    QScrollBar* down = guideView.scroll()->verticalScrollBar();
    for (const char* pass : {"guide diagonal scroll, cold", "guide diagonal scroll, warm"}) {
        across->setValue(0);
        down->setValue(0);
        QCoreApplication::processEvents();
        std::vector<double> ms;
        for (int step = 0; step < 600; ++step)
            ms.push_back(timed(guideView.grid(), [&] {
                across->setValue(across->value() + 24);
                down->setValue(down->value() + 24);
            }));
        report(pass, ms);
    }
    // What a cached typeset line costs: 20,000 guide titles typeset as the guide's cache keeps
    // them (plain text, aggressive caching, the title font), with their keys.
    {
        QFont font;
        font.setPixelSize(12);
        font.setWeight(QFont::Medium);
        const long before = rssKiB();
        std::vector<std::pair<QString, std::unique_ptr<QStaticText>>> lines;
        lines.reserve(20000);
        for (int i = 0; i < 20000; ++i) {
            const QString text = QStringLiteral("Programme %1 of channel %2").arg(i % 72).arg(i / 72);
            auto line = std::make_unique<QStaticText>(text);
            line->setTextFormat(Qt::PlainText);
            line->setPerformanceHint(QStaticText::AggressiveCaching);
            line->prepare(QTransform(), font);
            lines.emplace_back(QStringLiteral("t\u0001") + text, std::move(line));
        }
        const long after = rssKiB();
        std::printf("%-44s %+ld KiB resident for %zu lines, about %.2f KiB a line\n", "guide typeset lines (cache entries)",
                    after - before, lines.size(), double(after - before) / double(lines.size()));
    }
    std::filesystem::remove_all(root);
    return 0;
}
