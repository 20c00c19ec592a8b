// Logos from a local peer: shared jobs, the disk folder with miss markers, refreshes and the
// trim, the waiting and running limits, and images the decoder must refuse.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QBuffer>
#include <QImage>
#include <QUrl>

#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "PreviewPeer.h"
#include "previews/ImageCache.h"
#include "previews/LogoStore.h"
#include "test_support.h"

namespace ob {
namespace {

namespace fs = std::filesystem;

std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

QImage solid(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
}

// A JPEG whose EXIF orientation says "turn 90° clockwise".
std::string rotatedJpeg(int width, int height) {
    std::string jpeg = encoded(solid(width, height), "JPEG");
    const std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                             std::string("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12) + std::string("\0\0\0\0", 4);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const size_t length = payload.size() + 2;
    const std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

class ImageCacheTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer().running());
        // Each test gets a fresh scratch folder from the process-wide counter, so files and miss
        // markers from an earlier test cannot answer this one's fetches.
        dir = test::scratch("logos-" + std::to_string(++run));
        cache = ImageCache::make(dir);
    }

    // The cache's queue finishes the answer it may be posting before the main queue goes.
    void TearDown() override {
        if (cache) (void)cache->runningCount();
    }

    static test::PreviewPeer& peer() { return test::PreviewPeer::shared(); }

    std::string serveText(const std::string& name, const std::string& bytes) {
        test::writeFile(peer().www() / name, bytes);
        return peer().url("/files/" + name);
    }

    // Runs the main queue until n answers came; a guard against a hang, not a pace.
    void waitFor(const std::vector<ImageCache::Outcome>& outcomes, size_t n) {
        // This loop is capped at 3000 rounds of at most 0.01 s each, about 30 s, before the
        // assertion below fails. The wait is skipped once n answers have arrived, so a finished
        // wait returns at once.
        for (int i = 0; i < 3000 && outcomes.size() < n; ++i) {
            main.runPending();
            if (outcomes.size() < n) main.waitForWork(0.01);
        }
        ASSERT_GE(outcomes.size(), n);
    }

    ImageCache::Outcome fetchOne(const std::string& url, int pixels) {
        std::vector<ImageCache::Outcome> outcomes;
        cache->fetch(url, pixels, [&](ImageCache::Outcome outcome) { outcomes.push_back(outcome); });
        waitFor(outcomes, 1);
        // The ASSERT in waitFor only leaves waitFor, so this line still runs after a timeout and
        // then returns a default Outcome.
        return outcomes.empty() ? ImageCache::Outcome{} : outcomes.front();
    }

    // This is how many requests the peer has recorded for the path.
    int seen(const std::string& path) { return peer().seen(path)["count"].get<int>(); }

