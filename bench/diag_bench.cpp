// Diagnostics costs against their budgets: a line writer outside feedback mode allocates
// nothing; redaction of a 120-character line stays under 20 µs; Diag::gzip of 1 MiB of log text
// takes at most 10 % more than the gzip program at level 6 on the same bytes (median of
// interleaved rounds, the program's start-up included in its time as a user would run it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "diag/Diag.h"
#include "player/PlayerDiag.h"
#include "shell_quote.h"

namespace {

// Counts every call to the replaced operator new below. Only differences across a phase are read.
std::atomic<long> allocations{0};

using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's samples alone. With an even count it
// returns the upper middle: for 6 values, the 4th smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Repeats a log-like line with changing numbers until the text is at least `bytes` long, then cuts
// it to exactly that many bytes, possibly inside a multi-byte character.
std::string logText(size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += "03-07 21:04:" + std::to_string(10 + i % 50) + ".123 断开：连接 <h:" + std::to_string(1000 + i % 9000) +
                "·内网> 被重置 · 1920×1080i 25 帧 · 硬解 · " + std::to_string(i % 97) + ".4 Mbps\n";
    text.resize(bytes);
    return text;
}

}  // namespace

// Replacing the global operator new counts every allocation in the program, including those inside
// Diag and the standard library. A zero-byte request still gets its own block.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
// Both delete forms go to free, matching the malloc above.
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

int main() {
    using namespace ob;
    // Writers with the mode off.
    Diag::setFeedbackActive(false);
    // Only the difference across the loop is compared, so allocations made before it are not
    // counted.
    const long before = allocations.load();
    for (int i = 0; i < 100000; ++i) {
        Diag::logPlaying();
        Diag::logEngineMessage("连接被服务器断开", "断开：");
        Diag::logReplay("新闻", "http://1.2.3.4/replay");
        Diag::logProgramTable("PMT 0x1000");
    }
    // Four writers per round times 100000 rounds is the 400000 calls in the message.
    const long offAllocations = allocations.load() - before;
    std::printf("diag writer off    %ld allocations in 400000 calls (budget 0)          %s\n", offAllocations,
                offAllocations == 0 ? "ok" : "OVER");

    // Redaction of 120-character lines.
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
        // Each line holds URLs with user info, numeric and named hosts and ports for redaction to
        // find. At most 113 bytes long, it is always padded with x to 120 bytes.
        std::string line = "失败：rtsp://admin:pw" + std::to_string(i) + "@192.168.1." + std::to_string(i % 250) +
                           ":554/Streaming/Channels/101 then cdn" + std::to_string(i) + ".example.com:8080/live/u/p/1.ts";
        line.resize(120, 'x');
        lines.push_back(line);
    }
    std::vector<double> perLine;
    // sink sums the output sizes so that the redact and gzip results are used. main returns 1 if
    // sink stays zero.
    size_t sink = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (const std::string& line : lines) sink += Diag::redact(line).size();
        // Each round's time is divided by the 2000 lines, giving microseconds per line.
        perLine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(lines.size()));
    }
    const double redactMicros = median(perLine);
    std::printf("diag redact        %.2f µs per 120-character line (budget 20 µs)   %s\n", redactMicros,
                redactMicros < 20 ? "ok" : "OVER");

    // gzip of 1 MiB against the gzip program.
    const std::string text = logText(1 << 20);
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "orbeline-diag-bench.log";
    std::ofstream(file, std::ios::binary) << text;
    std::vector<double> ours, theirs;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        // Diag::gzip is timed on the bytes in memory, while the gzip program reads the file
        // written above and has its process start-up inside its time.
        const auto member = Diag::gzip(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        sink += member ? member->size() : 0;
        start = Clock::now();
        const std::string command = "gzip -6 -c " + testsupport::shell_quote(file) + " > /dev/null";
        // A failed gzip run ends the program with 1 before the gzip result is printed.
        if (std::system(command.c_str()) != 0) return 1;
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::filesystem::remove(file);
    const double oursMs = median(ours), theirsMs = median(theirs);
    // Passes when Diag::gzip's median is within 110 % of gzip's: 33 ms against 30 ms is ok, and 34
    // ms is OVER.
    std::printf("diag gzip 1 MiB    %.1f ms, gzip -6 -c %.1f ms (budget 110 %%)        %s\n", oursMs, theirsMs,
                oursMs <= theirsMs * 1.1 ? "ok" : "OVER");
    return sink == 0 ? 1 : 0;
}
