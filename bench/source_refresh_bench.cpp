// Source refresh against a loopback nginx (etag on, if_modified_since exact: its defaults), with
// the library and source loader as the application runs them, the main queue pumped by hand:
//   lists: a 100 MB list refreshed when the server answers 304 (no body, no parse) and when the
//          body is the one on record (downloaded and hashed, nothing installed; against
//          `curl -o /dev/null` on the same file in the same round); a 60 MB list (the core
//          parses up to 64 MiB) refreshed when it changed (download to the published list),
//          with the main thread's longest stall;
//   guides: sixteen gzip guides of about 50 MB each in one pass: time to the guide version
//          bump and the peak memory of the process.
// Medians of interleaved rounds. Usage: source_refresh_bench [rounds] | lists ROUNDS | guides
// (the inputs are made once and kept; without a phase each phase runs in its own process, so
// each peak memory is its own).
#include "library/SourceLoader.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "platform/exec/SerialQueue.h"
#include "platform/exec/WorkerPool.h"
#include "platform/net/HttpClient.h"

#include "HttpPeers.h"
#include "PlatTestSupport.h"
#include "bench_timing.h"
#include "m3u_generator.h"
#include "xmltv_fixtures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace ob;

namespace {

namespace fs = std::filesystem;
using benchtiming::median;

constexpr size_t kListChannels = 320000;      // about 315 bytes a channel: 100 MB
constexpr size_t kChangingChannels = 190000;  // 60 MB, within the 64 MiB the core parses
constexpr int kGuides = 16;
constexpr size_t kGuideGzipBytes = 50u << 20;

fs::path workDir() { return fs::path(ORBELINE_BENCH_WORK_DIR) / "source_refresh"; }

double mib(uintmax_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Links a prepared input into nginx's folder under a name, replacing what was served there.
bool serve(const fs::path& input, const fs::path& www, const std::string& name) {
    std::error_code error;
    const fs::path next = www / (name + ".next");
    fs::remove(next, error);
    fs::create_hard_link(input, next, error);
    if (error) fs::copy_file(input, next, error);
    if (error) return false;
    fs::rename(next, www / name, error);
    return !error;
}

// A 100 MB list, two different 60 MB lists and one gzip guide of about 50 MB, made once.
bool prepare() {
    fs::create_directories(workDir());
    const std::pair<std::string, size_t> lists[] = {
        {"list-7.m3u", kListChannels}, {"changing-9.m3u", kChangingChannels}, {"changing-10.m3u", kChangingChannels}};
    uint32_t seed = 7;
    for (const auto& [name, channels] : lists) {
        const fs::path list = workDir() / name;
        if (!fs::exists(list)) std::ofstream(list, std::ios::binary) << benchlists::generate_m3u(channels, seed);
        ++seed;
    }
    const fs::path guide = workDir() / "guide.xml.gz";
    if (fs::exists(guide)) return true;
    // A week of programmes from today (the import keeps only the days ahead), sized so that the
    // compressed file is about 50 MB.
    xmltvfixtures::GuideShape shape;
    shape.days = 7;
    shape.first_day = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() / 86400 * 86400 - 86400;
    shape.channels = 200;
    const fs::path probe = workDir() / "probe.xml";
    std::ofstream(probe, std::ios::binary) << xmltvfixtures::generate_xmltv(shape);
    if (plattest::run("gzip -kf '" + probe.string() + "'") != 0) return false;
    const uintmax_t perChannel = fs::file_size(probe.string() + ".gz") / uintmax_t(shape.channels);
    fs::remove(probe);
    fs::remove(probe.string() + ".gz");
    shape.channels = int(kGuideGzipBytes / std::max<uintmax_t>(perChannel, 1));
    const fs::path xml = workDir() / "guide.xml";
    std::ofstream(xml, std::ios::binary) << xmltvfixtures::generate_xmltv(shape);
    return plattest::run("gzip -f '" + xml.string() + "'") == 0;
}

// The application's library and source loader on one subscription served by nginx.
struct App {
    fs::path root = workDir() / "app";
    plat::SerialQueue flush{"orbeline.flush", plat::Priority::utility};
    plat::SerialQueue net{"orbeline.net"};
    plat::HttpClient http{net};
    plat::FakeClock clock;
    plat::ManualMainQueue main{clock};
    std::unique_ptr<plat::Defaults> defaults;
    std::unique_ptr<Prefs> prefs;
    std::unique_ptr<Library> library;
    std::unique_ptr<SourceLoader> loader;
    std::string id;
    double longestStallMs = 0;

    explicit App(const std::string& address) {
        fs::remove_all(root);
        fs::create_directories(root / "support");
        fs::create_directories(root / "cache");
        defaults = std::make_unique<plat::Defaults>(root / "defaults.json", &flush);
        prefs = std::make_unique<Prefs>(*defaults);
        Profile p;
        p.id = Profile::newID();
        p.name = "big";
        p.address = address;
        id = p.id;
        const std::string json = encodeProfiles({p});
        defaults->set("profiles", plat::Bytes(json.begin(), json.end()));
        library = std::make_unique<Library>(
            Library::Config{defaults.get(), root / "support", root / "cache", nullptr, {}, prefs.get()});
        loader = std::make_unique<SourceLoader>(SourceLoader::Config{library.get(), &http, nullptr, &clock, nullptr});
        clock.setWall(std::chrono::system_clock::now());
    }
    ~App() {
        loader.reset();
        library.reset();
    }

    // Pumps the main queue until the flag is set; each pump is one main-thread stretch.
    bool pumpUntil(const bool& flag, double timeoutSeconds = 600) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (!flag) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const auto start = std::chrono::steady_clock::now();
            main.runPending();
            longestStallMs = std::max(
                longestStallMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!flag) main.waitForWork(0.01);
        }
        return true;
    }
    // Seconds one refresh took, or a negative number when it failed.
    double refresh(bool force) {
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        loader->refresh(id, force, [&] { done = true; });
        if (!pumpUntil(done)) return -1;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (library->profile(id)->error) {
            std::fprintf(stderr, "source_refresh_bench: %s\n", library->profile(id)->error->c_str());
            return -1;
        }
        return seconds;
    }
};