    // This count is shared by every test in the process and only goes up, so scratch folder names
    // never repeat.
    static inline int run = 0;
    plat::FakeClock clock;
    // The main queue takes the fake clock, so the clock must be declared and built first.
    plat::ManualMainQueue main{clock};
    fs::path dir;
    std::shared_ptr<ImageCache> cache;
};

TEST_F(ImageCacheTest, OneJobServesEveryRequestForAKeyAndTheFileServesEverySize) {
    // The 0.3 s delay keeps the first job busy, so the second fetch of the same key can join it.
    const std::string url = serveText("logo-a.png", encoded(solid(200, 100), "PNG")) + "?delay=0.3";
    std::vector<ImageCache::Outcome> outcomes;
    // Both requests are made before the main queue runs, so neither answer can arrive in between.
    for (int i = 0; i < 2; ++i)
        cache->fetch(url, 96, [&](ImageCache::Outcome outcome) { outcomes.push_back(outcome); });
    waitFor(outcomes, 2);
    for (const auto& outcome : outcomes) {
        ASSERT_EQ(outcome.kind, ImageCache::Outcome::Kind::image);
        // The 200x100 image is fitted into 96 with its shape kept, so it comes back as 96x48.
        EXPECT_EQ(outcome.image.size(), QSize(96, 48));
    }
    // The peer saw one request, so the two fetches shared one job.
    EXPECT_EQ(seen("/files/logo-a.png"), 1);
    EXPECT_TRUE(cache->memory.object(ImageCache::key(96, url)));
    const auto seenBefore = peer().seen("/files/logo-a.png");
    // A first download carries no If-None-Match header.
    EXPECT_FALSE(seenBefore["headers"].contains("If-None-Match"));

    // Another size: a job of its own, served from the disk file as first decoded at 96.
    const auto larger = fetchOne(url, 300);
    ASSERT_EQ(larger.kind, ImageCache::Outcome::Kind::image);
    EXPECT_EQ(larger.image.size(), QSize(96, 48));
    EXPECT_EQ(seen("/files/logo-a.png"), 1);
    EXPECT_TRUE(fs::exists(dir / logoFileName(url)));
    // The disk file name is always 24 characters, whatever the length of the URL.
    EXPECT_EQ(logoFileName(url).size(), 24u);
    EXPECT_GT(cache->diskUsage(), 0);
    // clear empties both the disk folder and the memory cache, as the two checks below show.
    cache->clear();
    EXPECT_EQ(cache->diskUsage(), 0);
    EXPECT_FALSE(cache->memory.object(ImageCache::key(96, url)));
}

TEST_F(ImageCacheTest, MissMarkersStopRequestsForAWeek) {
    const std::string missing = peer().url("/status/404");
    EXPECT_EQ(fetchOne(missing, 64).kind, ImageCache::Outcome::Kind::failed);
    // The marker is the logo's file name plus ".miss" and holds no bytes.
    const fs::path marker = (dir / logoFileName(missing)).string() + ".miss";
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    const int asked = seen("/status/404");
    // A different size (65) still makes no new request, because the marker is per URL and not per
    // size.
    EXPECT_EQ(fetchOne(missing, 65).kind, ImageCache::Outcome::Kind::failed);
    EXPECT_EQ(seen("/status/404"), asked);
    // An eight-day-old marker no longer counts.
    fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // The stale marker lets a request through, and the peer's 404 makes it fail again.
    EXPECT_EQ(fetchOne(missing, 66).kind, ImageCache::Outcome::Kind::failed);
    EXPECT_EQ(seen("/status/404"), asked + 1);

    // Only a 404 leaves a marker, while 403 and 500 fail without one and will be asked again.
    for (const char* status : {"/status/403", "/status/500"}) {
        EXPECT_EQ(fetchOne(peer().url(status), 64).kind, ImageCache::Outcome::Kind::failed);
        EXPECT_FALSE(fs::exists((dir / logoFileName(peer().url(status))).string() + ".miss")) << status;
    }
}

TEST_F(ImageCacheTest, ImagesTheDecoderRefusesOrTurns) {
    const auto turned = fetchOne(serveText("logo-turned.jpg", rotatedJpeg(40, 20)), 96);
    ASSERT_EQ(turned.kind, ImageCache::Outcome::Kind::image);
    // The 40x20 source comes back as 20x40, so the cache applies the orientation tag.
    EXPECT_EQ(turned.image.size(), QSize(20, 40));

    const std::string jpeg = encoded(solid(300, 300), "JPEG");
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>";
    std::string huge;
    // This builds a PNG whose header claims 30000x30000 while its data is small, so any refusal
    // must come from the claimed size.
    ASSERT_EQ(testsupport::run("python3 -c \"import struct,zlib,sys;"
                               "c=lambda t,d:struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d));"
                               "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',30000,30000,8,2,0,0,0))"
                               "+c(b'IDAT',zlib.compress(b'\\0'*3000000))+c(b'IEND',b''))\"",
                               &huge),
              0);
    struct Case {
        const char* what;
        std::string url;
    } cases[] = {
        {"svg", serveText("logo.svg", svg)},
        {"truncated jpeg", serveText("logo-cut.jpg", jpeg.substr(0, jpeg.size() / 3))},
        {"30000x30000 claimed", serveText("logo-huge.png", huge)},
        // Percent-encoded: a raw space of the build tree's path would make it no address at all.
        {"local file", QUrl::fromLocalFile(QString::fromStdString((peer().www() / "logo-a.png").string()))
                           .toString(QUrl::FullyEncoded)
                           .toStdString()},
        {"not an address", "no address"},
    };
    // Every case must end as failed, and the case name is printed when one does not.
    for (const Case& c : cases) EXPECT_EQ(fetchOne(c.url, 96).kind, ImageCache::Outcome::Kind::failed) << c.what;
}

TEST_F(ImageCacheTest, AMonthOldFileIsShownThenFetchedAgain) {
    const std::string url = serveText("logo-old.png", encoded(solid(50, 50), "PNG"));
    ASSERT_EQ(fetchOne(url, 48).kind, ImageCache::Outcome::Kind::image);
    ASSERT_EQ(seen("/files/logo-old.png"), 1);
    const fs::path file = dir / logoFileName(url);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
    // Emptying memory makes the next fetch read the month-old disk file.
    cache->memory.removeAll();
    // The old file is still shown at once as an image.
    ASSERT_EQ(fetchOne(url, 48).kind, ImageCache::Outcome::Kind::image);
    // The refetch is not part of the answer, so the test polls the peer's count with real sleeps,
    // up to about 6 s.
    for (int i = 0; i < 3000 && seen("/files/logo-old.png") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(seen("/files/logo-old.png"), 2);
    const auto headers = peer().seen("/files/logo-old.png")["headers"];
    // The refresh is a plain download with no validators.
    EXPECT_FALSE(headers.contains("If-None-Match"));
    EXPECT_FALSE(headers.contains("If-Modified-Since"));
}

TEST_F(ImageCacheTest, WaitingAndRunningLimits) {
    const std::string png = encoded(solid(10, 10), "PNG");
    serveText("logo-slow.png", png);
    std::vector<ImageCache::Outcome> running;
    std::vector<ImageCache::Token> runningTokens;
    // These three slow fetches fill every running slot, so all 65 fetches below can only wait.
    for (int i = 0; i < 3; ++i)
        // Slow enough that no running job ends while the counts below are read, even under ThreadSanitizer.
        runningTokens.push_back(cache->fetch(peer().url("/files/logo-slow.png?delay=5&n=" + std::to_string(i)), 16,
                                             [&](ImageCache::Outcome outcome) { running.push_back(outcome); }));
    std::vector<std::pair<int, ImageCache::Outcome::Kind>> waiting;
    std::vector<ImageCache::Token> tokens;
    for (int i = 0; i < 65; ++i)
        tokens.push_back(cache->fetch(peer().url("/status/404?w=" + std::to_string(i)), 16,
                                      [&, i](ImageCache::Outcome outcome) { waiting.push_back({i, outcome.kind}); }));
    EXPECT_EQ(cache->runningCount(), 3);
    // 65 fetches leave 64 waiting, because the newest pushed out the oldest.
    EXPECT_EQ(cache->waitingCount(), 64u);
    // The pushed-out job's dropped answer is posted to the main queue, so it shows up only after
    // this run.
    main.runPending();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0], std::make_pair(0, ImageCache::Outcome::Kind::dropped));
    // Cancelling the only request of a waiting job removes it; of a running one, drops it.
    tokens[1].cancel();
    // Read before the running job is dropped: its freed slot may start a waiting job at once.
    EXPECT_EQ(cache->waitingCount(), 63u);
    // This running job has one request, so cancelling it drops it and its callback gets dropped.
    runningTokens[0].cancel();
    std::vector<ImageCache::Outcome> none;
    // This waits for all three running answers, which takes about the 5 s delay.
    waitFor(running, 3);
    EXPECT_EQ(running[0].kind, ImageCache::Outcome::Kind::dropped);
    EXPECT_EQ(running[1].kind, ImageCache::Outcome::Kind::image);
    waitFor(none, 0);
    // The limit is 6000 rounds of 0.01 s, about 60 s, for the waiting 404 jobs to drain three at a
    // time.
    for (int i = 0; i < 6000 && waiting.size() < 65; ++i) {
        main.runPending();
        main.waitForWork(0.01);
    }
    ASSERT_EQ(waiting.size(), 65u);
    EXPECT_EQ(waiting[1], std::make_pair(1, ImageCache::Outcome::Kind::dropped));
    // The newest waiting job started first.
    EXPECT_EQ(waiting[2].first, 64);
}

