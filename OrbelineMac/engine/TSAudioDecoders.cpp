/*
 * Hides three decoding paths behind AudioDecoding: the core's MP2 handle, a copy of raw 16-bit
 * PCM, and a plat::AudioDecoder for other codecs. Each path turns one frame of bytes into one
 * PcmChunk stamped with the given pts. makeAudioDecoder picks the path by codec code and returns
 * null when the code is unknown or the decoder cannot be made.
 */
#include "engine/TSAudioDecoders.h"

#include <cstring>

#include "orbeline/ffi.h"

namespace ob {

namespace {

class Mp2Decoder final : public AudioDecoding {
public:
    explicit Mp2Decoder(int rate) : handle_(ffi_mp2_new()), rate_(rate) {}
    ~Mp2Decoder() override { ffi_mp2_free(handle_); }
    bool valid() const { return handle_ != nullptr; }
    // n counts frames per channel: the chunk takes n × channels samples copied from the buffer the
    // handle reports, at the rate given at creation.
    std::optional<plat::PcmChunk> decode(std::span<const uint8_t> bytes, int64_t pts) override {
        int16_t* pcm = nullptr;
        int32_t channels = 0;
        const int64_t n = ffi_mp2_decode(handle_, bytes.data(), bytes.size(), &pcm, &channels);
        if (n <= 0 || !pcm || channels <= 0) return std::nullopt;
        plat::PcmChunk chunk{pts, rate_, channels, {}};
        chunk.samples.assign(pcm, pcm + n * channels);
        return chunk;
    }

private:
    Mp2DecoderHandle* handle_;
    int rate_;
};

class PcmPassthrough final : public AudioDecoding {
public:
    PcmPassthrough(int rate, int channels) : rate_(rate), channels_(channels) {}
    std::optional<plat::PcmChunk> decode(std::span<const uint8_t> bytes, int64_t pts) override {
        // Whole frames only: 2 channels and 1001 bytes give 250 frames and 500 samples, and the
        // trailing byte is dropped. Less than one frame gives nothing.
        const size_t frames = bytes.size() / (2 * size_t(channels_));
        if (frames < 1) return std::nullopt;
        plat::PcmChunk chunk{pts, rate_, channels_, {}};
        chunk.samples.resize(frames * size_t(channels_));
        std::memcpy(chunk.samples.data(), bytes.data(), chunk.samples.size() * 2);
        return chunk;
    }

private:
    int rate_, channels_;
};

class SystemAudioDecoder final : public AudioDecoding {
public:
    explicit SystemAudioDecoder(std::unique_ptr<plat::AudioDecoder> decoder) : decoder_(std::move(decoder)) {}
    std::optional<plat::PcmChunk> decode(std::span<const uint8_t> bytes, int64_t pts) override {
        std::vector<plat::PcmChunk> out;
        // A true result from the decoder, or no output, gives nothing. Several chunks are merged
        // into the first, which keeps its pts, rate and channels.
        if (decoder_->decode(bytes, pts, out) || out.empty()) return std::nullopt;
        plat::PcmChunk joined = std::move(out.front());
        for (size_t i = 1; i < out.size(); ++i)
            joined.samples.insert(joined.samples.end(), out[i].samples.begin(), out[i].samples.end());
        return joined;
    }

private:
    std::unique_ptr<plat::AudioDecoder> decoder_;
};

}  // namespace

std::unique_ptr<AudioDecoding> makeAudioDecoder(uint32_t codec, int rate, int channels, std::span<const uint8_t> extra) {
    if (codec == 11) {
        auto decoder = std::make_unique<Mp2Decoder>(rate);
        if (!decoder->valid()) return nullptr;
        return decoder;
    }
    if (codec == 20) {
        // A positive rate and channel count are required, which also keeps the frame division in
        // decode from dividing by zero.
        if (rate <= 0 || channels <= 0) return nullptr;
        return std::make_unique<PcmPassthrough>(rate, channels);
    }
    std::optional<plat::AudioCodec> system;
    if (codec == 10) system = plat::AudioCodec::aac;
    if (codec == 12) system = plat::AudioCodec::mp3;
    if (codec == 13) system = plat::AudioCodec::ac3;
    if (codec == 14) system = plat::AudioCodec::eac3;
    if (!system) return nullptr;
    auto decoder = plat::AudioDecoder::make(*system, rate, channels, extra);
    if (!decoder) return nullptr;
    return std::make_unique<SystemAudioDecoder>(std::move(decoder));
}

}  // namespace ob
