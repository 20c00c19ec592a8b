// Download throughput of the HTTP client from a loopback nginx, against `curl -o /dev/null` on
// the same 256 MiB file in the same run (median of interleaved runs). Both discard the bytes.
// Usage: http_download_bench [rounds]
#include "platform/exec/SerialQueue.h"
#include "platform/net/HttpClient.h"

#include "HttpPeers.h"
#include "bench_timing.h"
#include "PlatTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <vector>

namespace {

constexpr size_t kFileBytes = 256u * 1024 * 1024;

using benchtiming::median;
using benchtiming::seconds_of;

class Sink : public ob::plat::HttpTaskDelegate {
public:
    void didReceiveData(std::span<const uint8_t> data) override { bytes += data.size(); }
    void didComplete(std::optional<ob::plat::NetError> error) override { done.set_value(!error); }
    size_t bytes = 0;
    std::promise<bool> done;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    if (argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9') rounds = std::atoi(argv[1]);
    const httppeers::Nginx* nginx = httppeers::nginx();
    if (!nginx) {
        std::fprintf(stderr, "http_download_bench: skipped, nginx cannot run here\n");
        return 0;
    }
    benchtiming::write_random_file(nginx->www / "big.bin", kFileBytes);
    const std::string url = nginx->url("/big.bin");
    ob::plat::SerialQueue queue("orbeline.net");
    ob::plat::HttpClient client(queue);
    ob::plat::HttpGroup group(client);
    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        bool ok = false;
        ours.push_back(seconds_of([&] {
            auto sink = std::make_shared<Sink>();
            auto done = sink->done.get_future();
            ob::plat::HttpRequest request;
            request.url = url;
            group.start(request, sink);
            return done.get() && sink->bytes == kFileBytes;
        }, ok));
        if (!ok) {
            std::fprintf(stderr, "http_download_bench: HttpClient download failed\n");
            return 1;
        }
        theirs.push_back(seconds_of([&] { return plattest::run("curl -s -o /dev/null '" + url + "'") == 0; }, ok));
        if (!ok) {
            std::fprintf(stderr, "http_download_bench: curl failed\n");
            return 1;
        }
    }
    const double mib = double(kFileBytes) / (1024.0 * 1024.0);
    std::printf("http_download_bench: HttpClient %.0f MiB/s, curl %.0f MiB/s, time ratio %.3f (goal <= 1.10)\n",
                mib / median(ours), mib / median(theirs), median(ours) / median(theirs));
    return 0;
}
