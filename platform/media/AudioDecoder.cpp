/*
 * Decodes compressed audio packets with libavcodec and converts each decoded frame to interleaved
 * S16 with libswresample. make opens a codec context configured from the caller's rate, channels
 * and extra data; decode sends one packet and drains every frame the decoder then has ready;
 * convert stamps each frame and appends it as a PcmChunk. The resampler is built lazily and
 * rebuilt only when a frame's format, rate or channel count changes, and is kept across reset,
 * which only flushes the codec.
 */
#include "platform/media/AudioDecoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/VideoFormat.h"

namespace ob::plat {

namespace {
AVCodecID codecId(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::aac: return AV_CODEC_ID_AAC;
        case AudioCodec::mp3: return AV_CODEC_ID_MP3;
        case AudioCodec::ac3: return AV_CODEC_ID_AC3;
        case AudioCodec::eac3: return AV_CODEC_ID_EAC3;
    }
    // Reached for a value outside the enum; avcodec_find_decoder then finds nothing and make
    // returns null.
    return AV_CODEC_ID_NONE;
}
constexpr size_t kMaxExtraBytes = 1 << 16;
}  // namespace

PcmChunk PcmChunk::slice(int fromFrame) const {
    PcmChunk part;
    part.rate = rate;
    part.channels = channels;
    const int from = std::clamp(fromFrame, 0, frames());
    // E.g. rate 48000, fromFrame 480: pts moves on by 480 * kTicksPerSecond / 48000 ticks, a
    // hundredth of a second. The index is clamped, so an index past the end gives an empty chunk
    // at the end time.
    part.pts = rate > 0 ? pts + Ticks(from) * kTicksPerSecond / rate : pts;
    part.samples.assign(samples.begin() + long(from) * channels, samples.end());
    return part;
}

std::unique_ptr<AudioDecoder> AudioDecoder::make(AudioCodec codec, int rate, int channels,
                                                 std::span<const uint8_t> extra) {
    const AVCodec* found = avcodec_find_decoder(codecId(codec));
    // Extra data above 64 KiB is refused.
    if (!found || extra.size() > kMaxExtraBytes) return nullptr;
    // The decoder owns the context from here, so each early return below frees it through the
    // destructor.
    std::unique_ptr<AudioDecoder> decoder(new AudioDecoder());
    decoder->context_ = avcodec_alloc_context3(found);
    AVCodecContext* context = decoder->context_;
    if (!context) return nullptr;
    // A zero or negative rate or channel count leaves the field for the decoder to learn from the
    // stream.
    if (rate > 0) context->sample_rate = rate;
    if (channels > 0) av_channel_layout_default(&context->ch_layout, channels);
    if (!extra.empty()) {
        // libavcodec reads past the end of extradata, so the padding is allocated and zeroed with
        // it; the context frees it with itself.
        context->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) return nullptr;
        std::copy(extra.begin(), extra.end(), context->extradata);
        context->extradata_size = int(extra.size());
    }
    // Packet timestamps are given in Ticks.
    context->pkt_timebase = AVRational{1, int(kTicksPerSecond)};
    if (avcodec_open2(context, found, nullptr) < 0) return nullptr;
    return decoder;
}

AudioDecoder::~AudioDecoder() {
    swr_free(&resampler_);
    avcodec_free_context(&context_);
}

MediaStatus AudioDecoder::decode(std::span<const uint8_t> bytes, Ticks pts, std::vector<PcmChunk>& out) {
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, int(bytes.size())) < 0) {
        av_packet_free(&packet);
        return MediaError{-1, "no memory"};
    }
    std::copy(bytes.begin(), bytes.end(), packet->data);
    packet->pts = pts;
    const int sent = avcodec_send_packet(context_, packet);
    av_packet_free(&packet);
    // EAGAIN is not an error here: the frames the decoder already holds are still drained below.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return MediaError{sent, "audio frame refused"};
    AVFramePtr frame(av_frame_alloc());
    if (!frame) return MediaError{-1, "no memory"};
    bool first = true;
    // Runs until receive reports EAGAIN, end of stream or an error, so one packet can yield zero
    // or more chunks.
    while (avcodec_receive_frame(context_, frame.get()) >= 0) {
        // A frame's own time can be off by the decoder's delay; the caller's time is the one
        // the engine smoothed, so the first picture of this packet takes it.
        const Ticks at = first ? pts : (out.empty() ? pts : out.back().end());
        first = false;
        if (!convert(*frame, at, out)) return MediaError{-1, "conversion failed"};
        // Clears the frame's buffers before it is filled again.
        av_frame_unref(frame.get());
    }
    return std::nullopt;
}

bool AudioDecoder::convert(const AVFrame& frame, Ticks pts, std::vector<PcmChunk>& out) {
    const int channels = frame.ch_layout.nb_channels;
    // A frame with no channels, rate or samples yields nothing and is not an error.
    if (channels <= 0 || frame.sample_rate <= 0 || frame.nb_samples <= 0) return true;
    if (!resampler_ || resamplerFormat_ != frame.format || resamplerRate_ != frame.sample_rate ||
        resamplerChannels_ != channels) {
        swr_free(&resampler_);
        AVChannelLayout layout{};
        if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) return false;
        // Input and output share the layout and rate, so only the sample format changes, into
        // packed S16.
        const int made = swr_alloc_set_opts2(&resampler_, &layout, AV_SAMPLE_FMT_S16, frame.sample_rate,
                                             &layout, AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (made < 0 || swr_init(resampler_) < 0) {
            swr_free(&resampler_);
            return false;
        }
        resamplerFormat_ = frame.format;
        resamplerRate_ = frame.sample_rate;
        resamplerChannels_ = channels;
    }
    PcmChunk chunk;
    chunk.pts = pts;
    chunk.rate = frame.sample_rate;
    chunk.channels = channels;
    // E.g. 1024 frames of stereo take 2048 samples; swr_convert may return fewer frames and the
    // size is cut to match.
    chunk.samples.resize(size_t(frame.nb_samples) * size_t(channels));
    uint8_t* target = reinterpret_cast<uint8_t*>(chunk.samples.data());
    const int converted = swr_convert(resampler_, &target, frame.nb_samples,
                                      const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0) return false;
    chunk.samples.resize(size_t(converted) * size_t(channels));
    // A conversion that produced no frames adds no chunk.
    if (converted > 0) out.push_back(std::move(chunk));
    return true;
}

void AudioDecoder::reset() {
    if (context_) avcodec_flush_buffers(context_);
}

uint32_t AudioDecoder::systemDecodeMask() {
    // Computed once on the first call and reused afterwards.
    static const uint32_t mask = (avcodec_find_decoder(AV_CODEC_ID_AC3) ? 0x2000u : 0u) |
                                 (avcodec_find_decoder(AV_CODEC_ID_EAC3) ? 0x4000u : 0u);
    return mask;
}

}  // namespace ob::plat
