// What TSEngine makes of a stream's programme, in this process against streams that ffmpeg made
// and a local server serves: the audio track it starts on (the stored setting "surround" and a
// user's choice).
#include <gtest/gtest.h>

#include <thread>

#include "AppTestSupport.h"
#include "TestMainQueue.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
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
        const std::string at = folder_->string() + "/";
        make(twoTracks + "-c:a:0 aac -c:a:1 ac3 -f mpegts '" + at + "aac_ac3.ts'");
        make(twoTracks + "-c:a:0 ac3 -c:a:1 eac3 -f mpegts '" + at + "ac3_eac3.ts'");
        fs::create_directories(*folder_ / "dash");
        make(twoTracks + "-c:a:0 aac -c:a:1 ac3 -f dash -seg_duration 1 "
             "-adaptation_sets 'id=0,streams=v id=1,streams=1 id=2,streams=2' '" + at + "dash/manifest.mpd'");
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

}  // namespace
