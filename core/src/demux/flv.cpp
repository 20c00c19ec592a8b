/*
 * Demuxes an FLV byte stream into elementary frames. feed appends bytes to the demuxer's input,
 * reads the file header once, then walks the tags, each an 11-byte header, a body and a 4-byte
 * back-pointer. Audio tags go to audio_tag and video tags to video_tag, which append to d.frames
 * directly or through the shared video builder. A tag header that fails the checks puts feed into
 * resynchronising mode, where it steps one byte at a time and accepts a tag only after stricter
 * checks, including a matching back-pointer. An incomplete tag stays in input for the next call,
 * and finish flushes the builder.
 */
#include "demux/flv.h"

#include <algorithm>
#include <cstdlib>

#include "base/bits.h"
#include "demux/es_audio.h"
#include "demux/es_nal.h"

namespace flv {
namespace {

constexpr size_t kTagHeader = 11;
constexpr uint32_t kMaxDataSize = 4 * 1024 * 1024;
// Tags found while resynchronising must lie this close to the last good one.
constexpr int64_t kResyncWindowMs = 59999;

using bits::be24;
using bits::be32;
// Example: 0xFFFFFF gives -1 and 0x000050 gives 80.
int32_t signed24(const uint8_t* p) {
    const uint32_t v = be24(p);
    return (v & 0x800000) ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
}

// Called only for tags that carry audio frames, not for an AAC config tag.
void mark_audio_seen(Demuxer& d) {
    d.audioTracks = 1;
    d.audioId = 2;
}

bool plausible_first_byte(uint8_t type, uint8_t first) {
    // Audio is plausible for formats 2 and 14, which audio_tag reads as MP3, and for 10, which it
    // reads as AAC.
    if (type == 8) {
        const unsigned format = first >> 4;
        return format == 2 || format == 10 || format == 14;
    }
    if (type == 9) {
        // A set top bit marks an extended video header, which counts as plausible whatever
        // follows; legacy headers need codec 7 or 12 and a frame type of 1 to 5.
        if (first & 0x80) return true;
        const unsigned codecId = first & 0x0F, frameType = (first >> 4) & 0x07;
        return (codecId == 7 || codecId == 12) && frameType >= 1 && frameType <= 5;
    }
    // Script data, type 18, must begin with 0x02.
    return first == 0x02;
}

bool is_parameter_set(CodecKind codec, const std::span<const uint8_t>& nal) {
    if (nal.empty()) return false;
    // H.264 keeps the NAL type in the low 5 bits of the first byte; H.265 keeps it in bits 1 to 6.
    if (codec == CodecKind::H264) {
        const unsigned type = nal[0] & 0x1F;
        return type == 7 || type == 8;
    }
    const unsigned type = (nal[0] >> 1) & 0x3F;
    return type >= 32 && type <= 34;
}

void on_config_record(Demuxer& d, CodecKind codec, int64_t timestampMs, std::span<const uint8_t> record) {
    const auto info = codec == CodecKind::H264 ? es::parse_avcc(record, d.nalLengthSize)
                                               : es::parse_hvcc(record, d.nalLengthSize);
    std::vector<video::Bytes> sets;
    bool vps = false, sps = false, pps = false;
    for (const auto& nal : info.units) {
        if (!is_parameter_set(codec, nal)) continue;
        sets.push_back(nal);
        const unsigned type = codec == CodecKind::H264 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
        if (codec == CodecKind::H264) {
            sps |= type == 7;
            pps |= type == 8;
        } else {
            vps |= type == 32;
            sps |= type == 33;
            pps |= type == 34;
        }
    }
    // A usable record is complete, with an SPS and a PPS, and also a VPS for H.265.
    const bool usable = info.complete && sps && pps && (codec == CodecKind::H264 || vps);
    const bool pending = d.builder.pending.has_value();
    const bool codecChanges = d.videoCodec != codec;
    // A codec switch while the builder still holds a frame is taken only from a usable record;
    // otherwise the whole record is dropped. The length size is kept from an unusable record only
    // when nothing is pending.
    if (codecChanges && pending && !usable) return;
    if (info.lengthSizePresent && (usable || !pending)) d.nalLengthSize = info.nalLengthSize;
    if (codecChanges && d.videoCodec != CodecKind::None) video::reset_builder(d.builder);
    d.videoCodec = codec;
    d.videoId = 1;
    // Millisecond timestamps become 90 kHz ticks, so 40 ms gives 3600; the parameter sets are
    // pushed as NAL units with pts equal to dts.
    const int64_t pts = timestampMs * 90;
    video::push_nal_list(d.builder, codec, pts, pts, sets, d.frames);
}

void on_samples(Demuxer& d, CodecKind codec, int64_t timestampMs, int32_t compositionMs,
                std::span<const uint8_t> samples) {
    const bool codecChanges = d.videoCodec != codec;
    // Samples of a new codec are dropped while the builder holds a frame of the old one.
    if (codecChanges && d.builder.pending) return;
    if (codecChanges && d.videoCodec != CodecKind::None) video::reset_builder(d.builder);
    d.videoCodec = codec;
    d.videoId = 1;
    const int64_t dts = timestampMs * 90;
    // Example: a timestamp of 1000 ms with a composition offset of 80 ms gives dts 90000 and pts
    // 97200.
    const int64_t pts = (timestampMs + compositionMs) * 90;
    video::push_length_prefixed_sample(d.builder, codec, pts, dts, samples, d.nalLengthSize, d.frames);
}

}  // namespace

void raw_audio_frames(Demuxer& d, CodecKind kind, int64_t pts, std::span<const uint8_t> bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        const auto header = es::parse_audio_frame_header(kind, bytes.subspan(pos));
        // Stops at the first header that does not parse, is empty, runs past the tag or has no
        // sample rate; the rest of the tag is dropped.
        if (!header || header->frameLength == 0 || header->frameLength > bytes.size() - pos ||
            header->sampleRate == 0)
            break;
        d.frames.push_back(es::audio_frame(*header, bytes.subspan(pos), pts));
        // Each frame's duration is truncated to whole ticks: 1152 samples at 44100 Hz add 2351.
        pts += int64_t{header->samples} * 90000 / header->sampleRate;
        pos += header->frameLength;
    }
}

