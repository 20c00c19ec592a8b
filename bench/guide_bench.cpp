// Guide import and start-up load on a generated guide of 2,000 channels over 7 days with
// realistic titles and descriptions (plain and gzip), compared with libxml2's streaming parse.
// Each measured step runs in a child process so its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../tests/support/xmltv_fixtures.h"
#include "lists/store.h"
#include "orbeline/ffi.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct ChildRun {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Runs work in a child; the child reports success by its exit status.
ChildRun in_child(const std::function<bool()>& work) {
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = work();
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {seconds_since(start), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

bool write_gzip(const fs::path& path, const std::string& plain) {
    gzFile file = gzopen(path.c_str(), "wb6");
    if (!file) return false;
    size_t done = 0;
    while (done < plain.size()) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(plain.size() - done, 1u << 24));
        if (gzwrite(file, plain.data() + done, n) != static_cast<int>(n)) return false;
        done += n;
    }
    return gzclose(file) == Z_OK;
}

std::string take(char* text) {
    std::string out = text ? text : "";
    ffi_free_string(text);
    return out;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("orbeline-guide-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path plain = dir / "guide.xml";
    const fs::path packed = dir / "guide.xml.gz";
    const fs::path cache = dir / "epg-bench.bin";
    xmltvfixtures::GuideShape shape;
    shape.channels = 2000;
    shape.days = 7;
    shape.long_descriptions = true;
    size_t plain_bytes = 0;
    {
        const std::string doc = xmltvfixtures::generate_xmltv(shape);
        plain_bytes = doc.size();
        std::ofstream(plain, std::ios::binary).write(doc.data(), static_cast<std::streamsize>(doc.size()));
        if (!write_gzip(packed, doc)) return 1;
    }
    const double megabytes = static_cast<double>(plain_bytes) / 1e6;
    const int64_t now = shape.first_day + 86400;
    std::printf("guide: %.1f MB plain, %.1f MB gzip, %d channels, %d days\n", megabytes,
                static_cast<double>(fs::file_size(packed)) / 1e6, shape.channels, shape.days);

    // A list of the guide's channels so that matching runs as it does in the application.
    std::string list = "#EXTM3U\n";
    for (int c = 0; c < shape.channels; ++c) list += "#EXTINF:-1,Channel " + std::to_string(c) + "\nhttp://h/" + std::to_string(c) + "\n";

    for (const auto& [label, source] : {std::pair{"plain", plain}, std::pair{"gzip", packed}}) {
        const ChildRun run = in_child([&, source = source] {
            take(ffi_playlist_text_to_json(list.c_str()));
            const std::string stats = take(ffi_epg_import(0, source.c_str(), cache.c_str(), now, 7));
            std::fprintf(stderr, "  %s\n", stats.c_str());
            return stats.find("\"error\"") == std::string::npos;
        });
        std::printf("import %-5s: %.2f s, %.1f MB/s of XMLTV, peak %.1f MB%s\n", label, run.seconds, megabytes / run.seconds,
                    static_cast<double>(run.peak_kib) / 1024, run.ok ? "" : " (FAILED)");
    }

    const ChildRun startup = in_child([&] {
        take(ffi_playlist_text_to_json(list.c_str()));
        const auto start = Clock::now();
        const std::string stats = take(ffi_slot_load_guides(0, cache.c_str()));
        const double load_ms = seconds_since(start) * 1000;
        const int32_t keys_count = 500;
        std::vector<int32_t> keys;
        for (int32_t i = 0; i < keys_count; ++i) keys.push_back(store::make_key(0, static_cast<uint32_t>(i)));
        take(ffi_epg_now_next(keys.data(), keys.size(), now));  // fills the match table once
        const int rounds = 200;
        const auto query_start = Clock::now();
        size_t answer_bytes = 0;
        for (int r = 0; r < rounds; ++r) answer_bytes += take(ffi_epg_now_next(keys.data(), keys.size(), now + r * 60)).size();
        const double per_call_ms = seconds_since(query_start) * 1000 / rounds;
        std::printf("cache load at start-up: %.2f ms (%s)\nnow/next for %d keys: %.3f ms per call (%zu bytes answered)\n",
                    load_ms, stats.c_str(), keys_count, per_call_ms, answer_bytes / rounds);
        return stats.find("\"error\"") == std::string::npos;
    });
    std::printf("start-up child peak %.1f MB (cache file %.1f MB, mapped)\n", static_cast<double>(startup.peak_kib) / 1024,
                static_cast<double>(fs::file_size(cache)) / 1e6);

    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        const auto start = Clock::now();
        const std::string command = "xmllint --stream --noout '" + plain.string() + "'";
        const int status = std::system(command.c_str());
        const double xmllint_seconds = seconds_since(start);
        const ChildRun ours = in_child([&] {
            take(ffi_playlist_text_to_json(list.c_str()));
            return take(ffi_epg_import(0, plain.c_str(), "", now, 7)).find("\"error\"") == std::string::npos;
        });
        std::printf("xmllint --stream --noout: %.2f s (status %d); our import without cache: %.2f s; ratio %.2fx faster\n",
                    xmllint_seconds, status, ours.seconds, xmllint_seconds / ours.seconds);
    } else {
        std::printf("xmllint not installed: comparison skipped\n");
    }
    fs::remove_all(dir);
    return 0;
}
