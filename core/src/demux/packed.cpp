/*
 * Turns packed audio segments into timed frames. read appends each piece to the state's buffer and
 * walks it: the segment's leading ID3 tag sets the 90 kHz start time, later tags are skipped, and
 * whole audio frames are cut once the first parsed header has fixed the codec. Each queued frame
 * takes the running time, which then advances by the frame's duration. Bytes that start no tag or
 * frame are skipped to the next tag or sync word, and unparsed bytes wait for the next piece.
 */
#include "demux/packed.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "demux/es_audio.h"

namespace packed {
namespace {

// Half and whole of the 33-bit timestamp range: a jump of more than 2^32 between two times is
// taken as a wrap of the 2^33 counter.
constexpr int64_t k2p32 = int64_t(1) << 32;
constexpr int64_t k2p33 = int64_t(1) << 33;
constexpr size_t kId3HeaderBytes = 10;
constexpr size_t kFrameHeaderBytes = 10;  // enough for every audio frame header we read
// The owner of the PRIV frame that carries the timestamp, with its terminating zero.
constexpr std::string_view kTimestampOwner{"com.apple.streaming.transportStreamTimestamp\0", 45};

uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// ID3 sizes carry seven bits per byte with the top bit ignored, so the largest is 2^28 - 1.
uint32_t synchsafe(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at] & 0x7F) << 21 | uint32_t(b[at + 1] & 0x7F) << 14 | uint32_t(b[at + 2] & 0x7F) << 7 |
           (b[at + 3] & 0x7F);
}

bool is_id3(std::span<const uint8_t> b, size_t at) {
    return b.size() - at >= 3 && b[at] == 'I' && b[at + 1] == 'D' && b[at + 2] == '3';
}

// AAC is tried first, then AC-3, then MPEG audio; the first kind that parses wins.
std::optional<es::AudioFrameHeader> any_header(std::span<const uint8_t> bytes) {
    for (CodecKind kind : {CodecKind::Aac, CodecKind::Ac3, CodecKind::Mp3})
        if (auto header = es::parse_audio_frame_header(kind, bytes)) return header;
    return std::nullopt;
}

// Unwraps a raw time against the last one. With last_timestamp 8589934000 and raw 1000, the value
// is more than 2^32 below, so wrap_offset grows by 2^33 and the time becomes 8589935592. A value
// more than 2^32 ahead while an offset is in force steps back one wrap.
void take_timestamp(PackedAudioState& s, int64_t raw) {
    int64_t value = raw + s.wrap_offset;
    if (s.has_timestamp) {
        if (value < s.last_timestamp - k2p32) {
            s.wrap_offset += k2p33;
            value += k2p33;
        } else if (s.wrap_offset >= k2p33 && value > s.last_timestamp + k2p32) {
            s.wrap_offset -= k2p33;
            value -= k2p33;
        }
    }
    s.has_timestamp = true;
    s.last_timestamp = value;
    s.next_pts = value;
}

// Where parsing goes on after a position that starts no frame: the next "ID3" or sync word.
std::optional<size_t> resync(std::span<const uint8_t> b, size_t from, CodecKind codec) {
    // Starting one byte past from guarantees the caller moves forward; the loop stops while two
    // bytes remain for the sync check.
    for (size_t at = from + 1; at + 1 < b.size(); ++at) {
        if (is_id3(b, at)) return at;
        if (es::audio_sync_at(codec, b[at], b[at + 1])) return at;
    }
    return std::nullopt;
}

}  // namespace

bool looks_packed(std::span<const uint8_t> first) {
    if (is_id3(first, 0)) return true;
    if (!first.empty() && first[0] == 0x47) return false;
    return any_header(first).has_value();
}

