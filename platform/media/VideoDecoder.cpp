/*
 * Wraps a libavcodec H.264 or HEVC decoder, which may be bound to a VAAPI device on the first
 * render node found. probeHardware checks for that device and its libva profiles, then opens a
 * trial decoder through make. make builds the codec context from the format's Annex B extradata.
 * Callers push access units with send and pull pictures with receive until it answers nothing;
 * sendEnd then flush drains the session and readies it for reuse. Hardware pictures are copied to
 * system memory before receive hands them out.
 */
#include "platform/media/VideoDecoder.h"

#include <filesystem>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/opt.h>
#include <va/va.h>
}

namespace ob::plat {

namespace {

AVCodecID codecId(VideoCodec codec) { return codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264; }

// Tries renderD128 through renderD135 in turn and answers the first that exists, or an empty
// string; the error_code overload keeps a failed check from throwing.
std::string renderNode() {
    std::error_code error;
    for (int n = 128; n < 136; ++n) {
        const std::string path = "/dev/dri/renderD" + std::to_string(n);
        if (std::filesystem::exists(path, error)) return path;
    }
    return {};
}

// The caller owns the returned reference and releases it with av_buffer_unref; null when no node
// exists or the device does not open.
AVBufferRef* openVaapiDevice() {
    const std::string node = renderNode();
    if (node.empty()) return nullptr;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0) return nullptr;
    return device;
}

// The libva profiles that decode this codec at the depths we present.
bool deviceHasProfile(AVBufferRef* device, VideoCodec codec) {
    auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
    auto* va = static_cast<AVVAAPIDeviceContext*>(hw->hwctx);
    const int capacity = vaMaxNumProfiles(va->display);
    if (capacity <= 0) return false;
    std::vector<VAProfile> profiles(static_cast<size_t>(capacity));
    int count = 0;
    if (vaQueryConfigProfiles(va->display, profiles.data(), &count) != VA_STATUS_SUCCESS) return false;
    // The loop is bounded by both the reported count and the buffer sized from vaMaxNumProfiles.
    for (int i = 0; i < count && i < capacity; ++i) {
        const VAProfile p = profiles[size_t(i)];
        if (codec == VideoCodec::h264 &&
            (p == VAProfileH264Main || p == VAProfileH264High || p == VAProfileH264ConstrainedBaseline))
            return true;
        if (codec == VideoCodec::hevc && (p == VAProfileHEVCMain || p == VAProfileHEVCMain10)) return true;
    }
    return false;
}

// Installed as get_format on hardware sessions, it takes the VAAPI surface format whenever
// libavcodec offers it.
AVPixelFormat pickVaapi(AVCodecContext*, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    return AV_PIX_FMT_NONE;  // refuse software output on a hardware session
}

void setError(MediaError* error, int32_t status, const char* text) {
    if (error) *error = MediaError{status, text};
}

}  // namespace

HardwareProbe probeHardware(const VideoFormat& format) {
    AVBufferRef* device = openVaapiDevice();
    if (!device) return {HardwareProbe::unsupported, decode::kNoDecoder};
    const bool profile = deviceHasProfile(device, format.codec);
    // The probe's device is released before the trial, which opens its own through make.
    av_buffer_unref(&device);
    if (!profile) return {HardwareProbe::unsupported, decode::kNoDecoder};
    MediaError error;
    // A trial open with one thread and low delay; a failure that carries no status is reported as
    // kMalfunction.
    if (!VideoDecoder::make(format, DecodePath::hardware, 1, true, &error))
        return {HardwareProbe::failed, error.status ? error.status : decode::kMalfunction};
    return {HardwareProbe::hardware, 0};
}