int runLists(int rounds) {
    const httppeers::Nginx* nginx = httppeers::nginx();
    if (!nginx) {
        std::fprintf(stderr, "source_refresh_bench: skipped, nginx cannot run here\n");
        return 0;
    }
    const fs::path big = workDir() / "list-7.m3u";
    const fs::path lists[] = {workDir() / "changing-9.m3u", workDir() / "changing-10.m3u"};
    if (!serve(big, nginx->www, "big.m3u") || !serve(lists[0], nginx->www, "list.m3u")) return 1;
    const std::string bigUrl = nginx->url("/big.m3u");
    std::vector<double> curl, same, notModified, changed, stalls;
    size_t published = 0;
    {
        // The core parses lists of up to 64 MiB, so the 100 MB list is never installed: its stamp
        // is put on record from one download, as a refresh of a list that fitted would have.
        App app(bigUrl);
        std::optional<Outcome<Download>> first;
        DownloadRequest request;
        request.address = bigUrl;
        app.loader->downloads().start(request, [&](Outcome<Download> got) { first = std::move(got); });
        while (!first) {
            app.main.runPending();
            if (!first) app.main.waitForWork(0.01);
        }
        if (first->error || !first->value->file) return 1;
        fs::remove(*first->value->file);
        app.library->saveStamp(first->value->stamp, "pl:" + app.id);
        fs::create_directories(app.library->listFile(app.id).parent_path());
        std::ofstream(app.library->listFile(app.id)) << "#EXTM3U\n#EXTINF:-1,A\nhttp://a.test/1\n";
        for (int round = 0; round < rounds; ++round) {
            bool ok = false;
            curl.push_back(benchtiming::seconds_of(
                [&] { return plattest::run("curl -s -o /dev/null '" + bigUrl + "'") == 0; }, ok));
            if (!ok) return 1;
            // Unconditional: the whole body comes, is hashed and matches the stamp.
            same.push_back(app.refresh(true));
            notModified.push_back(app.refresh(false));
            if (same.back() < 0 || notModified.back() < 0) return 1;
        }
    }
    {
        App app(nginx->url("/list.m3u"));
        bool loaded = false;
        app.library->loadActive([&] { loaded = true; });
        if (!app.pumpUntil(loaded) || app.refresh(false) < 0 || app.library->playlist().channels.empty()) return 1;
        int shown = 0;
        for (int round = 0; round < rounds; ++round) {
            shown = 1 - shown;
            if (!serve(lists[shown], nginx->www, "list.m3u")) return 1;
            app.longestStallMs = 0;
            changed.push_back(app.refresh(false));
            stalls.push_back(app.longestStallMs);
            if (changed.back() < 0) return 1;
        }
        published = app.library->playlist().channels.size();
    }
    const double bytes = double(fs::file_size(big));
    std::printf("source_refresh_bench lists: %d rounds\n", rounds);
    std::printf("  %.0f MB list, 304 answer:  %.1f ms (goal < 50 ms)\n", bytes / 1e6, median(notModified) * 1000);
    std::printf("  %.0f MB list, same body:   %.0f ms = %.0f MiB/s; curl -o /dev/null %.0f ms = %.0f MiB/s; %.0f %% of"
                " curl (goal >= 80 %%)\n",
                bytes / 1e6, median(same) * 1000, mib(uintmax_t(bytes)) / median(same), median(curl) * 1000,
                mib(uintmax_t(bytes)) / median(curl), 100.0 * median(curl) / median(same));
    std::printf("  %.0f MB list, changed body: %.0f ms download to published list (%zu channels)\n",
                double(fs::file_size(lists[0])) / 1e6, median(changed) * 1000, published);
    std::printf("  longest main-thread stall while changing: %.1f ms (goal < 100 ms)\n", median(stalls));
    return 0;
}

