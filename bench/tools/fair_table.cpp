// One table of the core against the programs a user would otherwise run: every figure is the
// median of interleaved runs in this one invocation, each run a fresh process (first-run
// figures), the files read once beforehand so both sides find them in the page cache, peak
// memory from the process's own rusage, the same bytes and the same work on both sides.
// Usage: fair_table WORK_DIR [ROUNDS]   (orbeline_work sits beside this program)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "png_pictures.h"
#include "smb_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Command = std::vector<std::string>;

// One finished child process. seconds is wall time from just before fork until the child is
// reaped, so it includes fork, exec and start-up; the CPU and memory figures come from the rusage
// that wait4 returns for that child alone.
struct Run {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system time: steadier than wall time on a loaded machine
    double system_seconds = 0;  // the kernel's part: mostly pages handed out fresh
    double peak_mib = 0;     // the process's peak resident size
    std::map<std::string, double> figures;  // "key=value" words the process printed
};

// Splits the child's stdout at spaces and newlines and keeps each word that contains '='. For
// "frames=12 core_gbps=2.5\n" the result is {frames: 12, core_gbps: 2.5}. Words without '=' are
// skipped, including the empty ones between two separators. A repeated key keeps its last value,
// and a value strtod cannot read becomes 0.
std::map<std::string, double> parse_figures(const std::string& out) {
    std::map<std::string, double> figures;
    size_t pos = 0;
    while (pos < out.size()) {
        // With no separator left, find_first_of returns npos, and min caps it at the string's size
        // so the last word is still read. end + 1 then passes size and ends the loop.
        const size_t end = std::min(out.find_first_of(" \n", pos), out.size());
        const std::string word = out.substr(pos, end - pos);
        const size_t eq = word.find('=');
        if (eq != std::string::npos) figures[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
        pos = end + 1;
    }
    return figures;
}

// Runs a program with its output in a pipe and stdin from /dev/null; nothing when it fails.
std::optional<Run> run(const Command& command) {
    // O_CLOEXEC keeps both pipe ends out of the executed program. The copy that dup2 makes on fd 1
    // does not carry the flag, so only the child's stdout survives exec.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> argv;
    // argv points into command's own strings, so command must stay alive until execvp has run,
    // which it does here.
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // The clock starts before fork, so process creation and the exec are part of the measured
    // time, as a user would experience a fresh start.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only stdin and stdout are redirected. The child's stderr stays on fair_table's stderr,
        // so its error messages still show.
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(pipeFds[1], 1);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. Exit code 127 makes the parent's status check report the
        // command as failed.
        _exit(127);
    }
    // The parent must close its write end, or read would never see end of file after the child
    // exits.
    close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // The loop reads until end of file and retries a read that a signal interrupted. Any other
    // error stops reading, and the exit status then decides the result.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    // A failed fork (pid < 0) is caught only here. By this point the read loop has already met end
    // of file at once, because the parent closed the only write end.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A nonzero exit or a death by signal discards the run, and interleave then gives up on the
    // whole row.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "fair_table: %s failed (status %d)\n", command[0].c_str(), status);
        return std::nullopt;
    }
    const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
    return Run{seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime), cpu(usage.ru_stime),
               static_cast<double>(usage.ru_maxrss) / 1024, parse_figures(out)};
}

// All the runs of one command within one row. Each figure is the median over the runs, and with no
// runs it is 0.
struct Side {
    std::vector<Run> runs;
    double median(const std::function<double(const Run&)>& of) const {
        std::vector<double> values;
        for (const Run& r : runs) values.push_back(of(r));
        return values.empty() ? 0 : benchtiming::median(values);
    }
    double seconds() const { return median([](const Run& r) { return r.seconds; }); }
    double cpu_seconds() const { return median([](const Run& r) { return r.cpu_seconds; }); }
    double system_seconds() const { return median([](const Run& r) { return r.system_seconds; }); }
    double peak_mib() const { return median([](const Run& r) { return r.peak_mib; }); }
    // A run that did not print the key counts as 0, which pulls the median down rather than
    // skipping that run.
    double figure(const std::string& key) const {
        return median([&key](const Run& r) { return r.figures.count(key) ? r.figures.at(key) : 0.0; });
    }
};