TEST(LogoFolder, TrimKeepsTheFolderWithinItsSize) {
    const fs::path dir = test::scratch("logo-trim");
    // resize_file gives each file its size without writing data, and the write time is set to
    // daysOld days ago.
    auto make = [&](const std::string& name, int64_t size, int daysOld) {
        const fs::path file = dir / name;
        test::writeFile(file, "");
        fs::resize_file(file, uintmax_t(size));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * daysOld));
    };
    const int64_t mib = 1 << 20;
    // The files are 5 MiB each and aged 20 down to 12 days, so a lower index means an older file.
    for (int i = 0; i < 9; ++i) make("logo" + std::to_string(i), 5 * mib, 20 - i);  // 45 MiB
    // An 8-day marker is past the week and goes, while a 1-day one stays.
    make("stale.miss", 0, 8);
    make("fresh.miss", 0, 1);
    trimLogoFolder(dir);
    EXPECT_FALSE(fs::exists(dir / "stale.miss"));
    EXPECT_TRUE(fs::exists(dir / "fresh.miss"));
    EXPECT_TRUE(fs::exists(dir / "logo0"));  // 45 MiB is left alone
    for (int i = 9; i < 12; ++i) make("logo" + std::to_string(i), 5 * mib, 5);  // 60 MiB
    // At 60 MiB the trim deletes oldest first until at most 40 MiB is left.
    trimLogoFolder(dir);
    int64_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir)) total += int64_t(entry.file_size());
    EXPECT_LE(total, 40 * mib);
    EXPECT_FALSE(fs::exists(dir / "logo0"));  // the oldest went first
    EXPECT_TRUE(fs::exists(dir / "logo11"));
}

}  // namespace
}  // namespace ob
