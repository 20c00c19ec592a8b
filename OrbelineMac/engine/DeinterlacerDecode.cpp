// The deinterlacer's decode side: its own decoder on "orbeline.deinterlace.decode", keyframe
// waits, decode timing and the conversion of every picture to NV12 8-bit.
#include <algorithm>
#include <cstring>
#include <thread>

#include "diag/Diag.h"
#include "engine/Deinterlacer.h"
#include "platform/exec/Clock.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ob {

namespace {

// Seconds of system uptime; latencies are taken as differences of two readings and scaled by 1000
// to milliseconds.
double uptime() { return plat::systemClock().uptime(); }

// A decoder that failed as a whole: the session is gone, a new one starts at the next keyframe.
constexpr int32_t kInvalidSession = -12903;

// Slice threads only: low delay keeps libavcodec from holding pictures back for frame threads
// or reordering, which the deinterlacer does itself.
int decodeThreads(const plat::VideoFormat& format) {
    // Example: 1920x1080 is 2,073,600 pixels, above 1280*720 = 921,600, so it asks for 4 threads;
    // 720x576 asks for 2. The result is then capped at the core count.
    const int64_t pixels = int64_t(format.width) * format.height;
    // hardware_concurrency may report 0 when unknown; max with 1 keeps the cap at one thread or
    // more.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(pixels <= 1280 * 720 ? 2 : 4, cores);
}

// Carries colour and field metadata over to a converted picture. YUVJ420P marks full range by its
// format alone, and NV12 has no such variant, so an unspecified range on YUVJ420P input is written
// out explicitly as JPEG (full) range.
void copyTags(AVFrame& to, const AVFrame& from) {
    to.colorspace = from.colorspace;
    to.color_range = from.color_range == AVCOL_RANGE_UNSPECIFIED && from.format == AV_PIX_FMT_YUVJ420P ? AVCOL_RANGE_JPEG
                                                                                                          : from.color_range;
    to.color_primaries = from.color_primaries;
    to.color_trc = from.color_trc;
    to.chroma_location = from.chroma_location;
    to.sample_aspect_ratio = from.sample_aspect_ratio;
    to.interlaced_frame = from.interlaced_frame;
    to.top_field_first = from.top_field_first;
}

// Builds the diagnostics text from the session's thread count, the machine's core count (floored
// at 1) and a fixed list of three properties.
std::string describeSession(int threads) {
    // libavcodec's counterparts of the listed decoder properties: coefficient skipping
    // (skip_idct), frame skipping (skip_frame) and the thread count.
    return "线程 " + std::to_string(threads) + " / " + std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
           " 核 · 支持 降系数、少出帧、线程数 · 共 3 项";
}

}  // namespace

