// The core's side of the whole-process comparisons of scripts/bench.sh: one piece of work
// per run, in a fresh process, the way a user's action would run it. Also writes the
// generated inputs. Figures measured inside the process go to stdout as "key=value" words.
//   orbeline_work ts FILE                      demux a transport stream and drain its access units
//   orbeline_work m3u FILE                     import a channel list into a slot (first run)
//   orbeline_work xmltv FILE CACHE             import a guide into a cache file
//   orbeline_work hls SEGMENTS                 open an on-demand playlist through the flat interface
//   orbeline_work smb ADDRESS USER PASS OUT    copy a file from an SMB share
//   orbeline_work png FILE                     decode a PNG picture into premultiplied RGBA
//   orbeline_work gen-m3u CHANNELS FILE        write the realistic channel list
//   orbeline_work gen-xmltv CHANNELS DAYS FILE write a guide (about 73 KB a channel-week)
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "demux/png.h"
#include "xmltv_fixtures.h"
#include "m3u_generator.h"
#include "orbeline/ffi.h"
#include "hls_playlists.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this thread and fresh pages it touched: figures the machine's other load does not
// stretch, shown beside the wall-clock ones.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    }
    return -1;
}

// Takes an answer; false (with the answer on stderr) when it is missing or an error object.
bool answer_ok(char* answer, std::string_view expected_start = {}) {
    const bool ok = answer && std::strncmp(answer, "{\"error\"", 8) != 0 &&
                    std::string_view(answer).substr(0, expected_start.size()) == expected_start;
    if (!ok) std::fprintf(stderr, "orbeline_work: %.300s\n", answer ? answer : "(no answer)");
    ffi_free_string(answer);
    return ok;
}

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

int demux_ts(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    SessionHandle* handle = ffi_ts_session_new();
    ffi_session_set_decodable_codecs(handle, 0x6000);
    uint64_t frames = 0;
    uint32_t formatInUse = 0;
    // Drained the way the player does: every frame through the output entry, the video
    // format read whenever a frame names a new parameter-set group.
    const auto drain = [&] {
        SessionFrameRecord frame;
        while (ffi_session_drive(handle, &frame) == 1) {
            ++frames;
            if (frame.kind == 1 && frame.format_version != formatInUse) {
                VideoFormatRecord format;
                if (ffi_session_video_format(handle, int32_t(frame.format_version), &format) == 1)
                    formatInUse = frame.format_version;
            }
        }
    };
    std::vector<uint8_t> chunk(64 * 1024);
    // Time inside the core alone, reading excluded: the in-memory speed of the demuxer.
    Clock::duration inCore{};
    double inCoreCpuMs = 0;
    uint64_t bytes = 0;
    while (true) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
        const auto start = Clock::now();
        const double startCpu = thread_cpu_ms();
        ffi_session_feed(handle, chunk.data(), static_cast<size_t>(n));
        drain();
        inCore += Clock::now() - start;
        inCoreCpuMs += thread_cpu_ms() - startCpu;
    }
    const auto start = Clock::now();
    const double startCpu = thread_cpu_ms();
    ffi_session_finish_input(handle);
    drain();
    inCore += Clock::now() - start;
    inCoreCpuMs += thread_cpu_ms() - startCpu;
    ffi_session_free(handle);
    ::close(fd);
    const double coreSeconds = std::chrono::duration<double>(inCore).count();
    std::printf("frames=%llu core_gbps=%.3f core_cpu_gbps=%.3f\n", static_cast<unsigned long long>(frames),
                coreSeconds > 0 ? static_cast<double>(bytes) / coreSeconds / 1e9 : 0.0,
                inCoreCpuMs > 0 ? static_cast<double>(bytes) / inCoreCpuMs / 1e6 : 0.0);
    return frames > 0 ? 0 : 1;
}

int import_m3u(const char* path) {
    const long before = status_kib("VmRSS:");
    const auto start = Clock::now();
    char* answer = ffi_playlist_file_to_json_slot(1, path);
    const double ms = ms_since(start);
    const long peak = status_kib("VmHWM:");
    if (!answer_ok(answer, "{")) return 1;
    std::printf("ms=%.3f growth_kib=%ld\n", ms, peak - before);
    return 0;
}

