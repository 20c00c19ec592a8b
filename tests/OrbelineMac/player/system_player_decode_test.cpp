// The system-player engine's decode check: H.264 and HEVC items have their format probed from the
// parameter sets of their codec data (avcC, hvcC) or, where the caps carry none, of the stream's
// first access units; the probe's answer decides the information and whether the item plays.
// This program has H.264 decoded by a decoder that takes only Annex B (OpenH264), so a transport
// stream reaches it without codec data; the probe is a stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "AppTestSupport.h"
#include "EventLoopWait.h"
#include "PlayerTestEngine.h"
#include "ffmpeg_fixtures.h"
#include "peer_process.h"
#include "stream_server.h"
#include "engine/VideoDecode.h"
#include "platform/media/SystemPlayer.h"
#include "platform/ui/QtMainQueue.h"
#include "player/AVPlayerEngine.h"
#include "test_support.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;
using Kind = EngineEvent::Kind;

struct Probed {
    plat::VideoCodec codec;
    std::vector<uint8_t> nalTypes;  // of the format's parameter sets, in order
};

class SystemPlayerDecode : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before GStreamer loads: the Annex B-only decoder takes H.264 first.
        setenv("GST_PLUGIN_FEATURE_RANK", "openh264dec:MAX", 1);
        application();
        plat::SystemPlayer::setAudioSinkName("fakesink");
        folder_ = new fs::path(scratch("system-player-decode"));
        auto made = [](const std::string& name, const std::string& args) {
            fs::path file = ffmpegfixtures::make(name, args);
            ASSERT_FALSE(file.empty()) << name;
            fs::copy_file(file, *folder_ / name, fs::copy_options::overwrite_existing);
        };
        const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -pix_fmt yuv420p -g 25 ";
        made("decode_h264.ts", picture + "-c:v libx264 -profile:v baseline -f mpegts");
        made("decode_h264.mp4", picture + "-c:v libx264 -profile:v baseline -f mp4");
        made("decode_hevc.ts", picture + "-c:v libx265 -x265-params log-level=error -f mpegts");
        made("decode_hevc.mp4", picture + "-c:v libx265 -x265-params log-level=error -tag:v hvc1 -f mp4");
        server_ = new testsupport::ChildProcess();
        port_ = testsupport::start_stream_server(*server_, *folder_, *folder_ / "server.log");
        ASSERT_NE(port_, 0) << "the stream server did not start";
    }
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }
    void SetUp() override {
        mainQueue();
        VideoDecode::clearCacheForTesting();
    }
    void TearDown() override {
        for (auto& engine : engines_) engine->stop();
        engines_.clear();
        QCoreApplication::processEvents();
        VideoDecode::setProbeForTesting(nullptr);
        VideoDecode::clearCacheForTesting();
    }

    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    static plat::QtMainQueue& mainQueue() {
        static plat::QtMainQueue& queue = *new plat::QtMainQueue();
        return queue;
    }

    // Plays the item until its track facts are read (or it failed), with the probe answering
    // `answer` and noting each format it is asked about.
    std::shared_ptr<AVPlayerEngine> play(const std::string& path, plat::HardwareProbe answer) {
        VideoDecode::setProbeForTesting([this, answer](const plat::VideoFormat& format) {
            Probed probed{format.codec, {}};
            for (const auto& set : format.parameterSets)
                probed.nalTypes.push_back(format.codec == plat::VideoCodec::h264 ? set[0] & 0x1f : (set[0] >> 1) & 0x3f);
            probes_.push_back(probed);
            return answer;
        });
        auto engine = AVPlayerEngine::make(channelAt(url(path)), false, 0);
        engine->setOnEvent([this](const EngineEvent& event) { events_.push_back(event); });
        engines_.push_back(engine);
        engine->play();
        EXPECT_TRUE(processEventsUntil(
            [&] { return engine->playbackInfo().videoCodec.has_value() || saw(Kind::failed); }, 20000));
        return engine;
    }

    bool saw(Kind kind) const {
        return std::any_of(events_.begin(), events_.end(), [&](const EngineEvent& e) { return e.kind == kind; });
    }
    std::string failure() const {
        for (const auto& event : events_)
            if (event.kind == Kind::failed) return event.text;
        return "";
    }

    static inline fs::path* folder_ = nullptr;
    static inline testsupport::ChildProcess* server_ = nullptr;
    static inline uint16_t port_ = 0;
    std::vector<std::shared_ptr<AVPlayerEngine>> engines_;
    std::vector<EngineEvent> events_;
    std::vector<Probed> probes_;
};

// Every item is probed with the sets of its codec: H.264 SPS and PPS (7, 8), HEVC VPS, SPS and
// PPS (32, 33, 34), whether they came with the caps or in the stream.
TEST_F(SystemPlayerDecode, EveryH264AndHevcItemIsProbedWithItsParameterSets) {
    struct Row {
        const char* path;
        plat::VideoCodec codec;
        std::vector<uint8_t> nalTypes;
        const char* videoCodec;
        bool codecData;  // the caps carry it
    };
    const Row rows[] = {
        {"decode_h264.ts", plat::VideoCodec::h264, {7, 8}, "H.264", false},
        {"decode_h264.mp4", plat::VideoCodec::h264, {7, 8}, "H.264", false},
        {"decode_hevc.ts", plat::VideoCodec::hevc, {32, 33, 34}, "H.265", true},
        {"decode_hevc.mp4", plat::VideoCodec::hevc, {32, 33, 34}, "H.265", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        probes_.clear();
        events_.clear();
        VideoDecode::clearCacheForTesting();
        auto engine = play(row.path, {plat::HardwareProbe::hardware, 0});
        ASSERT_FALSE(saw(Kind::failed)) << failure();
        ASSERT_TRUE(engine->player() && engine->player()->video());
        EXPECT_EQ(engine->player()->video()->codecData.empty(), !row.codecData);
        ASSERT_EQ(probes_.size(), 1u);
        EXPECT_EQ(probes_[0].codec, row.codec);
        EXPECT_EQ(probes_[0].nalTypes, row.nalTypes);
        const auto info = engine->playbackInfo();
        EXPECT_EQ(info.videoCodec, row.videoCodec);
        EXPECT_EQ(info.hardwareCapable, true);
        EXPECT_FALSE(info.softwareReason.has_value());
        engine->stop();
    }
}

// The probe's answer is what the information shows, or what ends the item.
TEST_F(SystemPlayerDecode, TheProbesAnswerDecidesTheItem) {
    {
        SCOPED_TRACE("unsupported: software stands in");
        auto engine = play("decode_hevc.ts", {plat::HardwareProbe::unsupported, plat::decode::kNoDecoder});
        ASSERT_FALSE(saw(Kind::failed)) << failure();
        EXPECT_EQ(probes_.size(), 1u);
        const auto info = engine->playbackInfo();
        EXPECT_EQ(info.hardwareCapable, false);
        EXPECT_TRUE(info.softwareReason.has_value());
        engine->stop();
    }
    {
        SCOPED_TRACE("a decoder that fails twice: a retry");
        events_.clear();
        probes_.clear();
        auto engine = play("decode_h264.ts", {plat::HardwareProbe::failed, -5});
        EXPECT_EQ(failure(), "解码会话不可用（-5），稍后重试");
        EXPECT_EQ(probes_.size(), 2u);
        EXPECT_EQ(engine->player(), nullptr);
    }
}

}  // namespace
}  // namespace ob::test