// One unmeasured round (page cache, program start-up files), then rounds of both sides,
// alternating which goes first.
bool interleave(int rounds, const Command& ours, const Command* peer, Side& oursSide, Side& peerSide) {
    // The warm-up results are discarded. With a null peer only ours runs, and peerSide stays
    // empty. Any failure returns false at once and leaves partial runs behind, which callers then
    // report as failed.
    if (!run(ours) || (peer && !run(*peer))) return false;
    for (int round = 0; round < rounds; ++round) {
        // Odd rounds put the peer first. For rounds = 5 the order is O P, P O, O P, P O, O P, so
        // neither side always benefits from running second.
        const bool peerFirst = peer && round % 2 == 1;
        if (peerFirst) {
            auto p = run(*peer);
            if (!p) return false;
            peerSide.runs.push_back(*p);
        }
        auto o = run(ours);
        if (!o) return false;
        oursSide.runs.push_back(*o);
        if (peer && !peerFirst) {
            auto p = run(*peer);
            if (!p) return false;
            peerSide.runs.push_back(*p);
        }
    }
    return true;
}

// Echoes the command to stderr before running it. std::system returns 0 only when the shell ran
// and the command exited with 0.
bool shell(const std::string& command) {
    std::fprintf(stderr, "fair_table: %s\n", command.c_str());
    return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& path) { return testsupport::shell_quote(path.string()); }

// Makes a file once; later invocations reuse it.
bool ensure(const fs::path& path, const std::function<bool(const fs::path&)>& make) {
    if (fs::exists(path)) return true;
    // make writes under a ".part" name, and only a successful make is renamed into place. A crash
    // or failure therefore leaves nothing under the final name for a later invocation to reuse.
    const fs::path temp = path.string() + ".part";
    if (!make(temp)) return false;
    fs::rename(temp, path);
    return true;
}

// Reads the whole file once and throws the bytes away, so both sides then find it in the page
// cache.
void warm(const fs::path& path) { shell("cat " + quoted(path) + " > /dev/null"); }

// Decimal megabytes (1e6 bytes) for file sizes and throughput, while peak memory is given in MiB.
double mb(const fs::path& path) { return static_cast<double>(fs::file_size(path)) / 1e6; }

struct Row {
    std::string work, ours, peer, ratio, goal, memory;
};

// Prints a Markdown table on stdout, while progress lines go to stderr.
void print_table(const std::vector<Row>& rows) {
    std::printf("\n| work | orbeline | peer | ratio | goal | peak memory |\n|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.work.c_str(), r.ours.c_str(), r.peer.c_str(), r.ratio.c_str(),
                    r.goal.c_str(), r.memory.c_str());
    }
    std::fflush(stdout);
}

// The pattern may use up to three doubles. printf ignores the extra arguments the pattern does not
// name. The result is cut at 159 characters.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// Fills only the work and goal columns and marks ours as "failed".
Row failed(const std::string& work, const std::string& goal) { return {work, "failed", "", "", goal, ""}; }

