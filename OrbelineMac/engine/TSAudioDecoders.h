// The engine's audio decoders: the core's MP2 decoder, PCM passed through, and libavcodec for
// AAC, MP3, AC-3 and E-AC-3. Each turns one frame into timestamped S16 PCM.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "platform/media/AudioDecoder.h"

struct Mp2DecoderHandle;

namespace ob {

class AudioDecoding {
public:
    virtual ~AudioDecoding() = default;
    virtual std::optional<plat::PcmChunk> decode(std::span<const uint8_t> bytes, int64_t pts) = 0;
};

// The decoder for a codec code, or none when there is no decoder for it.
std::unique_ptr<AudioDecoding> makeAudioDecoder(uint32_t codec, int rate, int channels,
                                                std::span<const uint8_t> extra);

}  // namespace ob
