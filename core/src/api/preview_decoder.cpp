/*
 * Drives one keyframe grab. Bytes arrive through feed: downloaded bytes are buffered until
 * kSniffBytes to pick a demuxer, while pull bytes go to the decoder's RTMP or RTSP client. After
 * each step the frame queues are searched for a keyframe. The result state leaves kRunning once,
 * for captured, not previewable, limit reached or failed, and every later feed or finish returns
 * it unchanged. access_unit builds the Annex B unit lazily from the capture, and take_output hands
 * out bytes the pull client wants the caller to send.
 */
#include "api/preview_decoder.h"

namespace preview_decoder {
namespace {

void capture_from(PreviewDecoder& d, FrameQueue& frames, const video::AccessUnitBuilder& builder) {
    // The kRunning check means a later queue can never overwrite an earlier capture. The capture
    // records bytesFed as it stood when the keyframe was found.
    if (d.resultState != kRunning) return;
    if (auto capture = preview::capture_keyframe(frames, builder)) {
        capture->bytesFed = d.bytesFed;
        d.capture = std::move(*capture);
        d.resultState = kCaptured;
    }
}

// Capture from the frames of the current source.
void capture_keyframe(PreviewDecoder& d) {
    switch (d.inputKind) {
        case InputKind::Downloaded:
            capture_from(d, preview::frames_of(d.download), preview::builder_of(d.download));
            break;
        case InputKind::RtspPull:
            if (rtsp::Session* s = d.pullSession.rtsp.get()) {
                // MPEG-2 transport over RTP is demuxed by the session's inner demuxer.
                if (s->innerTs) capture_from(d, s->innerTs->frames, s->innerTs->videoBuilder);
                // If the inner TS queue already captured, the state is no longer kRunning and this
                // second call does nothing.
                capture_from(d, s->frames, s->builder);
            }
            break;
        case InputKind::RtmpPull:
            if (rtmp::Session* s = d.pullSession.rtmp.get()) capture_from(d, s->media.frames, s->media.builder);
            break;
    }
}

void after_demux(PreviewDecoder& d) {
    capture_keyframe(d);
    // An unplayable codec ends the attempt only when no keyframe was captured in this same step.
    if (d.resultState == kRunning && preview::unplayable_codec(d.download) != 0) d.resultState = kNotPreviewable;
}

// Detection on the sniffed bytes, then the whole sniff buffer goes to the chosen demuxer.
void start_demuxing(PreviewDecoder& d) {
    if (!preview::detect_container(d.download)) {
        // When detection fails, the attempt ends without any sniffed byte reaching a demuxer.
        d.resultState = kNotPreviewable;
        return;
    }
    preview::demux_sniffed(d.download);
    after_demux(d);
}

bool pull_ended(const PreviewDecoder& d) {
    if (const rtsp::Session* s = d.pullSession.rtsp.get()) {
        return s->state == rtsp::State::Ended || s->state == rtsp::State::Failed || s->state == rtsp::State::Redirect;
    }
    if (const rtmp::Session* s = d.pullSession.rtmp.get()) {
        return s->state == rtmp::State::Ended || s->state == rtmp::State::Failed;
    }
    // With no session at all, the pull counts as ended, so such a decoder fails on its first feed.
    return true;
}

}  // namespace

std::unique_ptr<PreviewDecoder> new_decoder(uint64_t byteLimit) {
    auto d = std::make_unique<PreviewDecoder>();
    if (byteLimit != 0) d->byteLimit = byteLimit;
    return d;
}

std::unique_ptr<PreviewDecoder> open_pull(std::string_view address, uint64_t byteLimit) {
    pull::Opened opened = pull::open(address);
    if (opened.kind == pull::Kind::None) return nullptr;
    auto d = new_decoder(byteLimit);
    d->inputKind = opened.kind == pull::Kind::Rtmp ? InputKind::RtmpPull : InputKind::RtspPull;
    d->pullSession = std::move(opened);
    // Pull input is never sniffed, and input_state reports it as a transport stream.
    d->download.inputState = static_cast<uint8_t>(ts::ContainerKind::TransportStream);
    return d;
}

uint8_t feed(PreviewDecoder& d, std::span<const uint8_t> bytes) {
    if (d.resultState != kRunning) return d.resultState;
    // Every byte is counted before any work, sniffed and pull bytes included, so the limit check
    // below already sees this chunk.
    d.bytesFed += bytes.size();
    if (d.inputKind == InputKind::Downloaded) {
        if (d.download.inputState == preview::kSniffing) {
            d.download.sniff.insert(d.download.sniff.end(), bytes.begin(), bytes.end());
            // Short of kSniffBytes, the chunk is only buffered. The chunk that reaches the
            // threshold triggers detection, then demuxing of the whole buffer, itself included.
            if (d.download.sniff.size() < preview::kSniffBytes) return kRunning;
            start_demuxing(d);
        } else {
            preview::demux(d.download, bytes);
            after_demux(d);
        }
    } else {
        if (d.pullSession.rtsp) pull::feed(*d.pullSession.rtsp, bytes);
        if (d.pullSession.rtmp) pull::feed(*d.pullSession.rtmp, bytes);
        const bool ended = pull_ended(d);
        // A keyframe already demuxed still counts when the session ended with these bytes.
        capture_keyframe(d);
        // A session that ended turns into kFailed only when no keyframe was captured.
        if (d.resultState == kRunning && ended) d.resultState = kFailed;
    }
    // The limit is tested after capture, so a chunk that both crosses the limit and yields a
    // keyframe answers kCaptured.
    if (d.resultState == kRunning && d.bytesFed >= d.byteLimit) d.resultState = kLimitReached;
    return d.resultState;
}

uint8_t finish(PreviewDecoder& d) {
    if (d.resultState != kRunning) return d.resultState;
    if (d.inputKind == InputKind::Downloaded) {
        // Input shorter than kSniffBytes is detected and demuxed here. An empty sniff buffer skips
        // straight to kFailed.
        if (d.download.inputState == preview::kSniffing && !d.download.sniff.empty()) start_demuxing(d);
        if (d.resultState == kRunning &&
            d.download.inputState == static_cast<uint8_t>(ts::ContainerKind::TransportStream)) {
            // Video the TS demuxer still holds back is released, so the last frame gets a chance
            // to be captured.
            preview::release_held_video(d.download);
            capture_keyframe(d);
        }
    }
    // Pull decoders and demuxers that found nothing all end as kFailed here.
    if (d.resultState == kRunning) d.resultState = kFailed;
    return d.resultState;
}

uint8_t input_state(const PreviewDecoder& d) { return d.download.inputState; }

uint8_t unplayable_codec(const PreviewDecoder& d) {
    return d.inputKind == InputKind::Downloaded ? preview::unplayable_codec(d.download) : 0;
}

const preview::AccessUnit* access_unit(PreviewDecoder& d) {
    if (!d.capture) return nullptr;
    // The unit is built once and cached, so later calls return the same pointer for the decoder's
    // lifetime.
    if (!d.accessUnit) d.accessUnit = preview::annexb_access_unit(*d.capture);
    return &*d.accessUnit;
}

std::span<const uint8_t> take_output(PreviewDecoder& d) {
    // The previous output is cleared first, so a span stays valid only until the next call.
    // Downloaded decoders always get an empty span.
    d.outBuffer.clear();
    std::vector<uint8_t>* pending = nullptr;
    if (d.inputKind == InputKind::RtspPull && d.pullSession.rtsp) pending = &d.pullSession.rtsp->output;
    if (d.inputKind == InputKind::RtmpPull && d.pullSession.rtmp) pending = &d.pullSession.rtmp->output;
    if (pending) {
        d.outBuffer = std::move(*pending);
        // The client's buffer is cleared explicitly after the move, so the same bytes are never
        // handed out twice.
        pending->clear();
    }
    return d.outBuffer;
}

}  // namespace preview_decoder
