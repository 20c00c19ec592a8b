// DASH: parsing a 5,000-segment SegmentTimeline manifest and a 30-representation manifest, and
// common-encryption decryption throughput against OpenSSL's AES-CTR and AES-CBC on the same
// bytes (OpenSSL is linked here only, as the reference a user's other player would run).
// Runs are repeated and interleaved; the medians are the numbers to read.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <numeric>
#include <string>
#include <vector>

#include "adaptive/cenc.h"
#include "adaptive/mpd.h"
#include "interleaved_main.h"

namespace {

// Builds a dynamic manifest with one representation whose SegmentTimeline lists `segments` S
// elements, each with an explicit start t and duration d.
std::string timeline_manifest(int segments) {
    std::string text = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" "
                       "availabilityStartTime=\"2026-12-12T00:00:00Z\" timeShiftBufferDepth=\"PT8H\" minimumUpdatePeriod=\"PT2S\">\n"
                       "<Period id=\"1\" start=\"PT0S\"><AdaptationSet contentType=\"video\" mimeType=\"video/mp4\">"
                       "<Representation id=\"v\" bandwidth=\"5000000\" codecs=\"avc1.640028\" width=\"1920\" height=\"1080\">"
                       "<SegmentTemplate timescale=\"90000\" media=\"v/$Time$.m4s\" initialization=\"v/init.mp4\"><SegmentTimeline>\n";
    uint64_t t = 0;
    for (int i = 0; i < segments; ++i) {
        // Durations cycle through 540000, 540090 and 540180 ticks, so no two neighbours share a
        // duration; at timescale 90000 these are 6 s plus 0, 1 or 2 ms.
        const uint64_t d = 540000 + uint64_t(i % 3) * 90;
        text += "<S t=\"" + std::to_string(t) + "\" d=\"" + std::to_string(d) + "\"/>\n";
        // t is the sum of the earlier durations, so each entry starts where the last one ended: 0,
        // 540000, 1080090, and so on.
        t += d;
    }
    return text + "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>\n";
}

// Builds a static manifest with one shared SegmentTemplate and `representations` Representation
// entries, each carrying a ContentProtection element.
std::string wide_manifest(int representations) {
    std::string text = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                       "mediaPresentationDuration=\"PT2H\"><Period>\n<AdaptationSet contentType=\"video\" mimeType=\"video/mp4\">"
                       "<SegmentTemplate timescale=\"1000\" duration=\"4000\" media=\"$RepresentationID$/$Number$.m4s\" "
                       "initialization=\"$RepresentationID$/init.mp4\"/>\n";
    for (int i = 0; i < representations; ++i) {
        // Heights cycle in ten steps of 108, from 144 to 1116. Widths are 16/9 of the height in
        // integer division: i = 3 gives height 468 and width 832.
        const int height = 144 + (i % 10) * 108;
        // Bandwidth rises 97000 per entry, so 30 entries run from 300000 to 3113000.
        text += "<Representation id=\"v" + std::to_string(i) + "\" bandwidth=\"" + std::to_string(300000 + i * 97000) +
                "\" codecs=\"avc1.64001f\" width=\"" + std::to_string(height * 16 / 9) + "\" height=\"" +
                std::to_string(height) + "\"><ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" "
                "value=\"cenc\" cenc:default_KID=\"10000000-1000-1000-1000-100000000001\"/></Representation>\n";
    }
    return text + "</AdaptationSet></Period></MPD>\n";
}

void BM_ParseTimeline5000(benchmark::State& state) {
    const std::string text = timeline_manifest(5000);
    // The parse result goes to DoNotOptimize so the compiler cannot discard the call.
    for (auto _ : state) benchmark::DoNotOptimize(mpd::parse(text, "https://cdn.example.com/live/manifest.mpd"));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseTimeline5000)->Unit(benchmark::kMicrosecond);

void BM_Parse30Representations(benchmark::State& state) {
    const std::string text = wide_manifest(30);
    for (auto _ : state) benchmark::DoNotOptimize(mpd::parse(text, "https://cdn.example.com/vod/manifest.mpd"));
}
BENCHMARK(BM_Parse30Representations)->Unit(benchmark::kMicrosecond);

// One MiB is a whole number of 16-byte AES blocks. All four decryption benchmarks use this same
// size, so their byte rates compare.
constexpr size_t kSampleBytes = 1 << 20;
const std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const aes::Block kIv = {9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0};

std::vector<uint8_t> sample_bytes() {
    std::vector<uint8_t> bytes(kSampleBytes);
    // iota on uint8_t wraps, so the bytes repeat 0 to 255 through the whole buffer.
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

mp4::Protection protection(uint8_t scheme) {
    mp4::Protection p;
    p.scheme = scheme;
    p.key = aes::expand_key(kKey);
    // The key state follows what aes::expand_key reports in key.hardware, so the cenc benchmarks
    // take the path this machine's expanded key selects.
    p.key_state = p.key.hardware ? mp4::KeyState::Hardware : mp4::KeyState::Software;
    return p;
}

void BM_CencDecrypt(benchmark::State& state) {
    std::vector<uint8_t> bytes = sample_bytes();
    const mp4::Protection p = protection(0);
    // The same buffer and IV are passed every round, and the result is handed to DoNotOptimize so
    // the call stays.
    for (auto _ : state) benchmark::DoNotOptimize(cenc::decrypt_sample(p, bytes, kIv, {}));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSampleBytes));
}
BENCHMARK(BM_CencDecrypt);

void BM_OpenSslAesCtr(benchmark::State& state) {
    std::vector<uint8_t> bytes = sample_bytes();
    // One context serves every round and is freed once after the loop.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int produced = 0;
        // Initialising inside the loop resets the counter to kIv each round, so every round starts
        // from the same cipher state. The set-up cost is counted in the time.
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.data(), kIv.data());
        // The buffer is decrypted in place over its full length. produced is handed to
        // DoNotOptimize so the call has an observed result.
        EVP_DecryptUpdate(ctx, bytes.data(), &produced, bytes.data(), int(bytes.size()));
        benchmark::DoNotOptimize(produced);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSampleBytes));
}
BENCHMARK(BM_OpenSslAesCtr);

// cbcs with no pattern decrypts every whole block: the same work as plain CBC.
void BM_CbcsDecrypt(benchmark::State& state) {
    std::vector<uint8_t> bytes = sample_bytes();
    const mp4::Protection p = protection(1);
    for (auto _ : state) benchmark::DoNotOptimize(cenc::decrypt_sample(p, bytes, kIv, {}));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSampleBytes));
}
BENCHMARK(BM_CbcsDecrypt);

void BM_OpenSslAesCbc(benchmark::State& state) {
    std::vector<uint8_t> bytes = sample_bytes();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int produced = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data());
        // Padding is off because the buffer has no padding block. With padding on, OpenSSL holds
        // back the last block for a later final call.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, bytes.data(), &produced, bytes.data(), int(bytes.size()));
        benchmark::DoNotOptimize(produced);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSampleBytes));
}
BENCHMARK(BM_OpenSslAesCbc);

}  // namespace

int main(int argc, char** argv) {
    // The registered benchmarks run through run_interleaved in place of BENCHMARK_MAIN.
    return benchtiming::run_interleaved(argc, argv);
}