// Returns nothing for a missing or empty picture, a failed allocation or a failed scale. NV12
// input passes through as it is; anything else is written into a newly allocated NV12 frame. The
// caller owns scaler and passes the same one back each time, so sws_getCachedContext can reuse it
// while the size and format stay the same.
std::optional<Deinterlacer::Frame> Deinterlacer::toNV12(const plat::VideoFrame& decoded, SwsContext*& scaler) {
    const AVFrame* in = decoded.frame.get();
    if (!in || in->width <= 0 || in->height <= 0) return std::nullopt;
    Frame out;
    out.pts = decoded.pts;
    // Only interlaced pictures without top_field_first count as bottom first; progressive pictures
    // are treated as top first.
    out.bottomFirst = in->interlaced_frame && !in->top_field_first;
    if (in->format == AV_PIX_FMT_NV12) {
        // The whole decoded frame is reused, buffer, pts and duration alike, with no copy of the
        // samples.
        out.buffer = decoded;
        return out;
    }
    plat::AVFramePtr converted(av_frame_alloc());
    if (!converted) return std::nullopt;
    converted->format = AV_PIX_FMT_NV12;
    converted->width = in->width;
    converted->height = in->height;
    // Alignment 0 lets libavutil choose it, so linesize may be wider than width; hence the
    // row-by-row copies below.
    if (av_frame_get_buffer(converted.get(), 0) < 0) return std::nullopt;
    if (in->format == AV_PIX_FMT_YUV420P || in->format == AV_PIX_FMT_YUVJ420P) {
        // Same samples, chroma interleaved.
        for (int y = 0; y < in->height; ++y)
            std::memcpy(converted->data[0] + y * converted->linesize[0], in->data[0] + y * in->linesize[0], size_t(in->width));
        // Chroma sizes round up for odd dimensions: a width of 1919 gives 960 chroma samples per
        // row, 1920 interleaved bytes.
        const int cw = (in->width + 1) / 2, ch = (in->height + 1) / 2;
        for (int y = 0; y < ch; ++y) {
            const uint8_t* u = in->data[1] + y * in->linesize[1];
            const uint8_t* v = in->data[2] + y * in->linesize[2];
            uint8_t* uv = converted->data[1] + y * converted->linesize[1];
            for (int x = 0; x < cw; ++x) {
                // NV12 keeps U in even bytes and V in odd bytes of each chroma row.
                uv[2 * x] = u[x];
                uv[2 * x + 1] = v[x];
            }
        }
    } else {
        // Deeper or wider chroma (10-bit, 4:2:2, P010 from VAAPI): scaled down to NV12 8-bit.
        scaler = sws_getCachedContext(scaler, in->width, in->height, AVPixelFormat(in->format), in->width, in->height,
                                      AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
        // sws_scale returns the height of the output slice it wrote; zero or less is taken as
        // failure.
        if (!scaler || sws_scale(scaler, in->data, in->linesize, 0, in->height, converted->data, converted->linesize) <= 0)
            return std::nullopt;
    }
    // Tags are copied after the samples so the new frame keeps the source's range, colour and
    // field order.
    copyTags(*converted, *in);
    // The shared_ptr takes over the allocation with AVFrameDeleter, so the picture is freed when
    // its last holder lets go.
    out.buffer.frame = std::shared_ptr<const AVFrame>(converted.release(), plat::AVFrameDeleter{});
    out.buffer.pts = decoded.pts;
    out.buffer.duration = decoded.duration;
    return out;
}

// Walks 4-byte big-endian length-prefixed NAL units and lets the first slice decide. Type 5 (IDR
// slice) gives true and type 1 (non-IDR slice) gives false; other units such as parameter sets are
// skipped. Example: 00 00 00 05 65 ... has length 5, and 0x65 & 0x1F = 5, so true. A zero or
// overrunning length ends the walk with false.
bool Deinterlacer::isIDR(const plat::VideoSample& sample) {
    if (!sample.data) return false;
    const plat::Bytes& bytes = *sample.data;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const uint32_t length = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
                                uint32_t(bytes[at + 3]);
        at += 4;
        // Comparing against size minus offset avoids the overflow that at + length could hit.
        if (length < 1 || length > bytes.size() - at) return false;
        const int type = bytes[at] & 0x1F;
        if (type == 5) return true;
        if (type == 1) return false;
        at += length;
    }
    return false;
}

// After this the next sample must be a sync sample. keyAfterError_ is cleared, so the samples
// skipped while waiting are not reported as skips.
void Deinterlacer::dropSession() {
    session_.reset();
    sessionFormat_.reset();
    submittedAt_.clear();
    needKey_ = true;
    keyAfterError_ = false;
}

// Replaces the decoder for a new or changed format. Clearing reorder_, prev_ and cur_ is queued on
// queue_ and checked against the generation, so pictures of the old session never pair with the
// new one. On failure, fail gets the decoder's status, or kMalfunction when it gave none.
bool Deinterlacer::makeSession(const plat::VideoSample& sample, uint64_t generation) {
    session_.reset();
    submittedAt_.clear();
    queue_.async([self = shared_from_this(), generation] {
        if (!self->isCurrent(generation)) return;
        self->reorder_.clear();
        self->prev_.reset();
        self->cur_.reset();
    });
    plat::MediaError error;
    const int threads = decodeThreads(*sample.format);
    session_ = plat::VideoDecoder::make(*sample.format, software_ ? plat::DecodePath::software : plat::DecodePath::hardware,
                                        threads, true, &error);
    if (!session_) {
        const int32_t status = error.status ? error.status : plat::decode::kMalfunction;
        queue_.async([self = shared_from_this(), status] {
            self->fail("解码会话不可用（" + std::to_string(status) + "）");
        });
        return false;
    }
    sessionFormat_ = sample.format;
    sessionThreads_ = threads;
    if (Diag::feedbackActive()) {
        queue_.async([self = shared_from_this(), generation, text = describeSession(threads)] {
            if (self->isCurrent(generation)) self->diag_.session = text;
        });
    }
    return true;
}

