// MPEG audio Layer II decoding of one whole frame at a time, for channels whose audio the
// platform cannot decode. The decoding itself is libmpg123's; the frame checks are ours.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mp2 {

// What the header of a frame handed to the decoder says.
struct FrameInfo {
    size_t headerOffset = 0;  // junk bytes skipped before the header
    size_t frameLength = 0;   // header included
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    unsigned layer = 0;       // 1, 2 or 3
};

// Finds the first header and checks that the bytes after it are exactly one decodable frame.
std::optional<FrameInfo> check_frame(std::span<const uint8_t> bytes);

class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool ready() const { return handle_ != nullptr; }

    // Decodes one frame; answers samples per channel (0 on any failure, the output then empty).
    size_t decode(std::span<const uint8_t> bytes);

    const std::vector<int16_t>& pcm() const { return pcm_; }
    uint32_t channels() const { return channels_; }

private:
    bool reopen();

    struct Mpg123Deleter {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Mpg123Deleter> handle_;
    std::vector<int16_t> pcm_;  // interleaved by channel
    uint32_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    uint32_t layer_ = 0;
};

}  // namespace mp2
