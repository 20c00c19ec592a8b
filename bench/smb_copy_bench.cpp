// Copy throughput of the SMB client from a loopback smbd, against smbclient's "get" of the
// same 256 MiB file in the same run. Prints MB/s of both and their ratio.
// Usage: smb_copy_bench [rounds]
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "orbeline/ffi.h"
#include "smb_server.h"
#include "test_support.h"

namespace {

// 256 MiB is 268,435,456 bytes, the size the fetch's reply must begin with.
constexpr size_t kFileBytes = 256u * 1024 * 1024;

using benchtiming::median;
using benchtiming::seconds_of;

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    // Only an argument starting with a digit from 1 to 9 replaces the default of five rounds; "0",
    // a negative number or text keeps five, and "12x" gives twelve.
    if (argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9') rounds = std::atoi(argv[1]);
    const auto dir = std::filesystem::temp_directory_path() / "orbeline-smb-bench";
    std::string why;
    auto server = testsupport::SmbServer::start(dir / "server", {}, why);
    // A host where smbd cannot run skips with exit status 0 rather than failing.
    if (!server) {
        std::fprintf(stderr, "smb_copy_bench: skipped, smbd cannot run here: %s\n", why.c_str());
        return 0;
    }
    benchtiming::write_random_file(server->userShare() / "big.bin", kFileBytes);
    const std::string address = server->address("user/big.bin");
    const auto ours = dir / "ours.bin";
    const auto theirs = dir / "theirs.bin";
    std::vector<double> ourSeconds, theirSeconds, theirSignedSeconds;
    for (int round = 0; round < rounds; ++round) {
        bool ok = false;
        ourSeconds.push_back(seconds_of(
            [&] {
                char* answer = ffi_fetch_smb_file(address.c_str(), server->user().c_str(), server->password().c_str(),
                                                  ours.c_str(), "");
                // A copy counts only when the reply starts with the expected size field; rfind at
                // position 0 is a prefix test. A null reply is a failure and prints "(null)".
                const bool copied = answer && std::string(answer).rfind("{\"size\":268435456,", 0) == 0;
                if (!copied) std::fprintf(stderr, "ours: %s\n", answer ? answer : "(null)");
                // The reply goes back to ffi_free_string whether or not the copy succeeded.
                ffi_free_string(answer);
                return copied;
            },
            ok));
        // A failed copy ends the run with status 1 before any rate is printed.
        if (!ok) return 1;
        theirSeconds.push_back(seconds_of(
            [&] { return server->smbclient("user", "get big.bin \"" + theirs.string() + "\"", nullptr) == 0; },
            ok));
        if (!ok) {
            std::fprintf(stderr, "smbclient get failed\n");
            return 1;
        }
        // smbclient does not sign by default; this row shows it doing the signing work we do.
        theirSignedSeconds.push_back(seconds_of(
            [&] {
                return server->smbclient("user", "get big.bin \"" + theirs.string() + "\"", nullptr,
                                         "--client-protection=sign") == 0;
            },
            ok));
    }
    // Rates use decimal megabytes, about 268.4 MB divided by the median seconds, so one slow round
    // does not skew the result.
    const double mb = double(kFileBytes) / 1e6;
    const double ourRate = mb / median(ourSeconds), theirRate = mb / median(theirSeconds);
    const double theirSignedRate = mb / median(theirSignedSeconds);
    std::printf("smb copy of 256 MiB over loopback, median of %d rounds\n", rounds);
    std::printf("  orbeline (signed)   %8.1f MB/s\n", ourRate);
    // A ratio above 1 means the client here copied faster than smbclient.
    std::printf("  smbclient           %8.1f MB/s   ratio %.2f\n", theirRate, ourRate / theirRate);
    std::printf("  smbclient (signed)  %8.1f MB/s   ratio %.2f\n", theirSignedRate, ourRate / theirSignedRate);
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    // The server is stopped first, then the folder that held its share is removed.
    server.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
