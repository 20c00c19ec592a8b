// Transport-stream demuxing speed: a large ffmpeg-made stream (H.264 at 8 Mbit/s and two audio
// tracks) fed in 64 KiB chunks through the session entries and drained, against libavformat's
// MPEG-TS demuxer reading the same bytes from memory with av_read_frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/session.h"
#include "avformat_reference.h"
#include "orbeline/ffi.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Each feed hands the session at most this many bytes, and the libavformat reference is given the
// same size. A 150 KiB stream goes in as 64, 64 and 22 KiB.
constexpr size_t kChunk = 64 * 1024;
// This sets the length of the generated stream. At 8 Mbit/s the video alone is about 8e6 × 300 / 8
// = 300 MB.
constexpr int kSeconds = 300;

// A path set in ORBELINE_BENCH_TS is used as it stands. If nothing exists there, main generates
// the stream at that path.
std::filesystem::path stream_path() {
    if (const char* env = std::getenv("ORBELINE_BENCH_TS")) return env;
    return std::filesystem::path(ORBELINE_BENCH_WORK_DIR) / "ts_demux_bench.ts";
}

// ffmpeg writes to a ".tmp" sibling, which is renamed only after ffmpeg exits with 0. A failed run
// therefore leaves nothing under the final name, so main's existence check cannot later accept a
// partial stream.
bool make_stream(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path temp = path.string() + ".tmp";
    // Three lavfi sources are mapped to one video and two audio streams, each audio stream with
    // its own language tag. "-g 50" at 25 fps puts a key frame every 2 s. nal-hrd=cbr with equal
    // min, max and target rates keeps the video bitrate constant.
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y "
        "-f lavfi -i testsrc2=size=1280x720:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000 "
        "-t " + std::to_string(kSeconds) + " -map 0:v -map 1:a -map 2:a "
        "-c:v libx264 -preset ultrafast -g 50 -b:v 8M -minrate 8M -maxrate 8M -bufsize 4M "
        "-x264-params nal-hrd=cbr -c:a aac -b:a 128k "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=chi -f mpegts '" + temp.string() + "'";
    std::fprintf(stderr, "making %s (%d s of 720p H.264 at 8 Mbit/s, two AAC tracks)...\n", path.c_str(), kSeconds);
    if (std::system(command.c_str()) != 0) return false;
    std::filesystem::rename(temp, path);
    return true;
}

// The buffer is sized from the end position of the stream, and the whole file is then read in a
// single call.
std::vector<uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

struct Result {
    double seconds = 0;
    uint64_t frames = 0;
};

// The timed span covers session creation, every feed and drain, the final flush and the free, not
// the demuxing alone.
Result run_core(const std::vector<uint8_t>& bytes) {
    const auto start = std::chrono::steady_clock::now();
    SessionHandle* handle = ffi_ts_session_new();
    ffi_session_set_decodable_codecs(handle, 0x6000);
    Result result;
    // Drained the way the caller does: every frame through the output entry, and the video
    // format read whenever a frame names a new parameter-set group.
    uint32_t formatInUse = 0;
    // The loop pulls frames until drive stops returning 1. The format version is recorded only
    // when the format fetch succeeds, so a failed fetch is retried on the next video frame with
    // that version.
    auto drain = [&] {
        SessionFrameRecord frame;
        while (ffi_session_drive(handle, &frame) == 1) {
            ++result.frames;
            if (frame.kind == 1 && frame.format_version != formatInUse) {
                VideoFormatRecord format;
                if (ffi_session_video_format(handle, int32_t(frame.format_version), &format) == 1)
                    formatInUse = frame.format_version;
            }
        }
    };
    // std::min trims the last chunk to the bytes that remain. Draining after every feed takes
    // frames out as soon as they can be produced.
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        ffi_session_feed(handle, bytes.data() + at, std::min(kChunk, bytes.size() - at));
        SessionStatsRecord stats;
        ffi_session_stats(handle, &stats);
        drain();
    }
    // Frames the session still holds at the end of the input come out only after finish_input,
    // which is why there is a second drain.
    ffi_session_finish_input(handle);
    drain();
    ffi_session_free(handle);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

Result run_libavformat(const std::vector<uint8_t>& bytes) {
    Result result;
    const auto start = std::chrono::steady_clock::now();
    // The packet count is stored in frames, so the two counts printed by main are in different
    // units.
    result.frames = benchref::avformat_packet_count(bytes, "mpegts", kChunk, true);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace

int main() {
    // This hides libavformat's warnings so they neither clutter the report nor cost time inside
    // the timed runs.
    av_log_set_level(AV_LOG_ERROR);
    const std::filesystem::path path = stream_path();
    // An existing file is reused without any check; generation happens only when the file is
    // missing.
    if (!std::filesystem::exists(path) && !make_stream(path)) {
        std::fprintf(stderr, "could not make the benchmark stream with ffmpeg\n");
        return 1;
    }
    const std::vector<uint8_t> bytes = read_all(path);
    // Megabytes here are decimal (1e6 bytes), which is the unit behind the MB/s figures.
    const double megabytes = double(bytes.size()) / 1e6;
    std::printf("ts_demux_bench: %s, %.1f MB\n", path.c_str(), megabytes);

    // Best of three runs each, alternating, so neither side profits from a warmer cache.
    Result core{1e9, 0}, lavf{1e9, 0};
    for (int round = 0; round < 3; ++round) {
        const Result c = run_core(bytes);
        // The whole Result of the fastest run is kept, so the printed count comes from that same
        // run.
        if (c.seconds < core.seconds) core = c;
        const Result l = run_libavformat(bytes);
        if (l.seconds < lavf.seconds) lavf = l;
    }
    std::printf("  orbeline ts demuxer: %8.1f MB/s  (%.3f s, %llu frames)\n", megabytes / core.seconds, core.seconds,
                static_cast<unsigned long long>(core.frames));
    std::printf("  libavformat mpegts : %8.1f MB/s  (%.3f s, %llu packets)\n", megabytes / lavf.seconds, lavf.seconds,
                static_cast<unsigned long long>(lavf.frames));
    // A value above 1 means orbeline was faster. For example, 2.0 s for libavformat against 1.0 s
    // for orbeline prints 2.00.
    std::printf("  speed ratio (orbeline / libavformat): %.2f\n", lavf.seconds / core.seconds);
    return 0;
}