void audio_tag(Demuxer& d, int64_t timestampMs, std::span<const uint8_t> body) {
    if (body.empty()) return;
    const int64_t pts = timestampMs * 90;
    const unsigned format = body[0] >> 4;
    // MP3 bodies have one format byte before the frames.
    if (format == 2 || format == 14) {
        mark_audio_seen(d);
        raw_audio_frames(d, CodecKind::Mp3, pts, body.subspan(1));
        return;
    }
    if (format != 10 || body.size() < 2) return;
    const auto raw = body.subspan(2);
    // AAC byte 1 is 0 for the config, which is stored for later tags and emits nothing; any other
    // value means raw data.
    if (body[1] == 0) {
        d.aacConfig.assign(raw.begin(), raw.end());
        return;
    }
    mark_audio_seen(d);
    // Data that starts like an ADTS sync word is split as ADTS frames. Otherwise the whole tag is
    // one AAC frame of 1024 samples described by the stored config, and it is dropped if that
    // config does not parse.
    if (raw.size() > 7 && raw[0] == 0xFF && raw[1] >= 0xF0) {
        raw_audio_frames(d, CodecKind::Aac, pts, raw);
        return;
    }
    const auto config = es::parse_audio_specific_config(d.aacConfig);
    if (!config.ok) return;
    EsFrame frame;
    frame.data.assign(raw.begin(), raw.end());
    frame.extra = d.aacConfig;
    frame.pts = frame.dts = pts;
    frame.sample_rate = config.sampleRate;
    frame.channels = config.channels;
    frame.samples = 1024;
    frame.kind = 0;
    frame.keyframe = 1;
    frame.codec = CodecKind::Aac;
    d.frames.push_back(std::move(frame));
}

void video_tag(Demuxer& d, int64_t timestampMs, std::span<const uint8_t> body) {
    if (body.empty()) return;
    // In an extended header, the low nibble is the packet type and bytes 1 to 4 are the codec
    // fourcc.
    if (body[0] & 0x80) {
        if (body.size() < 5) return;
        CodecKind codec;
        if (std::equal(body.begin() + 1, body.begin() + 5, "hvc1"))
            codec = CodecKind::H265;
        else if (std::equal(body.begin() + 1, body.begin() + 5, "avc1"))
            codec = CodecKind::H264;
        else
            return;
        switch (body[0] & 0x0F) {
            case 0:
                on_config_record(d, codec, timestampMs, body.subspan(5));
                break;
            case 1:
                // Type 1 carries a signed 24-bit composition offset at bytes 5 to 7; type 3 has
                // none and uses 0.
                if (body.size() < 8) return;
                on_samples(d, codec, timestampMs, signed24(&body[5]), body.subspan(8));
                break;
            case 3:
                on_samples(d, codec, timestampMs, 0, body.subspan(5));
                break;
            default:
                break;
        }
        return;
    }
    const unsigned codecId = body[0] & 0x0F;
    if ((codecId != 7 && codecId != 12) || body.size() < 5) return;
    const CodecKind codec = codecId == 7 ? CodecKind::H264 : CodecKind::H265;
    // In a legacy header, byte 1 is 0 for the config record and 1 for samples with the offset at
    // bytes 2 to 4; other values are ignored.
    if (body[1] == 0)
        on_config_record(d, codec, timestampMs, body.subspan(5));
    else if (body[1] == 1)
        on_samples(d, codec, timestampMs, signed24(&body[2]), body.subspan(5));
}