Row ts_row(const fs::path& dir, const std::string& tool, int rounds) {
    const std::string work = "TS demux + access units, whole process, vs `ffmpeg -v quiet -i F -map 0 -c copy -f null -`";
    const std::string goal = "≥ 2.5×; in memory ≥ 2.5 GB/s";
    // The 300 s stream is made first, and the 1.2 GB file is built from it. Together with the
    // short-circuit &&, this means big is never made when source could not be.
    const fs::path source = dir / "ts_demux_bench.ts";  // the demux benchmark's stream, 300 s
    const fs::path big = dir / "ts_1200.ts";
    const bool made = ensure(source, [](const fs::path& out) {
        return shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000 "
                     "-t 300 -map 0:v -map 1:a -map 2:a -c:v libx264 -threads 2 -preset ultrafast -g 50 -b:v 8M -minrate 8M "
                     "-maxrate 8M -bufsize 4M -x264-params nal-hrd=cbr -c:a aac -b:a 128k -metadata:s:a:0 language=eng "
                     "-metadata:s:a:1 language=chi -f mpegts " + quoted(out));
    }) && ensure(big, [&source](const fs::path& out) {
        // Four passes of the stream with continuous timestamps: about 1.2 GB.
        return shell("ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop 3 -i " + quoted(source) +
                     " -map 0 -c copy -f mpegts " + quoted(out));
    });
    if (!made) return failed(work, goal);
    // Only the big file is warmed, because it is the only one either side reads.
    warm(big);
    Side ours, peer;
    const Command peerCommand{"ffmpeg", "-nostdin", "-v", "quiet", "-i", big.string(), "-map", "0", "-c", "copy", "-f", "null", "-"};
    // Both sides read the same file. The ratio column is peer time divided by ours, so a value
    // above 1 means the core was faster.
    if (!interleave(rounds, {tool, "ts", big.string()}, &peerCommand, ours, peer)) return failed(work, goal);
    const double size = mb(big);
    return {work + format(", %.0f MB", size),
            format("%.2f s (%.0f MB/s), cpu %.2f s", ours.seconds(), size / ours.seconds(), ours.cpu_seconds()) +
                format("; in memory %.2f GB/s (by CPU time %.2f GB/s)", ours.figure("core_gbps"), ours.figure("core_cpu_gbps")),
            format("%.2f s, cpu %.2f s", peer.seconds(), peer.cpu_seconds()),
            format("%.2f× faster (cpu %.2f×)", peer.seconds() / ours.seconds(), peer.cpu_seconds() / ours.cpu_seconds()), goal,
            format("%.0f MiB (ffmpeg %.0f MiB)", ours.peak_mib(), peer.peak_mib())};
}

// Has no peer. Rounds are raised to at least 7 because single runs are short and vary.
Row m3u_row(const fs::path& dir, const std::string& tool, int rounds) {
    const std::string work = "M3U import, 100,000 realistic channels, first run in a fresh process";
    const std::string goal = "< 150 ms; growth ≤ 2× the file";
    const fs::path list = dir / "list_100000.m3u";
    if (!ensure(list, [&tool](const fs::path& out) { return shell(tool + " gen-m3u 100000 " + quoted(out)); }))
        return failed(work, goal);
    warm(list);
    Side ours, none;
    // none stays empty because peer is null.
    if (!interleave(std::max(rounds, 7), {tool, "m3u", list.string()}, nullptr, ours, none)) return failed(work, goal);
    // growth_kib * 1024 bytes divided by the file's bytes. For example, 20480 KiB of growth over a
    // 10 MB list gives 20.0 MiB = 2.10× the file.
    const double size = mb(list);
    return {work + format(" (%.1f MB)", size),
            format("%.0f ms in the entry, %.0f ms the process (cpu %.0f ms", ours.figure("ms"), ours.seconds() * 1000,
                   ours.cpu_seconds() * 1000) +
                format(", of it %.0f ms in the kernel)", ours.system_seconds() * 1000),
            "(no peer)", "", goal,
            format("growth %.1f MiB = %.2f× the file", ours.figure("growth_kib") / 1024,
                   ours.figure("growth_kib") * 1024 / (size * 1e6))};
}

