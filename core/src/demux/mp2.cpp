#include "demux/mp2.h"

#include <cstring>

#ifdef __has_include
#if __has_include(<mpg123.h>)
#include <mpg123.h>
#define ORBELINE_HAVE_MPG123 1
#endif
#endif

namespace mp2 {
namespace {

constexpr uint16_t kKbps[2][3][16] = {
    // MPEG-1: Layer I, II, III
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    // MPEG-2 and 2.5: Layer I, then II and III share a table
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
constexpr uint32_t kRates[3] = {44100, 48000, 32000};

// The sync pattern and fields that are not reserved (version, layer, bitrate 15, rate index 3).
bool header_candidate(const uint8_t* b) {
    return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && ((b[1] >> 3) & 3) != 1 && ((b[1] >> 1) & 3) != 0 &&
           (b[2] >> 4) != 15 && ((b[2] >> 2) & 3) != 3;
}

}  // namespace

std::optional<FrameInfo> check_frame(std::span<const uint8_t> bytes) {
    size_t at = 0;
    while (at + 4 <= bytes.size() && !header_candidate(bytes.data() + at)) ++at;
    if (at + 4 > bytes.size()) return std::nullopt;
    const uint8_t* h = bytes.data() + at;
    const unsigned version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const unsigned layer = 4 - ((h[1] >> 1) & 3);
    const unsigned bitrateIndex = h[2] >> 4;
    if (bitrateIndex == 0) return std::nullopt;  // free format
    const bool mpeg1 = version == 3;
    const uint32_t kbps = kKbps[mpeg1 ? 0 : 1][layer - 1][bitrateIndex];
    const bool mono = (h[3] >> 6) == 3;
    // The forbidden bitrate/mode pairs are an MPEG-1 Layer II rule; the lower sample rates
    // of MPEG-2 allow 32 to 80 kbit/s in stereo.
    if (mpeg1 && layer == 2) {
        if (mono && kbps >= 224) return std::nullopt;
        if (!mono && (kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80)) return std::nullopt;
    }
    uint32_t rate = kRates[(h[2] >> 2) & 3];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    const unsigned padding = (h[2] >> 1) & 1;
    size_t length = 0;
    if (layer == 1) {
        length = (12ull * kbps * 1000 / rate + padding) * 4;
    } else {
        const uint64_t coefficient = (layer == 3 && !mpeg1) ? 72 : 144;
        length = coefficient * kbps * 1000 / rate + padding;
    }
    if (bytes.size() - at != length) return std::nullopt;
    const bool crcPresent = (h[1] & 1) == 0;
    if (crcPresent && length < 6) return std::nullopt;
    FrameInfo info;
    info.headerOffset = at;
    info.frameLength = length;
    info.sampleRate = rate;
    info.channels = mono ? 1 : 2;
    info.layer = layer;
    return info;
}

#ifdef ORBELINE_HAVE_MPG123

void Decoder::Mpg123Deleter::operator()(void* handle) const {
    auto* mh = static_cast<mpg123_handle*>(handle);
    mpg123_close(mh);
    mpg123_delete(mh);
}

Decoder::Decoder() {
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    if (!mh) return;
    handle_.reset(mh);
    // Whole frames are fed one at a time: decode each at once, without waiting for the next header.
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD | MPG123_NO_RESYNC, 0);
    mpg123_format_none(mh);
    for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
        mpg123_format(mh, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) != MPG123_OK) handle_.reset();
}

Decoder::~Decoder() = default;

bool Decoder::reopen() {
    auto* mh = static_cast<mpg123_handle*>(handle_.get());
    mpg123_close(mh);
    return mpg123_open_feed(mh) == MPG123_OK;
}

size_t Decoder::decode(std::span<const uint8_t> bytes) {
    pcm_.clear();
    if (!handle_) return 0;
    const auto info = check_frame(bytes);
    if (!info) return 0;
    auto* mh = static_cast<mpg123_handle*>(handle_.get());
    // A new layout or rate starts the decoder afresh, so no stale state is mixed in.
    if (info->channels != channels_ || info->sampleRate != sampleRate_ || info->layer != layer_) {
        if (!reopen()) return 0;
        channels_ = info->channels;
        sampleRate_ = info->sampleRate;
        layer_ = info->layer;
    }
    const auto frame = bytes.subspan(info->headerOffset, info->frameLength);
    if (mpg123_feed(mh, frame.data(), frame.size()) != MPG123_OK) {
        reopen();
        return 0;
    }
    std::vector<int16_t> out;
    bool failed = false;
    while (true) {
        off_t frameNumber = 0;
        unsigned char* audio = nullptr;
        size_t audioBytes = 0;
        const int rc = mpg123_decode_frame(mh, &frameNumber, &audio, &audioBytes);
        if (rc == MPG123_NEW_FORMAT) continue;
        if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) break;
        if (rc != MPG123_OK) {
            failed = true;
            break;
        }
        const size_t samples = audioBytes / sizeof(int16_t);
        const size_t old = out.size();
        out.resize(old + samples);
        if (samples) std::memcpy(out.data() + old, audio, samples * sizeof(int16_t));
    }
    if (failed || out.empty()) {
        // Whatever the decoder kept of the bad frame must not reach the next one.
        reopen();
        channels_ = 0;
        return 0;
    }
    pcm_ = std::move(out);
    return pcm_.size() / channels_;
}

#else

void Decoder::Mpg123Deleter::operator()(void*) const {}
Decoder::Decoder() = default;
Decoder::~Decoder() = default;
bool Decoder::reopen() { return false; }
size_t Decoder::decode(std::span<const uint8_t>) { return 0; }

#endif

}  // namespace mp2