int import_xmltv(const char* path, const char* cache) {
    // A small list so that the import runs as it does beside a loaded list.
    std::string list = "#EXTM3U\n";
    for (int c = 0; c < 100; ++c) list += "#EXTINF:-1,Channel " + std::to_string(c) + "\nhttp://h/" + std::to_string(c) + "\n";
    if (!answer_ok(ffi_playlist_text_to_json(list.c_str()))) return 1;
    const xmltvfixtures::GuideShape shape;
    return answer_ok(ffi_epg_import(0, path, cache, shape.first_day + 86400, 7)) ? 0 : 1;
}

using hlsplaylists::vod_playlist;

// The request id of the first request in a fetch-list answer.
uint32_t first_request_id(std::string_view requests) {
    const size_t at = requests.find("\"id\":");
    return at == std::string_view::npos ? 0 : static_cast<uint32_t>(std::strtoul(requests.data() + at + 5, nullptr, 10));
}

int open_hls(int segments) {
    const std::string text = vod_playlist(segments);
    const char* address = "https://cdn.example.com/video/1080p/index.m3u8";
    const long faultsBefore = minor_faults();
    const double cpuBefore = thread_cpu_ms();
    const auto start = Clock::now();
    HlsSession* session = ffi_hls_session_open(address, 0, 1, 0);
    char* requests = ffi_hls_requests_json(session, 0, 0);
    const uint32_t id = first_request_id(requests ? requests : "");
    ffi_free_string(requests);
    ffi_hls_session_step(session, id, reinterpret_cast<const uint8_t*>(text.data()), text.size(), address, 0);
    char* fetches = ffi_hls_requests_json(session, 0, 0);
    const double ms = ms_since(start);
    const double cpuMs = thread_cpu_ms() - cpuBefore;
    const long faults = minor_faults() - faultsBefore;
    const bool ok = fetches && std::strstr(fetches, "segment_0.ts") != nullptr;
    ffi_free_string(fetches);
    ffi_hls_free(session);
    if (!ok) return 1;
    std::printf("ms=%.3f cpu_ms=%.3f faults=%ld\n", ms, cpuMs, faults);
    return 0;
}

int copy_smb(const char* address, const char* user, const char* password, const char* out) {
    return answer_ok(ffi_fetch_smb_file(address, user, password, out, ""), "{\"size\":") ? 0 : 1;
}

// The file read first, then timed alone: the decode a subtitle picture gets in the player.
int decode_png(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    const double cpuBefore = thread_cpu_ms();
    const auto start = Clock::now();
    const std::optional<png::PngImage> image = png::decode(file);
    const double ms = ms_since(start);
    if (!image) return 1;
    std::printf("ms=%.3f cpu_ms=%.3f\n", ms, thread_cpu_ms() - cpuBefore);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: orbeline_work ts|m3u|xmltv|hls|smb|png|gen-m3u|gen-xmltv ARGS (see the source)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view work = argv[1];
    if (work == "ts") return demux_ts(argv[2]);
    if (work == "m3u") return import_m3u(argv[2]);
    if (work == "xmltv" && argc == 4) return import_xmltv(argv[2], argv[3]);
    if (work == "hls") return open_hls(std::atoi(argv[2]));
    if (work == "png") return decode_png(argv[2]);
    if (work == "smb" && argc == 6) return copy_smb(argv[2], argv[3], argv[4], argv[5]);
    if (work == "gen-m3u" && argc == 4) return write_file(argv[3], benchlists::generate_m3u(std::strtoul(argv[2], nullptr, 10))) ? 0 : 1;
    if (work == "gen-xmltv" && argc == 5) {
        xmltvfixtures::GuideShape shape;
        shape.channels = std::atoi(argv[2]);
        shape.days = std::atoi(argv[3]);
        shape.long_descriptions = true;
        return write_file(argv[4], xmltvfixtures::generate_xmltv(shape)) ? 0 : 1;
    }
    return usage();
}