// Runs two interleaves, one on each guide size, and both write the same cache path, which is
// removed once both are done.
Row xmltv_row(const fs::path& dir, const std::string& tool, int rounds) {
    const std::string work = "XMLTV import into the cache, whole process, vs `xmllint --stream --noout`";
    const std::string goal = "≥ 3× at both sizes; peak flat (150 MB = 600 MB, < 64 MiB)";
    // 2,000 channels over 7 days make about 147 MB; four times the channels about 600 MB.
    const fs::path guide = dir / "guide_147.xml";
    const fs::path large = dir / "guide_600.xml";
    const bool made =
        ensure(guide, [&tool](const fs::path& out) { return shell(tool + " gen-xmltv 2000 7 " + quoted(out)); }) &&
        ensure(large, [&tool](const fs::path& out) { return shell(tool + " gen-xmltv 8000 7 " + quoted(out)); });
    // Each guide is warmed just before its own interleave, not both up front.
    if (!made) return failed(work, goal);
    warm(guide);
    const fs::path cache = dir / "guide.cache";
    Side ours, peer, oursLarge, peerLarge;
    const Command peerCommand{"xmllint", "--stream", "--noout", guide.string()};
    if (!interleave(rounds, {tool, "xmltv", guide.string(), cache.string()}, &peerCommand, ours, peer))
        return failed(work, goal);
    warm(large);
    const Command largePeerCommand{"xmllint", "--stream", "--noout", large.string()};
    // The large guide runs at most 3 rounds because each run is long.
    if (!interleave(std::min(rounds, 3), {tool, "xmltv", large.string(), cache.string()}, &largePeerCommand, oursLarge,
                    peerLarge))
        return failed(work, goal);
    fs::remove(cache);
    // The memory column gives xmllint's peak for the smaller guide only.
    return {work + format(", %.0f MB and %.0f MB", mb(guide), mb(large)),
            format("%.2f s, cpu %.2f s", ours.seconds(), ours.cpu_seconds()) +
                format("; %.2f s, cpu %.2f s", oursLarge.seconds(), oursLarge.cpu_seconds()),
            format("%.2f s, cpu %.2f s", peer.seconds(), peer.cpu_seconds()) +
                format("; %.2f s, cpu %.2f s", peerLarge.seconds(), peerLarge.cpu_seconds()),
            format("%.2f× faster (cpu %.2f×)", peer.seconds() / ours.seconds(), peer.cpu_seconds() / ours.cpu_seconds()) +
                format("; %.2f× (cpu %.2f×)", peerLarge.seconds() / oursLarge.seconds(),
                       peerLarge.cpu_seconds() / oursLarge.cpu_seconds()),
            goal,
            format("%.1f MiB at %.0f MB, %.1f MiB", ours.peak_mib(), mb(guide), oursLarge.peak_mib()) +
                format(" at %.0f MB (xmllint %.1f MiB)", mb(large), peer.peak_mib())};
}

// Needs no input file, because orbeline_work builds the playlist in memory from the segment count.
Row hls_row(const std::string& tool, int rounds) {
    const std::string work = "HLS media playlist of 10,000 segments through the flat interface (open, step, first fetch list)";
    const std::string goal = "< 2 ms";
    Side ours, none;
    if (!interleave(std::max(rounds, 7), {tool, "hls", "10000"}, nullptr, ours, none)) return failed(work, goal);
    return {work,
            format("%.2f ms (cpu %.2f ms, %.0f fresh pages)", ours.figure("ms"), ours.figure("cpu_ms"), ours.figure("faults")),
            "(no peer)", "", goal, format("%.1f MiB (process)", ours.peak_mib())};
}