void Deinterlacer::decode(const plat::VideoSample& sample, uint64_t generation) {
    // Every path through decode calls done exactly once, so finishDecode on queue_ sees one
    // outcome per sample.
    auto done = [this, generation](Outcome outcome) {
        queue_.async([self = shared_from_this(), generation, outcome] { self->finishDecode(generation, outcome); });
    };
    if (!isCurrent(generation) || !sample.format) return done({});
    // A non-sync sample while waiting for a key is counted as a skip only when the wait follows a
    // decoder failure.
    if (needKey_ && !sample.sync) return done({.skip = keyAfterError_});
    // Pointer equality short-cuts the value comparison; a session exists only after a successful
    // makeSession, which sets sessionFormat_.
    if (!session_ || (sessionFormat_ != sample.format && *sessionFormat_ != *sample.format)) {
        if (!makeSession(sample, generation)) return done({});
    }
    if (Diag::feedbackActive() && sample.sync) {
        queue_.async([self = shared_from_this(), generation, idr = isIDR(sample)] {
            if (!self->isCurrent(generation)) return;
            ++self->diag_.keys;
            if (idr) ++self->diag_.idr;
        });
    }
    // Submit times are keyed by pts, so a picture the decoder reorders is timed from its own
    // sample's submission.
    const double submittedAt = uptime();
    if (sample.pts >= 0) submittedAt_[sample.pts] = submittedAt;
    const auto status = session_->send(sample);
    Outcome outcome;
    // callMs covers only the send call; the full latency comes from startedAt in deliver.
    outcome.callMs = (uptime() - submittedAt) * 1000.0;
    // The decoder answers synchronously: whatever it finished comes out now.
    deliver(generation, submittedAt);
    // Bound the latency table when pictures never come out for some samples.
    while (submittedAt_.size() > 64) submittedAt_.erase(submittedAt_.begin());
    // Success ends any key wait. Errors other than the two session-wide statuses keep the session
    // and the key state, and only mark the outcome.
    if (!status) {
        needKey_ = false;
        keyAfterError_ = false;
    } else if (status->status == plat::decode::kMalfunction || status->status == kInvalidSession) {
        // The decoder as a whole failed (a lost VAAPI device): it stands for an invalid session.
        session_.reset();
        // With needKey_ and keyAfterError_ both set, the next session starts at a keyframe, and
        // the non-key samples before it are reported as skips.
        sessionFormat_.reset();
        needKey_ = true;
        keyAfterError_ = true;
        outcome.error = true;
    } else {
        outcome.error = true;
    }
    done(outcome);
}

// Ends a stream. sendEnd releases the pictures the decoder still holds, deliver passes them on,
// and flush readies the session for new input that must start at a keyframe. The queued part runs
// even when the generation is stale at call time, but it re-checks before touching state.
void Deinterlacer::drainSession(uint64_t generation) {
    if (isCurrent(generation) && session_) {
        // Pictures the decoder still holds come out; the session takes samples again from a keyframe.
        session_->sendEnd();
        deliver(generation, uptime());
        session_->flush();
        needKey_ = true;
    }
    queue_.async([self = shared_from_this(), generation] {
        if (!self->isCurrent(generation)) return;
        // The floor at 0 keeps inFlight_ from going negative if the counts ever disagree.
        self->inFlight_ = std::max(self->inFlight_ - 1, 0);
        self->showLast(generation);
    });
}

void Deinterlacer::deliver(uint64_t generation, double submittedAt) {
    // Pulls every finished picture until receive has none; called after each send and at end of
    // stream.
    while (auto picture = session_->receive()) {
        double startedAt = submittedAt;
        // A picture whose pts was never recorded (negative pts) falls back to the submit time of
        // the sample just sent.
        if (const auto found = submittedAt_.find(picture->pts); found != submittedAt_.end()) startedAt = found->second;
        // Entries at or below the delivered pts are removed, including those of samples whose
        // pictures never came out, which keeps the table from growing.
        std::erase_if(submittedAt_, [pts = picture->pts](const auto& entry) { return entry.first <= pts; });
        // Nonzero decode_error_flags counts as an error in diagnostics, but the picture is still
        // delivered.
        const bool corrupt = picture->frame && picture->frame->decode_error_flags;
        // Conversion runs here on the decode side; only the finished frame moves over to queue_.
        auto frame = toNV12(*picture, scaler_);
        queue_.async([self = shared_from_this(), generation, frame = std::move(frame), startedAt, corrupt]() mutable {
            if (!self->isCurrent(generation)) return;
            if (corrupt) ++self->diag_.errors;
            if (!frame) {
                ++self->diag_.dropped;
                return;
            }
            self->decoded(generation, std::move(*frame), startedAt);
        });
    }
}

}  // namespace ob
