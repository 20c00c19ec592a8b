/*
 * Splits audio PES payloads into codec frames and gives each one a 90 kHz timestamp. push_audio
 * appends a payload to the splitter's accumulation buffer and scans it for a sync word. Each
 * candidate goes to cut_latm for LOAS/LATM or to cut_framed for header-based codecs. Both call
 * take_frame_pts, which applies a PES timestamp once the cut reaches the byte where that payload
 * began and otherwise advances by the previous frame's duration, then call emit to append the
 * frame. An incomplete frame stays buffered for the next call; probe_audio_payload and
 * frame_end_pts are stateless helpers.
 */
#include "demux/es_split.h"

#include <algorithm>

#include "demux/es_audio.h"
#include "demux/es_latm.h"

namespace es {
namespace {

// Timestamp of the frame starting at `frameStart`, then moves the interpolation on by its duration.
int64_t take_frame_pts(AudioSplitter& s, size_t frameStart, uint32_t samples, uint32_t sampleRate) {
    // A PES timestamp applies from the first frame that starts at or after the offset where its
    // payload was appended; a frame straddling that offset keeps the interpolated value. The
    // carried fraction is dropped because the new timestamp is exact.
    if (s.ptsPending && frameStart >= s.pendingPtsPosition) {
        s.nextFramePts = s.pendingPts;
        s.ptsPending = false;
        s.ptsRemainder = 0;
    }
    const int64_t pts = s.nextFramePts;
    if (s.nextFramePts >= 0 && sampleRate != 0) {
        // The remainder is counted in 1/sampleRate units, so it means nothing after a rate change
        // and is restarted.
        if (s.ptsRemainderRate != sampleRate) {
            s.ptsRemainder = 0;
            s.ptsRemainderRate = sampleRate;
        }
        // Example: 1152 samples at 44100 Hz give 103680000 / 44100 = 2351 ticks with 900 carried;
        // the next frame adds that 900 before dividing, so the fraction is not lost.
        const uint64_t scaled = uint64_t(samples) * 90000 + s.ptsRemainder;
        s.nextFramePts += static_cast<int64_t>(scaled / sampleRate);
        s.ptsRemainder = scaled % sampleRate;
    }
    return pts;
}

void emit(FrameQueue& out, std::vector<uint8_t> data, std::span<const uint8_t> extra, int64_t pts,
          uint32_t sampleRate, uint32_t channels, uint32_t samples, CodecKind codec) {
    // Every audio frame is marked as a keyframe with dts equal to pts; extra holds a copy of the
    // codec config bytes.
    EsFrame& frame = out.emplace_back();
    frame.data = std::move(data);
    frame.extra.assign(extra.begin(), extra.end());
    frame.pts = pts;
    frame.dts = pts;
    frame.sample_rate = sampleRate;
    frame.channels = channels;
    frame.samples = samples;
    frame.kind = 0;
    frame.keyframe = 1;
    frame.codec = codec;
}

// LOAS frame at p: 3-byte sync header with a 13-bit length. Answers false to wait for more bytes.
bool cut_latm(AudioSplitter& s, size_t& p, FrameQueue& out) {
    const auto& buf = s.accumulation;
    if (buf.size() - p < 3) return false;  // length cut short: it may follow in the next PES
    // The length is the low 5 bits of the second byte and all of the third, plus the 3 header
    // bytes: low bits 0x01 and a third byte 0x23 give 291 + 3 = 294.
    const size_t frameLength = 3 + ((size_t(buf[p + 1] & 0x1F) << 8) | buf[p + 2]);
    if (buf.size() - p < frameLength) return false;
    const std::span<const uint8_t> element(buf.data() + p + 3, frameLength - 3);
    auto payload = read_audio_mux_element(element, s.latmConfig);
    // An element that yields no payload, or a config that does not parse, emits nothing, but its
    // bytes are still consumed so the scan moves on.
    if (payload) {
        const AudioSpecificConfigInfo info = parse_audio_specific_config(s.latmConfig);
        if (info.ok) {
            const int64_t pts = take_frame_pts(s, p, 1024, info.sampleRate);
            emit(out, std::move(*payload), s.latmConfig, pts, info.sampleRate, info.channels, 1024,
                 CodecKind::Aac);
        }
    }
    p += frameLength;
    return true;
}

// Frame with a parsed header at p. Answers false to wait for more bytes.
bool cut_framed(AudioSplitter& s, size_t& p, FrameQueue& out) {
    const auto& buf = s.accumulation;
    const std::span<const uint8_t> rest(buf.data() + p, buf.size() - p);
    // A header cut short by the end of the buffer may continue in the next PES: wait for it.
    if (rest.size() < audio_header_min_bytes(s.codec)) return false;
    const auto header = parse_audio_frame_header(s.codec, rest);
    // No valid header at a sync match: treat it as a false sync and rescan from the next byte.
    if (!header) {
        ++p;
        return true;
    }
    if (rest.size() < header->frameLength) return false;
    s.codec = header->codec;
    const int64_t pts = take_frame_pts(s, p, header->samples, header->sampleRate);
    // The header bytes are left out of the frame data; the codec's config bytes travel in extra
    // instead.
    std::vector<uint8_t> data(rest.begin() + header->headerLength, rest.begin() + header->frameLength);
    emit(out, std::move(data), header->config_bytes(), pts, header->sampleRate, header->channels, header->samples,
         header->codec);
    p += header->frameLength;
    return true;
}

}  // namespace

void push_audio(AudioSplitter& s, bool hasPts, int64_t pts, std::span<const uint8_t> payload, FrameQueue& out) {
    // Record the timestamp against the offset where this payload will start, before the append
    // changes the size.
    if (hasPts) {
        s.ptsPending = true;
        s.pendingPtsPosition = s.accumulation.size();
        s.pendingPts = pts;
    }
    s.accumulation.insert(s.accumulation.end(), payload.begin(), payload.end());

    auto& buf = s.accumulation;
    size_t p = 0;
    // Two bytes are needed to test for sync, so a lone trailing byte waits for the next call. A
    // false return leaves p at the start of the incomplete frame, so it is kept.
    while (p + 1 < buf.size()) {
        if (!audio_sync_at(s.codec, buf[p], buf[p + 1])) {
            ++p;
            continue;
        }
        const bool goOn = s.codec == CodecKind::AacLatm ? cut_latm(s, p, out) : cut_framed(s, p, out);
        if (!goOn) break;
    }
    const size_t consumed = std::min(p, buf.size());
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(consumed));
    // Shift the pending offset by the bytes removed; if they covered it, it becomes 0 and the next
    // frame cut takes the pending timestamp.
    s.pendingPtsPosition = s.pendingPtsPosition > consumed ? s.pendingPtsPosition - consumed : 0;
}

std::optional<AudioProbe> probe_audio_payload(CodecKind codec, std::span<const uint8_t> payload) {
    for (size_t p = 0; p + 1 < payload.size(); ++p) {
        if (!audio_sync_at(codec, payload[p], payload[p + 1])) continue;
        const auto header = parse_audio_frame_header(codec, payload.subspan(p));
        if (!header) continue;
        AudioProbe probe;
        probe.channels = header->channels;
        const bool mpegAudio = header->codec == CodecKind::Mp2 || header->codec == CodecKind::Mp3;
        // The channel-mode field is the top two bits of the fourth header byte; the value 2 is
        // dual channel.
        probe.dualChannel = mpegAudio && ((payload[p + 3] >> 6) == 2);
        return probe;
    }
    return std::nullopt;
}

int64_t frame_end_pts(const EsFrame& frame) {
    // Example: pts 1000 with 1024 samples at 48000 Hz ends at 1000 + 92160000 / 48000 = 2920. The
    // answer is -1 when the pts or the sample rate is unknown.
    if (frame.pts < 0 || frame.sample_rate == 0) return -1;
    return frame.pts + static_cast<int64_t>(uint64_t(frame.samples) * 90000 / frame.sample_rate);
}

}  // namespace es