std::optional<int64_t> id3_timestamp(std::span<const uint8_t> tag) {
    if (tag.size() < kId3HeaderBytes) return std::nullopt;
    const uint8_t version = tag[3];
    size_t at = kId3HeaderBytes;
    // With the extended-header flag set, v2.3 counts that header's size without its four size
    // bytes and v2.4 with them, hence 14 against 10.
    if (tag[5] & 0x40) {
        if (tag.size() < 14) return std::nullopt;
        at = version < 4 ? size_t(be32(tag, 10)) + 14 : size_t(synchsafe(tag, 10)) + 10;
    }
    // The first test keeps the subtraction from wrapping when an extended header claims more than
    // the tag holds.
    while (at <= tag.size() && tag.size() - at >= 10) {
        if (tag[at] == 0) return std::nullopt;  // padding
        const size_t size = version >= 4 ? synchsafe(tag, at + 4) : be32(tag, at + 4);
        const size_t body = at + 10;
        if (size > tag.size() - body) return std::nullopt;
        if (std::memcmp(&tag[at], "PRIV", 4) == 0 && size >= kTimestampOwner.size() &&
            std::memcmp(&tag[body], kTimestampOwner.data(), kTimestampOwner.size()) == 0) {
            // A matching owner without eight bytes after it ends the search instead of moving to
            // the next frame.
            if (size < kTimestampOwner.size() + 8) return std::nullopt;
            uint64_t value = 0;
            for (size_t i = 0; i < 8; ++i) value = value << 8 | tag[body + kTimestampOwner.size() + i];
            return int64_t(value & (uint64_t(k2p33) - 1));
        }
        at = body + size;
    }
    return std::nullopt;
}

void read(PackedAudioState& s, std::span<const uint8_t> bytes, bool newSegment) {
    // A new segment drops any partial bytes of the last one and reopens the window for its leading
    // timestamp tag.
    if (newSegment) {
        s.buffer.clear();
        s.expect_id3 = true;
    }
    s.buffer.insert(s.buffer.end(), bytes.begin(), bytes.end());
    ++s.feed_count;
    const std::span<const uint8_t> b(s.buffer);
    size_t at = 0;
    while (b.size() - at >= 3) {
        if (is_id3(b, at)) {
            if (b.size() - at < kId3HeaderBytes) break;
            // A size byte with its top bit set is not synchsafe, so this "ID3" is taken as data
            // and passed by one byte.
            if ((b[at + 6] | b[at + 7] | b[at + 8] | b[at + 9]) & 0x80) {
                ++at;
                continue;
            }
            const size_t total = size_t(synchsafe(b, at + 6)) + kId3HeaderBytes + ((b[at + 5] & 0x10) ? 10 : 0);
            // An oversized tag discards everything buffered, bytes after it included, and ends
            // this call.
            if (total > kMaxId3TagBytes) {
                s.buffer.clear();
                return;
            }
            if (b.size() - at < total) break;
            if (s.expect_id3) {
                if (const auto raw = id3_timestamp(b.subspan(at, total))) take_timestamp(s, *raw);
            }
            at += total;
            continue;
        }
        if (b.size() - at < kFrameHeaderBytes) break;
        // The first non-tag position closes the timestamp window, whether or not a frame parses
        // here.
        s.expect_id3 = false;
        const std::span<const uint8_t> rest = b.subspan(at);
        std::optional<es::AudioFrameHeader> header =
            s.codec == CodecKind::None ? any_header(rest) : es::parse_audio_frame_header(s.codec, rest);
        if (!header && s.codec == CodecKind::None) {
            ++at;
            continue;
        }
        if (header && header->frameLength > 0) {
            if (header->frameLength > rest.size()) break;
            s.codec = header->codec;
            s.frames_seen = 1;
            // Frames before the first timestamp, or without a sample rate, are dropped. For
            // example, 1024 AAC samples at 48000 Hz advance next_pts by 1920 ticks.
            if (s.next_pts >= 0 && header->sampleRate != 0) {
                s.frames.push_back(es::audio_frame(*header, rest, s.next_pts));
                s.next_pts += int64_t(header->samples) * 90000 / header->sampleRate;
            }
            at += size_t(header->frameLength);
            continue;
        }
        // Reached with a locked codec and no header here, or a header of zero length.
        const std::optional<size_t> next = resync(b, at, s.codec);
        if (!next) {
            // With nothing found, the last two bytes stay, so a tag or sync word split across
            // pieces is seen with the next piece.
            at = b.size() - 2;
            break;
        }
        at = *next;
    }
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + std::ptrdiff_t(at));
    if (s.buffer.size() > kMaxBacklogBytes) s.buffer.clear();
}

}  // namespace packed
