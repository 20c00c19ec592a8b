// List import through the flat interface, repeated in one warm process: the realistic lists
// of 100,000 and 500,000 channels (about 315 bytes a channel), read from a file into a slot.
// Reports the median of five runs, MB/s, channels/s and the peak memory of the import. The
// first-run figure in a fresh process is the M3U row of scripts/bench.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_timing.h"
#include "m3u_generator.h"
#include "orbeline/ffi.h"

namespace {

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

long current_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "orbeline_bench_lists";
    std::filesystem::create_directories(dir);
    for (size_t channels : {100000u, 500000u}) {
        const std::string text = benchlists::generate_m3u(channels);
        const auto path = dir / ("list" + std::to_string(channels) + ".m3u");
        std::ofstream(path, std::ios::binary) << text;
        const double megabytes = static_cast<double>(text.size()) / 1e6;
        std::vector<double> runs;
        long peakDelta = 0;
        for (int run = 0; run < 5; ++run) {
            ffi_epg_remove_slot(1);
            ffi_epg_remove_slot(0);
            const long before = current_rss_kib();
            reset_peak();
            const auto start = std::chrono::steady_clock::now();
            // Lists above 64 MiB are refused as files; the larger one goes in as text.
            char* answer = text.size() <= 64u * 1024 * 1024 ? ffi_playlist_file_to_json_slot(1, path.c_str())
                                                             : ffi_playlist_text_to_json(text.c_str());
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            peakDelta = std::max(peakDelta, peak_rss_kib() - before);
            if (!answer || std::string(answer).rfind("{\"error\"", 0) == 0) {
                std::fprintf(stderr, "import failed\n");
                return 1;
            }
            ffi_free_string(answer);
            runs.push_back(seconds);
        }
        const double median = benchtiming::median(runs);
        std::printf("%s: %zu channels, %.1f MB (%.0f bytes/channel): median %.1f ms, %.0f MB/s, %.0f channels/s, peak +%.1f MiB\n",
                    text.size() <= 64u * 1024 * 1024 ? "file" : "text", channels, megabytes, static_cast<double>(text.size()) / channels, median * 1000, megabytes / median,
                    channels / median, peakDelta / 1024.0);
        if (!std::getenv("KEEP_LIST")) std::filesystem::remove(path);
    }
    ffi_epg_remove_slot(1);
    ffi_epg_remove_slot(0);
    return 0;
}
