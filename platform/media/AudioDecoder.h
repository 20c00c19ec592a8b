// Compressed audio (AAC, MP3, AC-3, E-AC-3) decoded on libavcodec to interleaved S16 PCM.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/media/MediaTypes.h"

struct AVCodecContext;
struct SwrContext;
struct AVFrame;

namespace ob::plat {

enum class AudioCodec { aac, mp3, ac3, eac3 };

// Timestamped S16 interleaved PCM.
struct PcmChunk {
    Ticks pts = -1;
    int rate = 0, channels = 0;
    std::vector<int16_t> samples;

    int frames() const { return channels > 0 ? int(samples.size() / size_t(channels)) : 0; }
    Ticks duration() const { return rate > 0 ? Ticks(frames()) * kTicksPerSecond / rate : 0; }
    Ticks end() const { return pts + duration(); }
    // The frames from the given index on, with the start time moved to match.
    PcmChunk slice(int fromFrame) const;
};

class AudioDecoder {
public:
    // Empty when libavcodec has no decoder for the codec or refuses the configuration.
    static std::unique_ptr<AudioDecoder> make(AudioCodec, int rate, int channels, std::span<const uint8_t> extra);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // One frame; appends the PCM it yields (possibly none) to out, stamped from pts on.
    MediaStatus decode(std::span<const uint8_t> packet, Ticks pts, std::vector<PcmChunk>& out);
    void reset();
    // Bit 0x2000: an AC-3 decoder is present; bit 0x4000: an E-AC-3 decoder.
    static uint32_t systemDecodeMask();

private:
    AudioDecoder() = default;
    bool convert(const AVFrame&, Ticks pts, std::vector<PcmChunk>& out);
    AVCodecContext* context_ = nullptr;
    SwrContext* resampler_ = nullptr;
    int resamplerFormat_ = -1, resamplerRate_ = 0, resamplerChannels_ = 0;
};

}  // namespace ob::plat
