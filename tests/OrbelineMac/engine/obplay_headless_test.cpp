// TSEngine end to end, headless: obplay plays ffmpeg-made streams served over HTTP through the
// capture sinks, and what reached them is checked against ffmpeg's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "peer_process.h"
#include "playback_reference.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Played {
    int exitCode = -1;
    std::vector<std::string> events;
    std::vector<testsupport::FrameLine> frames;
    std::vector<int16_t> pcm;
    std::vector<std::pair<int64_t, int64_t>> videoTiming, audioTiming;  // pts, clock time
};

// One server for the whole suite, serving the fixtures' folder.
class Served : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(testsupport::work_dir("obplay-served"));
        for (const fs::path& file : {testsupport::ts_h264_aac_10s(), testsupport::flv_h264_aac(),
                                     testsupport::ts_h264_ac3_51(), testsupport::ts_h264_mp2()}) {
            ASSERT_FALSE(file.empty());
            fs::copy_file(file, *folder_ / file.filename(), fs::copy_options::overwrite_existing);
        }
        testsupport::run("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -c:v mpeg2video -t 2 -f mpegts '" +
                         (*folder_ / "mpeg2.ts").string() + "'");
        port_ = testsupport::free_tcp_port();
        server_ = new testsupport::ChildProcess();
        server_->start("python3 '" + std::string(ORBELINE_SOURCE_DIR) + "/tests/OrbelineMac/engine/stream_server.py' " +
                           std::to_string(port_) + " '" + folder_->string() + "'",
                       (*folder_ / "server.log").string());
        ASSERT_TRUE(testsupport::wait_for_port(port_, 10000));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }

    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

    static Played play(const std::string& address, const std::string& extra = "") {
        static int run = 0;
        const fs::path dir = testsupport::work_dir("obplay-run-" + std::to_string(++run));
        Played played;
        std::string out;
        played.exitCode = testsupport::run("timeout 120 '" + std::string(OBPLAY_PATH) + "' --headless --frames '" +
                                               (dir / "frames").string() + "' --pcm '" + (dir / "pcm").string() +
                                               "' --timing '" + (dir / "timing").string() + "' " + extra + " '" +
                                               address + "' 2>/dev/null",
                                           &out);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) played.events.push_back(line);
        std::ifstream frames(dir / "frames");
        for (testsupport::FrameLine frame; frames >> frame.pts >> frame.md5;) played.frames.push_back(frame);
        played.pcm = testsupport::as_samples(testsupport::read_file(dir / "pcm"));
        std::ifstream timing(dir / "timing");
        std::string kind;
        for (int64_t pts, clock; timing >> kind >> pts >> clock;)
            (kind == "v" ? played.videoTiming : played.audioTiming).emplace_back(pts, clock);
        return played;
    }

    static inline fs::path* folder_ = nullptr;
    static inline testsupport::ChildProcess* server_ = nullptr;
    static inline uint16_t port_ = 0;
};

size_t indexOf(const std::vector<std::string>& events, const std::string& event) {
    return size_t(std::find(events.begin(), events.end(), event) - events.begin());
}

// Every presented picture is ffmpeg's picture of that time, in order. A loaded machine may
// present a picture too late to show, which the renderer counts as dropped; nearly all show.
void expectPicturesOf(const Played& played, const std::vector<testsupport::FrameLine>& reference, int64_t ptsTolerance) {
    ASSERT_FALSE(played.frames.empty());
    size_t at = 0;
    for (const auto& frame : played.frames) {
        while (at < reference.size() && reference[at].pts + ptsTolerance < frame.pts) ++at;
        ASSERT_LT(at, reference.size()) << "picture at " << frame.pts << " is not in the reference";
        EXPECT_LE(std::llabs(reference[at].pts - frame.pts), ptsTolerance);
        EXPECT_EQ(reference[at].md5, frame.md5) << "picture at " << frame.pts;
        ++at;
    }
    EXPECT_GE(played.frames.size() * 100, reference.size() * 95);
}

