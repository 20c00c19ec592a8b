// Test streams served over HTTP by a local peer, and obplay runs against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "AppTestSupport.h"
#include "ffmpeg_fixtures.h"
#include "peer_process.h"
#include "stream_server.h"
#include "playback_reference.h"
#include "test_support.h"

namespace obtest {

namespace fs = std::filesystem;

struct Played {
    int exitCode = -1;
    std::filesystem::path dir;
    std::vector<std::string> events;
    std::vector<testsupport::FrameLine> frames;
    std::vector<int16_t> pcm;
    std::vector<std::pair<int64_t, int64_t>> videoTiming, audioTiming;  // pts, clock time
    std::vector<int64_t> videoHostMs;  // host time each picture was presented at
    // Each sound block as written: media time it starts from, frames, clock rate, host ms.
    struct AudioBlock {
        int64_t pts = 0;
        int64_t frames = 0;
        double rate = 0;
        int64_t hostMs = 0;
    };
    std::vector<AudioBlock> audioBlocks;
};

// The renderer's counts obplay prints at its end: pictures shown, and those it let go as asked
// for too late (a busy machine's). None when the run printed none.
struct PictureCounts {
    size_t shown = 0, dropped = 0;
};
inline std::optional<PictureCounts> pictureCounts(const Played& played) {
    for (const auto& line : played.events) {
        PictureCounts counts;
        if (std::sscanf(line.c_str(), "pictures shown %zu dropped %zu", &counts.shown, &counts.dropped) == 2) return counts;
    }
    return std::nullopt;
}

// The longest stretch of the captured sound between samples `from` and `to` written at rate 1,
// each block going on where the last one ended: a clock that starts with little queued runs at
// 0.92 and time-stretches its sound, and a renderer starved of a core skips what the clock
// passed. On an idle machine that is all of it, but for the blocks cut by the two ends. The
// block after one at another rate is left out: its rate was read a moment after the write.
// Until the first flush the captured sound is the written blocks in order.
struct SoundStretch {
    size_t first = 0, length = 0;  // in captured samples (one channel)
    int64_t pts = 0;               // media time of the first
};
inline SoundStretch unalteredSound(const Played& played, size_t from, size_t to) {
    SoundStretch best, run;
    size_t at = 0;
    int64_t runEnd = -1;
    bool settled = true;
    for (const auto& block : played.audioBlocks) {
        const size_t start = at;
        at += size_t(block.frames);
        const bool plain = block.rate == 1.0 && settled && start >= from && at <= to;
        settled = block.rate == 1.0;
        if (!plain) {
            runEnd = -1;
            continue;
        }
        if (runEnd >= 0 && std::llabs(block.pts - runEnd) <= 2) {
            run.length += size_t(block.frames);
        } else {
            run = {start, size_t(block.frames), block.pts};
        }
        runEnd = block.pts + block.frames * 90000 / 48000;
        if (run.length > best.length) best = run;
    }
    if (best.first + best.length > played.pcm.size()) return {};
    return best;
}

// One server for the whole suite, serving a folder of this test process's own: parallel test
// processes share only the fixtures, which are made once and renamed into place whole.
class Served : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(ob::test::scratch("served"));
        const fs::path mpeg2 = ffmpegfixtures::make(
            "play_mpeg2.ts", "-f lavfi -i testsrc2=s=320x240:r=25 -c:v mpeg2video -t 2 -f mpegts");
        for (const fs::path& file : {testsupport::ts_h264_aac_10s(), testsupport::flv_h264_aac(),
                                     testsupport::ts_h264_ac3_51(), testsupport::ts_h264_mp2(), mpeg2}) {
            ASSERT_FALSE(file.empty());
            std::error_code linked;
            fs::create_hard_link(file, *folder_ / file.filename(), linked);
            if (linked) fs::copy_file(file, *folder_ / file.filename());
        }
        server_ = new testsupport::ChildProcess();
        port_ = testsupport::start_stream_server(*server_, *folder_, *folder_ / "server.log");
        ASSERT_NE(port_, 0) << "the stream server did not start";
    }
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }

    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

    static Played play(const std::string& address, const std::string& extra = "", const std::string& prefix = "") {
        static int run = 0;
        const fs::path dir = ob::test::scratch("run-" + std::to_string(++run));
        Played played;
        played.dir = dir;
        std::string options = extra;
        for (size_t at; (at = options.find("{dir}")) != std::string::npos;) options.replace(at, 5, dir.string());
        std::string out;
        played.exitCode = testsupport::run(prefix + "timeout 120 " + testsupport::shell_quote(OBPLAY_PATH) + " " + (options.find("--window") == std::string::npos ? "--headless " : "") + "--frames " +
                                               testsupport::shell_quote(dir / "frames") + " --pcm " + testsupport::shell_quote(dir / "pcm") +
                                               " --timing " + testsupport::shell_quote(dir / "timing") + " " + options + " '" +
                                               address + "' 2>" + testsupport::shell_quote(dir / "stderr"),
                                           &out);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) played.events.push_back(line);
        std::ifstream frames(dir / "frames");
        for (testsupport::FrameLine frame; frames >> frame.pts >> frame.md5;) played.frames.push_back(frame);
        played.pcm = testsupport::as_samples(testsupport::read_file(dir / "pcm"));
        // A sanitizer's report in the player is a fault of its own, whatever the exit status.
        const auto errors = testsupport::read_file(dir / "stderr");
        const std::string errorText(errors.begin(), errors.end());
        if (errorText.find("Sanitizer") != std::string::npos) ADD_FAILURE() << "obplay " << address << ":\n" << errorText;
        std::ifstream timing(dir / "timing");
        for (std::string line; std::getline(timing, line);) {
            std::istringstream fields(line);
            std::string kind;
            int64_t pts = 0, clock = 0;
            if (!(fields >> kind >> pts >> clock)) continue;
            (kind == "v" ? played.videoTiming : played.audioTiming).emplace_back(pts, clock);
            Played::AudioBlock block{pts};
            if (kind == "a" && fields >> block.frames >> block.rate >> block.hostMs) played.audioBlocks.push_back(block);
            if (int64_t hostMs = 0; kind == "v" && fields >> hostMs) played.videoHostMs.push_back(hostMs);
        }
        return played;
    }

    static inline fs::path* folder_ = nullptr;
    static inline testsupport::ChildProcess* server_ = nullptr;
    static inline uint16_t port_ = 0;
};

}  // namespace obtest
