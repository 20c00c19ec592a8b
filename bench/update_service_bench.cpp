// The installer service on an archive just under the 200 MiB cap: verify, unpack and swap, on
// ext4 (the build folder) and tmpfs (/dev/shm), against "sha256sum f && unzip -q f" of the same
// archive in the same run. Prints median seconds of both, their ratio and the service's peak RSS.
// Usage: update_service_bench [rounds]
#include "updater/Service.h"

#include "bench_timing.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whole MiB blocks (the writer rounds up): the archive lands just under the 209 715 200-byte cap.
constexpr size_t kPayloadBytes = size_t(199) << 20;

// The single quotes keep spaces in the path intact through the shell.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The output is read to its end before pclose, so a child writing a lot cannot block on a full
// pipe. Only stdout is captured. The result is true only when the shell's exit status is 0.
bool sh(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    std::string text;
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    if (out) *out = text;
    return pclose(pipe) == 0;
}

// This removes the trailing newline that openssl and base64 output end with. For example, "abc=\n"
// becomes "abc=".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// This writes a minimal bundle: an Info.json carrying the version code and an executable stub. The
// installed copy is 100 and the archive is 101, so the install is an upgrade.
void writeInfo(const fs::path& bundle, int code) {
    fs::create_directories(bundle / "Contents/bin");
    std::ofstream(bundle / "Contents/Info.json") << R"({"CFBundleIdentifier":"io.orbeline.mac","CFBundleVersion":")" << code << "\"}";
    std::ofstream(bundle / "Contents/bin/Orbeline") << "#!/bin/sh\n";
    fs::permissions(bundle / "Contents/bin/Orbeline", fs::perms(0755));
}

struct Setup {
    fs::path dir, zip, bundleKey;
    std::string releasePublic, bundlePublic, sha256, signature;
    int64_t size = 0;
};

// Each call starts from an empty folder with two fresh ed25519 key pairs. For Ed25519, the last 32
// bytes of the DER public key are the raw key, and these are kept as base64.
bool prepare(Setup& s) {
    fs::remove_all(s.dir);
    fs::create_directories(s.dir / "src");
    const fs::path release = s.dir / "release.pem";
    s.bundleKey = s.dir / "bundle.pem";
    const std::string pub = " -pubout -outform DER | tail -c 32 | base64 -w0";
    if (!sh("openssl genpkey -algorithm ed25519 -out " + quoted(release)) || !sh("openssl genpkey -algorithm ed25519 -out " + quoted(s.bundleKey)) ||
        !sh("openssl pkey -in " + quoted(release) + pub, &s.releasePublic) || !sh("openssl pkey -in " + quoted(s.bundleKey) + pub, &s.bundlePublic))
        return false;
    // The version-101 bundle carries the random payload and is signed with the bundle key. It is
    // then zipped, and the zip is signed with the release key by MAKE_BUNDLE, whose output is the
    // feed read below.
    const fs::path fresh = s.dir / "src/Orbeline.app";
    writeInfo(fresh, 101);
    fs::create_directories(fresh / "Contents/Resources");
    benchtiming::write_random_file(fresh / "Contents/Resources/blob", kPayloadBytes);
    s.zip = s.dir / "Orbeline-101.zip";
    std::string feed;
    if (!sh("python3 " MAKE_BUNDLE " sign " + quoted(fresh) + " --key " + quoted(s.bundleKey)) ||
        !sh("cd " + quoted(s.dir / "src") + " && bsdtar --format zip -cf " + quoted(s.zip) + " Orbeline.app") ||
        !sh("python3 " MAKE_BUNDLE " release " + quoted(s.zip) + " 101 --key " + quoted(release), &feed))
        return false;
    // Once zipped, the source bundle is deleted, leaving only the archive and keys on disk.
    fs::remove_all(fresh);
    auto field = [&](const std::string& key) {
        const auto at = feed.find("\"" + key + "\": ");
        // The value starts key.size() + 4 characters after the match, skipping two quotes, the
        // colon and the space. It ends at the next comma or brace, and a quoted value loses its
        // quotes.
        const auto start = at + key.size() + 4;
        const auto end = feed.find_first_of(",}", start);
        std::string value = feed.substr(start, end - start);
        if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
        return value;
    };
    s.sha256 = field("sha256");
    s.size = std::stoll(field("size"));
    s.signature = field("signature");
    // The archive must stay below 209 715 200 bytes (200 MiB); otherwise prepare reports failure.
    return s.size < 209715200;
}

