// List import through the flat interface: generated M3U lists of 100,000 and 500,000
// channels with a realistic attribute mix (about 300 bytes a channel), read from a file
// into a slot. Reports MB/s, channels/s and the peak memory of the import.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orbeline/ffi.h"

namespace {

std::string generate(size_t channels) {
    std::string text = "#EXTM3U x-tvg-url=\"http://epg.example.test/e.xml.gz,http://epg2.example.test/e.xml\" catchup=\"append\" catchup-days=\"7\"\n";
    text.reserve(channels * 320);
    static const char* kGroups[] = {"央视频道", "卫视频道", "Sports HD", "Movies", "News", "Kids", "Music", "Documentary"};
    for (size_t i = 0; i < channels; ++i) {
        const std::string n = std::to_string(i);
        text += "#EXTINF:-1 tvg-id=\"ch" + n + ".example\" tvg-name=\"Channel " + n + "\" tvg-logo=\"http://logo.example.test/";
        text += n + ".png\" group-title=\"" + kGroups[i % 8] + "\"";
        if (i % 3 == 0) text += " catchup-source=\"?playseek=${(b)yyyyMMddHHmmss}-${(e)yyyyMMddHHmmss}\"";
        text += ",Channel " + n + " HD\n";
        if (i % 5 == 0) text += "#EXTVLCOPT:http-user-agent=Mozilla/5.0 (Linux; Android 10) ExamplePlayer/2.1\n";
        if (i % 7 == 0) text += "#EXTVLCOPT:http-referrer=http://portal.example.test/\n";
        text += "http://stream" + std::to_string(i % 13) + ".example.test:8080/live/user/pass/" + n + ".m3u8?token=abcdef0123456789\n";
    }
    return text;
}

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
        const std::string text = generate(channels);
        const auto path = dir / ("list" + std::to_string(channels) + ".m3u");
        std::ofstream(path, std::ios::binary) << text;
        const double megabytes = static_cast<double>(text.size()) / 1e6;
        double best = 1e9;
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
            best = std::min(best, seconds);
        }
        std::printf("%s: %zu channels, %.1f MB (%.0f bytes/channel): best %.1f ms, %.0f MB/s, %.0f channels/s, peak +%.1f MiB\n",
                    text.size() <= 64u * 1024 * 1024 ? "file" : "text", channels, megabytes, static_cast<double>(text.size()) / channels, best * 1000, megabytes / best,
                    channels / best, peakDelta / 1024.0);
        if (!std::getenv("KEEP_LIST")) std::filesystem::remove(path);
    }
    ffi_epg_remove_slot(1);
    ffi_epg_remove_slot(0);
    return 0;
}