// A server that cannot start produces a "skipped" row that gives the reason, not a "failed" one.
Row smb_row(const fs::path& dir, const std::string& tool, int rounds) {
    const std::string work = "SMB copy of 256 MiB over loopback, signed, written and synced, vs `smbclient --client-protection=sign get`, held to the client's dialects and at its default";
    const std::string goal = "≥ 90 % of smbclient";
    std::string why;
    auto server = testsupport::SmbServer::start(dir / "smb", {}, why);
    if (!server) return {work, "skipped: " + why, "", "", goal, ""};
    // 256 MiB of random data is written into the share and then warmed so the server reads it from
    // cache.
    const size_t bytes = 256u * 1024 * 1024;
    benchtiming::write_random_file(server->userShare() / "big.bin", bytes);
    warm(server->userShare() / "big.bin");
    const fs::path ours = dir / "smb_ours.bin";
    const fs::path theirs = dir / "smb_theirs.bin";
    // The core writes through a synced temporary file; smbclient's copy is synced as well. The
    // client offers dialects up to 3.0.2, where the server signs with AES-CMAC; smbclient by
    // default speaks 3.1.1 and gets AES-GMAC signing, which costs the server less per byte. The
    // same work is smbclient held to 3.0.2; its default is measured beside it.
    const auto peerScript = [&](const std::string& options) {
        // The sync runs only when smbclient succeeded, so a failed copy makes the shell, and
        // therefore the run, exit nonzero.
        return "smbclient " + options + "--client-protection=sign -p " + std::to_string(server->port()) + " -U " +
               testsupport::shell_quote(server->user() + "%" + server->password()) + " //127.0.0.1/user -c " +
               testsupport::shell_quote("get big.bin " + theirs.string()) + " >/dev/null 2>&1 && sync " + quoted(theirs);
    };
    const Command sameDialect{"/bin/sh", "-c", peerScript("--option='client max protocol=SMB3_02' ")};
    const Command defaultDialect{"/bin/sh", "-c", peerScript("")};
    const Command oursCommand{tool, "smb", server->address("user/big.bin"), server->user(), server->password(), ours.string()};
    Side oursSide, peerSide, oursAgain, defaultSide;
    // Ours is measured again beside the default-dialect client, so each peer is compared with core
    // runs taken in the same rounds.
    const bool ok = interleave(rounds, oursCommand, &sameDialect, oursSide, peerSide) &&
                    interleave(rounds, oursCommand, &defaultDialect, oursAgain, defaultSide);
    fs::remove(ours);
    fs::remove(theirs);
    if (!ok) return failed(work, goal);
    // Percent of smbclient is peer time divided by ours. For example, peer 2.0 s and ours 1.8 s
    // gives 111 %.
    const double size = static_cast<double>(bytes) / 1e6;
    return {work, format("%.0f MB/s (cpu %.2f s)", size / oursSide.seconds(), oursSide.cpu_seconds()),
            format("3.0.2: %.0f MB/s (cpu %.2f s); ", size / peerSide.seconds(), peerSide.cpu_seconds()) +
                format("default 3.1.1: %.0f MB/s (cpu %.2f s)", size / defaultSide.seconds(), defaultSide.cpu_seconds()),
            format("%.0f %% of smbclient at 3.0.2 (the same signing work); %.0f %% of its default 3.1.1",
                   100 * peerSide.seconds() / oursSide.seconds(), 100 * defaultSide.seconds() / oursAgain.seconds()),
            goal, format("%.0f MiB (smbclient %.0f MiB)", oursSide.peak_mib(), peerSide.peak_mib())};
}

// Pillow's decode of the same file into premultiplied RGBA ("RGBa"), timed inside the process too.
constexpr const char* kPillowDecode =
    "import io, sys, time\n"
    "from PIL import Image\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "start, cpu = time.perf_counter(), time.thread_time()\n"
    "image = Image.open(io.BytesIO(data)).convert('RGBa')\n"
    "print('ms=%.3f cpu_ms=%.3f' % ((time.perf_counter() - start) * 1e3, (time.thread_time() - cpu) * 1e3))\n";