// The PCM is ffmpeg's PCM from the clock's start on, byte for byte, to the end.
void expectPcmOf(const Played& played, const std::vector<int16_t>& reference, int channels) {
    ASSERT_GT(played.pcm.size(), reference.size() / 2);
    const int64_t at = testsupport::pcm_offset(reference, played.pcm, channels, 0);
    ASSERT_GE(at, 0) << "the PCM is not a stretch of ffmpeg's";
    EXPECT_EQ(size_t(at) + played.pcm.size(), reference.size());
}

}  // namespace

TEST_F(Served, TransportStreamFilePlaysLikeFfmpegDecodesIt) {
    const fs::path file = *folder_ / "play_h264_aac.ts";
    const Played played = play(url("play_h264_aac.ts"));
    EXPECT_EQ(played.exitCode, 0);
    EXPECT_LT(indexOf(played.events, "firstFrame"), indexOf(played.events, "playing"));
    ASSERT_NE(indexOf(played.events, "playing"), played.events.size());
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(file), 0);
    expectPcmOf(played, testsupport::as_samples(testsupport::ffmpeg_pcm(file)), 2);

    // Pictures are shown within a frame interval of their time, audio within 40 ms of the clock.
    size_t onTime = 0;
    for (size_t i = 1; i < played.videoTiming.size(); ++i)
        onTime += std::llabs(played.videoTiming[i].second - played.videoTiming[i].first) <= 3600;
    EXPECT_GE(onTime * 100, (played.videoTiming.size() - 1) * 95);
    for (const auto& [pts, clock] : played.audioTiming) EXPECT_LE(std::llabs(clock - pts), 3600) << pts;
}

TEST_F(Served, FlvFilePlays) {
    const fs::path file = *folder_ / "play_h264_aac.flv";
    const Played played = play(url("play_h264_aac.flv"));
    EXPECT_EQ(played.exitCode, 0);
    // FLV times are milliseconds.
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(file), 90);
    expectPcmOf(played, testsupport::as_samples(testsupport::ffmpeg_pcm(file)), 2);
}

TEST_F(Served, SurroundAc3PlaysAllSixChannels) {
    const fs::path file = *folder_ / "play_h264_ac3.ts";
    const Played played = play(url("play_h264_ac3.ts"));
    EXPECT_EQ(played.exitCode, 0);
    expectPcmOf(played, testsupport::as_samples(testsupport::ffmpeg_pcm(file)), 6);
}

TEST_F(Served, Mp2GoesThroughTheCoreDecoder) {
    const Played played = play(url("play_h264_mp2.ts"));
    EXPECT_EQ(played.exitCode, 0);
    // The core's decoder is not ffmpeg's: the sound is the same within rounding.
    const auto reference = testsupport::as_samples(testsupport::ffmpeg_pcm(*folder_ / "play_h264_mp2.ts"));
    ASSERT_GT(played.pcm.size(), reference.size() / 2);
    const size_t offset = reference.size() - played.pcm.size();
    size_t close = 0;
    for (size_t i = 0; i < played.pcm.size(); ++i) close += std::abs(played.pcm[i] - reference[offset + i]) <= 2;
    EXPECT_GE(close * 100, played.pcm.size() * 99);
}

struct BadCase {
    const char* path;
    const char* event;
    int exitCode;
};

class BadInput : public Served, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, EndsWithItsEventAndMessage) {
    const std::string address = std::string(GetParam().path).starts_with("http") ? GetParam().path : url(GetParam().path);
    const Played played = play(address);
    EXPECT_EQ(played.exitCode, GetParam().exitCode);
    EXPECT_NE(indexOf(played.events, GetParam().event), played.events.size()) << testing::PrintToString(played.events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(BadCase{"page.html", "failed 地址返回网页而非视频流", 1},
                    BadCase{"status/404", "failed 服务器返回 404", 1},
                    BadCase{"status/500", "disconnected 服务器返回 500", 1},
                    BadCase{"mpeg2.ts", "failed 视频为 MPEG-2 编码，无法硬解", 1},
                    BadCase{"loop", "disconnected 重定向次数过多", 1},
                    BadCase{"reset/play_h264_aac.ts", "disconnected 连接被服务器断开", 1},
                    BadCase{"http://127.0.0.1:1/a b.ts", "failed 频道地址无效", 1}));