int runGuides() {
    const httppeers::Nginx* nginx = httppeers::nginx();
    if (!nginx) {
        std::fprintf(stderr, "source_refresh_bench: skipped, nginx cannot run here\n");
        return 0;
    }
    const fs::path guide = workDir() / "guide.xml.gz";
    std::string lines;
    for (int i = 0; i < kGuides; ++i) {
        const std::string name = "guide-" + std::to_string(i) + ".xml.gz";
        if (!serve(guide, nginx->www, name)) return 1;
        lines += (i ? "\n" : "") + nginx->url("/" + name);
    }
    App app(nginx->url("/none.m3u"));
    app.library->setEpgURL(lines);
    app.loader->setForeground(true);
    const double before = peakMiB();
    const int64_t version = app.library->epgVersion();
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    app.loader->refreshGuide(true, [&] { done = true; });
    if (!app.pumpUntil(done, 1800)) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (app.library->epgVersion() == version || app.loader->epgError()) {
        std::fprintf(stderr, "source_refresh_bench: the guide pass failed: %s\n",
                     app.loader->epgError().value_or("no version bump").c_str());
        return 1;
    }
    const auto& stats = app.loader->epgStats();
    std::printf("source_refresh_bench guides: %d gzip guides of %.0f MB (%.0f MB in all), one pass\n", kGuides,
                double(fs::file_size(guide)) / 1e6, kGuides * double(fs::file_size(guide)) / 1e6);
    std::printf("  to the guide version bump: %.1f s; %lld programmes in the last import\n", seconds,
                stats ? static_cast<long long>(stats->programmes) : 0LL);
    std::printf("  peak memory: %.0f MiB (%.0f MiB before the pass); longest main-thread stall %.1f ms\n", peakMiB(),
                before, app.longestStallMs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string phase = argc > 1 ? argv[1] : "";
    if (!prepare()) {
        std::fprintf(stderr, "source_refresh_bench: could not make the inputs\n");
        return 1;
    }
    if (phase == "lists") return runLists(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    if (phase == "guides") return runGuides();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    const int lists = std::system(("'" + std::string(self) + "' lists " + std::to_string(rounds)).c_str());
    const int guides = std::system(("'" + std::string(self) + "' guides").c_str());
    return lists == 0 && guides == 0 ? 0 : 1;
}
