// The access-unit builder and the picture parsers over arbitrary access units: no crash,
// and every emitted sample is a well-formed list of length-prefixed units.
#include <cstdint>
#include <span>

#include "demux/params.h"
#include "demux/video.h"

namespace {

void check_sample(const EsFrame& frame) {
    if (frame.codec != CodecKind::H264 && frame.codec != CodecKind::H265) return;
    size_t at = 0;
    while (at < frame.data.size()) {
        if (frame.data.size() - at < 4) __builtin_trap();
        const size_t length = size_t(frame.data[at]) << 24 | size_t(frame.data[at + 1]) << 16 |
                              size_t(frame.data[at + 2]) << 8 | frame.data[at + 3];
        at += 4;
        if (length == 0 || frame.data.size() - at < length) __builtin_trap();
        at += length;
    }
}

}  // namespace

// Input: a control byte, then access units separated by the byte sequence FF FE FD.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const std::span<const uint8_t> rest(data + 1, size - 1);
    video::AccessUnitBuilder builder;
    builder.pictureSplit = control & 0x10;
    FrameQueue queue;
    const CodecKind codecs[] = {CodecKind::H264, CodecKind::H265, CodecKind::Mpeg2, CodecKind::AvsPlus, CodecKind::Avs2};
    const CodecKind codec = codecs[control % 5];
    size_t start = 0;
    int64_t pts = (control & 0x20) ? -1 : 900000;
    for (size_t i = 0; i <= rest.size(); ++i) {
        const bool boundary = i + 3 <= rest.size() && rest[i] == 0xFF && rest[i + 1] == 0xFE && rest[i + 2] == 0xFD;
        if (!boundary && i != rest.size()) continue;
        const auto unit = rest.subspan(start, i - start);
        const bool damaged = (control & 0x40) && (i % 3 == 0);
        switch (codec) {
            case CodecKind::Mpeg2:
                video::mpeg2_frames(builder, pts, pts, unit, damaged, queue);
                break;
            case CodecKind::AvsPlus:
            case CodecKind::Avs2:
                video::avs_frames(builder, codec, pts, pts, unit, damaged, queue);
                break;
            default:
                if (control & 0x80) {
                    video::push_length_prefixed_sample(builder, codec, pts, pts, unit, 1 + (control >> 5 & 3), queue);
                } else if (damaged) {
                    video::push_annexb_damaged(builder, codec, pts, pts, es::split_start_codes(unit), queue);
                } else {
                    video::push_annexb(builder, codec, pts, pts, unit, queue);
                }
        }
        if (pts >= 0) pts += 3000 - int64_t(i % 7) * 1000;
        start = i + 3;
        i += 2;
    }
    video::flush_held_field(builder, queue);
    for (const EsFrame& frame : queue) {
        check_sample(frame);
        if (frame.format_version != 0 && !video::find_group(builder, frame.format_version) &&
            builder.groups.size() < video::kMaxArchivedGroups && !builder.pending)
            __builtin_trap();
    }
    return 0;
}
