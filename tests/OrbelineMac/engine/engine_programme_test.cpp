// What TSEngine makes of a stream's programme, in this process against streams that ffmpeg made
// and a local server serves: the audio track it starts on (the stored setting "surround" and a
// user's choice), the programme line it writes in feedback mode, and the HLG marking an HEVC
// stream announces in an SEI.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "AppTestSupport.h"
#include "TestMainQueue.h"
#include "diag/Diag.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "orbeline/ffi.h"
#include "peer_process.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/media/AudioDecoder.h"
#include "platform/media/AudioSink.h"
#include "platform/store/Defaults.h"
#include "stream_server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using ob::test::TestMainQueue;
using Kind = ob::EngineEvent::Kind;

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineProgramme : public testing::Test {
protected:
    static void SetUpTestSuite() {
        mainQueue_ = new TestMainQueue();
        ob::plat::installMainQueue(mainQueue_);
        folder_ = new fs::path(ob::test::scratch("programme-served"));
        // Two audio tracks of different tones: a picture, then the first and the second track.
        const std::string twoTracks =
            "-f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
            "-f lavfi -i sine=frequency=880:sample_rate=48000 -t 2 -map 0:v -map 1:a -map 2:a "
            "-c:v libx264 -g 25 -pix_fmt yuv420p -bitexact ";
        const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y ";
        auto make = [&](const std::string& arguments) { ASSERT_EQ(testsupport::run(ffmpeg + arguments), 0) << arguments; };
        const auto at = [&](const char* name) { return testsupport::shell_quote(*folder_ / name); };
        make(twoTracks + "-c:a:0 aac -c:a:1 ac3 -f mpegts " + at("aac_ac3.ts"));
        make(twoTracks + "-c:a:0 ac3 -c:a:1 eac3 -f mpegts " + at("ac3_eac3.ts"));
        make("-f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
             "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -bitexact -f flv " + at("h264_aac.flv"));
        // HEVC that announces HLG (alternative transfer characteristics 18) in an SEI, and the same
        // pictures without it.
        const std::string hevc = "-f lavfi -i testsrc=size=192x108:rate=25 -t 1 -c:v libx265 -pix_fmt yuv420p ";
        make(hevc + "-x265-params atc-sei=18:log-level=error -f mpegts " + at("hlg.ts"));
        make(hevc + "-x265-params log-level=error -f mpegts " + at("sdr.ts"));
        fs::create_directories(*folder_ / "dash");
        make(twoTracks + "-c:a:0 aac -c:a:1 ac3 -f dash -seg_duration 1 "
             "-adaptation_sets 'id=0,streams=v id=1,streams=1 id=2,streams=2' " + at("dash/manifest.mpd"));
        server_ = new testsupport::ChildProcess();
        port_ = testsupport::start_stream_server(*server_, *folder_, *folder_ / "server.log");
        ASSERT_NE(port_, 0) << "the stream server did not start";
        ob::TSOutput::setSinkFactory([] { return std::make_unique<ob::plat::CaptureAudioSink>(); });
    }
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
        ob::plat::installMainQueue(nullptr);
        delete mainQueue_;
    }
    void TearDown() override {
        ob::plat::Defaults::standard().remove("surround");
        ob::Diag::setFeedbackActive(false);
        ob::Diag::queue().sync([] {});
        fs::remove_all(ob::Diag::folderURL());
    }

    struct Run {
        std::vector<ob::EngineEvent> events;
        ob::PlaybackInfo info;
        ob::TSEngine::Timeline marks;
    };

    // Plays the served file until `enough` holds for the run (or 20 s pass), asking for the
    // information from this (the main) thread all along; `choice` is a user's audio track
    // chosen before the engine starts (-1 none).
    static Run play(const std::string& path, const std::function<bool(const Run&)>& enough, int choice = -1) {
        Run run;
        auto output = ob::TSOutput::shared();
        std::atomic<bool> stop{false};
        std::thread display([renderer = output->videoRenderer, &stop] {
            while (!stop) {
                renderer->frameForDisplay(renderer->clock()->hostNow());
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        ob::Channel channel;
        channel.url = "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
        auto engine = ob::TSEngine::make(channel, false, 0);
        engine->setOnEvent([&](const ob::EngineEvent& event) { run.events.push_back(event); });
        if (choice >= 0) engine->selectAudioTrack(choice);
        engine->prepare();
        engine->play();
        const double deadline = ob::plat::systemClock().uptime() + 20;
        while (ob::plat::systemClock().uptime() < deadline) {
            mainQueue_->run(0.02);
            run.info = engine->playbackInfo();
            run.marks = engine->timeline();
            if (enough(run) || saw(run, Kind::failed)) break;
        }
        engine->stop();
        engine->setOnEvent({});
        for (int i = 0; i < 10; ++i) mainQueue_->run(0.02);
        stop = true;
        display.join();
        ob::TSOutput::replaceShared();
        return run;
    }

    static bool saw(const Run& run, Kind kind) {
        return std::any_of(run.events.begin(), run.events.end(), [&](const auto& event) { return event.kind == kind; });
    }

    // The audio codec the engine decodes, once it has one.
    static std::string startingAudio(const std::string& path, int choice = -1) {
        const Run run = play(path, [](const Run& r) { return r.info.audioCodec.has_value(); }, choice);
        return run.info.audioCodec.value_or("none");
    }

    // The event texts of the diagnostics log's lines (after the stamp and a space).
    static std::vector<std::string> logged() {
        mainQueue_->run(0);
        ob::Diag::queue().sync([] {});
        std::vector<std::string> texts;
        const std::string text = slurp(ob::Diag::logURL());
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            texts.push_back(line.size() > 19 ? line.substr(19) : line);
            at = end + 1;
        }
        return texts;
    }
    static std::vector<std::string> programmeLines() {
        std::vector<std::string> lines;
        for (const auto& line : logged())
            if (line.starts_with("节目表：")) lines.push_back(line);
        return lines;
    }

    // The programme text the core gives for a whole transport stream file.
    static std::string pmtOf(const fs::path& file) {
        const std::string bytes = slurp(file);
        SessionHandle* session = ffi_ts_session_new();
        ffi_session_feed(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        char* answer = ffi_ts_streams_json(session);
        const auto json = nlohmann::json::parse(answer ? answer : "", nullptr, false);
        ffi_free_string(answer);
        ffi_session_free(session);
        return json.is_object() ? json.value("pmt", std::string()) : std::string();
    }

    static inline TestMainQueue* mainQueue_ = nullptr;
    static inline fs::path* folder_ = nullptr;
    static inline testsupport::ChildProcess* server_ = nullptr;
    static inline uint16_t port_ = 0;
};

// The stored setting decides between the stream's first track and its surround track; a user's
// choice made before the start wins over it either way.
TEST_F(EngineProgramme, TheSurroundSettingPicksTheStartingAudioTrack) {
    ASSERT_EQ(ob::plat::AudioDecoder::systemDecodeMask(), 0x6000u) << "the AC-3 and E-AC-3 decoders are missing";
    struct Row {
        const char* path;
        std::optional<bool> surround;  // none: the key is absent
        int choice;
        const char* expected;
    };
    const Row rows[] = {
        {"aac_ac3.ts", std::nullopt, -1, "AAC"},
        {"aac_ac3.ts", false, -1, "AAC"},
        {"aac_ac3.ts", true, -1, "AC3"},
        {"ac3_eac3.ts", true, -1, "E-AC3"},
        {"ac3_eac3.ts", false, -1, "AC3"},
        {"dash/manifest.mpd", false, -1, "AAC"},
        {"dash/manifest.mpd", true, -1, "AC3"},
        {"aac_ac3.ts", true, 0, "AAC"},
        {"aac_ac3.ts", false, 1, "AC3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " surround " + (row.surround ? (*row.surround ? "on" : "off") : "absent") +
                     " choice " + std::to_string(row.choice));
        if (row.surround) ob::plat::Defaults::standard().set("surround", *row.surround);
        else ob::plat::Defaults::standard().remove("surround");
        EXPECT_EQ(startingAudio(row.path, row.choice), row.expected);
    }
}

// In feedback mode the first picture brings the programme as the demuxer read it into the
// diagnostics log, also for a stream with audio; without a programme table the line says so.
TEST_F(EngineProgramme, FeedbackModeLogsTheProgrammeOnce) {
    const std::string pmt = pmtOf(*folder_ / "aac_ac3.ts");
    ASSERT_FALSE(pmt.empty());
    ob::Diag::setFeedbackActive(true);
    const Run run = play("aac_ac3.ts", [](const Run&) { return !programmeLines().empty(); });
    EXPECT_TRUE(run.marks.firstFrame.has_value());
    EXPECT_EQ(programmeLines(), std::vector<std::string>{"节目表：" + pmt});

    fs::remove_all(ob::Diag::folderURL());
    play("h264_aac.flv", [](const Run&) { return !programmeLines().empty(); });
    EXPECT_EQ(programmeLines(), std::vector<std::string>{"节目表：无"});
}

TEST_F(EngineProgramme, OutsideFeedbackModeNoProgrammeLineIsWritten) {
    const Run run = play("aac_ac3.ts", [](const Run& r) { return r.marks.firstFrame.has_value(); });
    ASSERT_TRUE(run.marks.firstFrame.has_value());
    EXPECT_TRUE(programmeLines().empty());
}

// The information shows the HLG marking of an HEVC stream whose key frames announce it; the
// same pictures without the announcement stay unmarked.
TEST_F(EngineProgramme, AnHevcStreamAnnouncingHlgIsShownAsHlg) {
    for (const auto& [path, transfer] : {std::pair{"hlg.ts", ob::plat::Transfer::hlg},
                                         std::pair{"sdr.ts", ob::plat::Transfer::unspecified}}) {
        SCOPED_TRACE(path);
        const Run run = play(path, [](const Run& r) { return r.info.format != nullptr; });
        ASSERT_TRUE(run.info.format) << (run.events.empty() ? "" : ob::describe(run.events.back()));
        EXPECT_EQ(run.info.videoCodec, "H.265");
        EXPECT_EQ(run.info.format->codec, ob::plat::VideoCodec::hevc);
        EXPECT_EQ(run.info.format->transfer, transfer);
        EXPECT_EQ(run.info.format->width, 192);
    }
}

}  // namespace