void feed(Demuxer& d, std::span<const uint8_t> bytes) {
    // Bytes that the header's data offset points past are skipped here, possibly over several
    // calls.
    if (d.skipBytes) {
        const size_t skipped = std::min<uint64_t>(d.skipBytes, bytes.size());
        d.skipBytes -= skipped;
        bytes = bytes.subspan(skipped);
    }
    d.input.insert(d.input.end(), bytes.begin(), bytes.end());
    auto& in = d.input;
    size_t c = 0;
    if (!d.headerSeen) {
        // 13 bytes are the 9-byte header and the first back-pointer. A missing signature counts as
        // one resync, but parsing goes on.
        if (in.size() < 13) return;
        if (!(in[0] == 'F' && in[1] == 'L' && in[2] == 'V')) ++d.resyncs;
        // The offset is clamped to 9..64 and tags start 4 bytes after it, so an offset of 9 puts
        // the first tag at 13. If that lies beyond the bytes held, the shortfall becomes
        // skipBytes.
        const uint32_t dataOffset = std::clamp<uint32_t>(be32(&in[5]), 9, 64);
        d.headerSeen = true;
        c = dataOffset + 4;
        if (c > in.size()) {
            d.skipBytes = c - in.size();
            in.clear();
            return;
        }
    }
    while (in.size() - c >= kTagHeader) {
        const uint8_t* h = &in[c];
        const uint8_t type = h[0] & 0x1F;
        const uint32_t dataSize = be24(h + 1);
        // Byte 7 holds the top 8 bits of the timestamp, above the 24 bits at bytes 4 to 6.
        const int64_t timestamp = static_cast<int64_t>((uint32_t{h[7]} << 24) | be24(h + 4));
        const uint32_t streamId = be24(h + 8);
        bool plausible = (type == 8 || type == 9 || type == 18) && dataSize <= kMaxDataSize && streamId == 0;
        if (plausible && d.resynchronising) {
            if (in.size() - c < kTagHeader + 1) break;  // wait for the first body byte
            // While resynchronising, a candidate also needs a nonzero size, a timestamp within
            // 59999 ms of the last good tag, and a first body byte that fits its type.
            plausible = dataSize != 0 && std::llabs(timestamp - d.lastTagTimestampMs) <= kResyncWindowMs &&
                        plausible_first_byte(type, h[kTagHeader]);
        }
        if (plausible) {
            const size_t total = kTagHeader + dataSize + 4;
            // Wait for the whole tag and its back-pointer before deciding.
            if (in.size() - c < total) break;
            const uint32_t backPointer = be32(&in[c + kTagHeader + dataSize]);
            // The back-pointer counts only while resynchronising, where it must equal the body
            // size plus 11; in normal parsing its value is ignored. Script tags are counted and
            // skipped.
            if (!d.resynchronising || backPointer == dataSize + kTagHeader) {
                d.resynchronising = false;
                d.lastTagTimestampMs = timestamp;
                ++d.tags;
                const std::span<const uint8_t> body(&in[c + kTagHeader], dataSize);
                if (type == 8)
                    audio_tag(d, timestamp, body);
                else if (type == 9)
                    video_tag(d, timestamp, body);
                c += total;
                continue;
            }
        }
        // A failed tag adds one resync per run of bad bytes, and the scan moves on by one byte.
        if (!d.resynchronising) {
            ++d.resyncs;
            d.resynchronising = true;
        }
        ++c;
    }
    // Everything before c is done; an incomplete tag stays for the next call.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(c));
}

// Call after the last feed so that the field the builder holds becomes a frame.
void finish(Demuxer& d) { video::flush_held_field(d.builder, d.frames); }

}  // namespace flv