// The pictures are made once for both rows. If making them fails, both rows are reported as
// failed.
std::vector<Row> png_rows(const fs::path& dir, const std::string& tool, int rounds) {
    const std::string goal = "faster than Pillow";
    const fs::path pictures = dir / "png";
    std::vector<Row> rows;
    const bool made = benchpng::make_pictures(pictures);
    for (const char* name : {"subtitle_1280x160_rgba.png", "photo_3840x1088_rgba.png"}) {
        const std::string work = std::string("PNG decode into premultiplied RGBA, ") + name +
                                 ", whole process, vs Pillow `Image.open(F).convert('RGBa')` in Debian's python3";
        if (!made) {
            rows.push_back(failed(work, goal));
            continue;
        }
        const fs::path file = pictures / name;
        warm(file);
        Side ours, peer;
        const Command peerCommand{"/usr/bin/python3", "-c", kPillowDecode, file.string()};
        // At least 7 rounds, as each run lasts only milliseconds.
        if (!interleave(std::max(rounds, 7), {tool, "png", file.string()}, &peerCommand, ours, peer)) {
            rows.push_back(failed(work, goal));
            continue;
        }
        // The ratio column gives two figures: the whole-process speed-up and the in-process decode
        // time alone, where Pillow's "ms" is divided by the core's.
        rows.push_back({work + format(", %.2f MB", mb(file)),
                        format("%.1f ms, cpu %.1f ms; decode %.2f ms", ours.seconds() * 1000, ours.cpu_seconds() * 1000,
                               ours.figure("ms")),
                        format("%.1f ms, cpu %.1f ms; decode %.2f ms", peer.seconds() * 1000, peer.cpu_seconds() * 1000,
                               peer.figure("ms")),
                        format("%.1f× faster (decode alone %.2f×)", peer.seconds() / ours.seconds(), peer.figure("ms") / ours.figure("ms")),
                        goal, format("%.1f MiB (python3 %.1f MiB)", ours.peak_mib(), peer.peak_mib())});
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fair_table WORK_DIR [ROUNDS] [ROW...]  (rows: ts m3u xmltv hls smb png)\n");
        return 2;
    }
    // The path is made absolute because it is passed to child processes and shell commands.
    const fs::path dir = fs::absolute(argv[1]);
    fs::create_directories(dir);
    // Defaults to 5 rounds. A value atoi cannot read gives 0, which max lifts to 1.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Row names start at the third argument. When none are given, every row runs.
    std::vector<std::string> wanted(argv + std::min(argc, 3), argv + argc);
    const auto wants = [&wanted](const char* row) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), row) != wanted.end();
    };
    // orbeline_work is looked up beside this executable's real path, not on PATH or relative to
    // the working directory.
    const std::string tool = (fs::canonical("/proc/self/exe").parent_path() / "orbeline_work").string();
    std::vector<Row> rows;
    // Each row is shown as it finishes, so a long run shows its progress.
    const auto add = [&rows](Row row) {
        std::fprintf(stderr, "fair_table: %s: %s | %s | %s\n", row.work.c_str(), row.ours.c_str(), row.peer.c_str(),
                     row.memory.c_str());
        rows.push_back(std::move(row));
    };
    // Rows always come out in this fixed order, whatever the order of the names on the command
    // line.
    if (wants("ts")) add(ts_row(dir, tool, rounds));
    if (wants("m3u")) add(m3u_row(dir, tool, rounds));
    if (wants("xmltv")) add(xmltv_row(dir, tool, rounds));
    if (wants("hls")) add(hls_row(tool, rounds));
    if (wants("smb")) add(smb_row(dir, tool, rounds));
    if (wants("png")) {
        for (Row& row : png_rows(dir, tool, rounds)) add(std::move(row));
    }
    print_table(rows);
    // The footer repeats the round count that was actually used. Some rows used at least 7 rounds
    // and the large XMLTV guide at most 3, so their counts differ from it.
    std::printf("\nMedians of %d interleaved rounds (after one unmeasured round), fresh processes, release build.\n", rounds);
    return 0;
}