std::unique_ptr<VideoDecoder> VideoDecoder::make(const VideoFormat& format, DecodePath path, int threads,
                                                 bool lowDelay, MediaError* error) {
    const AVCodec* codec = avcodec_find_decoder(codecId(format.codec));
    if (!codec) {
        setError(error, decode::kNoDecoder, "no decoder");
        return nullptr;
    }
    // From here the unique_ptr owns the decoder, so each early return below frees any context or
    // device already set, through the destructor.
    std::unique_ptr<VideoDecoder> decoder(new VideoDecoder());
    decoder->format_ = format;
    decoder->path_ = path;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        setError(error, decode::kMalfunction, "no memory");
        return nullptr;
    }
    decoder->context_ = context;
    const Bytes extra = format.extradata();
    if (!extra.empty()) {
        // libavcodec may read past the end of extradata into the padding, which av_mallocz leaves
        // zeroed.
        context->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) {
            setError(error, decode::kMalfunction, "no memory");
            return nullptr;
        }
        std::copy(extra.begin(), extra.end(), context->extradata);
        context->extradata_size = int(extra.size());
    }
    // Sample timestamps are in Ticks, so the decoder's time base is one tick.
    context->pkt_timebase = AVRational{1, int(kTicksPerSecond)};
    // Zero leaves the thread count to libavcodec.
    context->thread_count = threads > 0 ? threads : 0;
    if (lowDelay) context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (path == DecodePath::hardware) {
        decoder->device_ = openVaapiDevice();
        if (!decoder->device_) {
            setError(error, decode::kNoDecoder, "no VAAPI device");
            return nullptr;
        }
        context->hw_device_ctx = av_buffer_ref(decoder->device_);
        context->get_format = pickVaapi;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) {
        // A failed software open means the format is not taken; a failed hardware open is counted
        // as a malfunction.
        setError(error, path == DecodePath::hardware ? decode::kMalfunction : decode::kUnsupportedFormat,
                 "decoder open failed");
        return nullptr;
    }
    return decoder;
}

VideoDecoder::~VideoDecoder() {
    avcodec_free_context(&context_);
    av_buffer_unref(&device_);
}

MediaStatus VideoDecoder::send(const VideoSample& sample) {
    // scratch_ is reused across calls to hold the Annex B copy of each unit.
    if (!sample.data || !lengthPrefixedToAnnexB(*sample.data, scratch_))
        return MediaError{decode::kUnsupportedFormat, "malformed access unit"};
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, int(scratch_.size())) < 0) {
        av_packet_free(&packet);
        return MediaError{decode::kMalfunction, "no memory"};
    }
    std::copy(scratch_.begin(), scratch_.end(), packet->data);
    // Negative Ticks mean the time is unknown.
    packet->pts = sample.pts >= 0 ? sample.pts : AV_NOPTS_VALUE;
    packet->dts = sample.dts >= 0 ? sample.dts : AV_NOPTS_VALUE;
    if (sample.sync) packet->flags |= AV_PKT_FLAG_KEY;
    const int result = avcodec_send_packet(context_, packet);
    av_packet_free(&packet);
    // EAGAIN cannot happen while the caller drains receive() after every send.
    if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_INVALIDDATA)
        return MediaError{decode::kMalfunction, "decode failed"};
    // Also reached after AVERROR_INVALIDDATA: a unit the decoder rejects as damaged is skipped
    // instead of failing the session.
    return std::nullopt;
}

// A null packet starts draining: receive() then yields the held pictures until it answers nothing,
// and the context takes no new packets until flush().
void VideoDecoder::sendEnd() { avcodec_send_packet(context_, nullptr); }

std::optional<VideoFrame> VideoDecoder::receive() {
    AVFramePtr decoded(av_frame_alloc());
    // Answers nothing when no picture is ready, when a drain is finished, or on any decode error.
    if (!decoded || avcodec_receive_frame(context_, decoded.get()) < 0) return std::nullopt;
    if (decoded->format == AV_PIX_FMT_VAAPI) {
        AVFramePtr copy(av_frame_alloc());
        // The surface is downloaded into a new system-memory frame, which gets the source's
        // timestamps and flags only through av_frame_copy_props.
        if (!copy || av_hwframe_transfer_data(copy.get(), decoded.get(), 0) < 0) return std::nullopt;
        av_frame_copy_props(copy.get(), decoded.get());
        decoded = std::move(copy);
    }
    VideoFrame frame;
    // The decoder's best-effort timestamp comes first; pts is the fallback.
    frame.pts = decoded->best_effort_timestamp != AV_NOPTS_VALUE ? decoded->best_effort_timestamp : decoded->pts;
    frame.duration = decoded->pkt_duration > 0 ? decoded->pkt_duration : 0;
    // Ownership passes to the shared_ptr, whose deleter frees the frame when the last copy goes.
    frame.frame = std::shared_ptr<const AVFrame>(decoded.release(), AVFrameDeleter{});
    return frame;
}

void VideoDecoder::flush() {
    // Discards the pictures the decoder holds, so the next send starts afresh; after sendEnd it
    // also lets the context take packets again.
    avcodec_flush_buffers(context_);
}

}  // namespace ob::plat