// One installation in a child process: its seconds and peak RSS in KiB.
bool installOnce(const Setup& s, double& seconds, long& rssKiB) {
    const fs::path place = s.dir / "place";
    // The target is rebuilt each round, so every install replaces a freshly signed version-100
    // bundle.
    fs::remove_all(place);
    const fs::path app = place / "Orbeline.app";
    writeInfo(app, 100);
    if (!sh("python3 " MAKE_BUNDLE " sign " + quoted(app) + " --key " + quoted(s.bundleKey))) return false;
    // The clock starts before fork, so the measured seconds include forking and reaping the child.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // The service runs in its own child, so the RSS reported by wait4 belongs to that child alone.
    // _exit skips the parent's exit handlers in the child. The child exits 0 only when install
    // returns an empty reply.
    if (pid == 0) {
        ob::updater::ServiceConfig config;
        config.ownBundle = fs::canonical(app);
        config.caches = s.dir / "cache";
        config.releaseKey = ob::updater::decodeKey(trimmed(s.releasePublic));
        config.bundleKey = ob::updater::decodeKey(trimmed(s.bundlePublic));
        ob::updater::Service service(std::move(config));
        const int fd = open(s.zip.c_str(), O_RDONLY | O_CLOEXEC);
        const auto reply = service.install({s.zip.string(), 101, s.sha256, s.size, s.signature, fs::canonical(app).string()}, fd);
        _exit(reply ? 1 : 0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rssKiB = usage.ru_maxrss;
    // A round counts as an install only if the child exited normally with status 0; a signal or a
    // non-zero code means refused.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(const char* name, const fs::path& dir, int rounds) {
    Setup s;
    s.dir = dir;
    if (!prepare(s)) {
        std::printf("%s: skipped, the archive could not be made\n", name);
        return;
    }
    std::vector<double> ours, theirs;
    long peak = 0;
    for (int round = 0; round < rounds; ++round) {
        double seconds = 0;
        long rss = 0;
        // The first refusal ends this file system's run, so no medians are printed for it.
        if (!installOnce(s, seconds, rss)) {
            std::printf("%s: the service refused the archive\n", name);
            return;
        }
        ours.push_back(seconds);
        peak = std::max(peak, rss);
        const fs::path out = s.dir / "unzipped";
        // The reference output is cleared before and after each unzip, so it unpacks into an empty
        // folder and leaves no files behind.
        fs::remove_all(out);
        bool ok = false;
        theirs.push_back(benchtiming::seconds_of(
            [&] { return sh("sha256sum " + quoted(s.zip) + " >/dev/null && unzip -q " + quoted(s.zip) + " -d " + quoted(out)); }, ok));
        fs::remove_all(out);
    }
    // The medians of the rounds are compared. For example, 3.0 s against 2.0 s gives a ratio of
    // 1.50, which is exactly at the limit. ru_maxrss is in KiB, so it is divided by 1024 to get
    // MiB.
    const double a = benchtiming::median(ours), b = benchtiming::median(theirs);
    std::printf("%s: service %.3f s, sha256sum+unzip %.3f s, ratio %.2f (limit 1.5), peak RSS %.1f MiB (limit 64)\n", name, a, b,
                a / b, double(peak) / 1024.0);
    fs::remove_all(s.dir);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument reads as 0 and is raised to 1. With no argument the default is 3
    // rounds.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    run("ext4", fs::path(ORBELINE_BENCH_WORK_DIR) / "update-service", rounds);
    // The tmpfs pass runs only when /dev/shm exists.
    if (fs::is_directory("/dev/shm")) run("tmpfs", "/dev/shm/orbeline-update-bench", rounds);
    return 0;
}
