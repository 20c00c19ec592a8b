/*
 * Converts between the length-prefixed NAL units that samples carry and the Annex B form
 * libavcodec reads: extradata joins the parameter sets with start codes, and
 * lengthPrefixedToAnnexB rewrites a sample's lengths in place.
 */
#include "platform/media/VideoFormat.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace ob::plat {

namespace {
constexpr size_t kMaxParameterSets = 8;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
}  // namespace

void AVFrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }

Bytes VideoFormat::extradata() const {
    Bytes out;
    for (const Bytes& set : parameterSets) {
        // For example, sets of 10 and 4 bytes give 4+10+4+4 = 22 bytes.
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), set.begin(), set.end());
    }
    return out;
}

std::optional<VideoFormat> VideoFormat::fromParameterSets(VideoCodec codec, std::span<const Bytes> sets) {
    if (sets.empty() || sets.size() > kMaxParameterSets) return std::nullopt;
    VideoFormat format;
    format.codec = codec;
    for (const Bytes& set : sets) {
        if (set.empty()) return std::nullopt;
        format.parameterSets.push_back(set);
    }
    return format;
}

bool lengthPrefixedToAnnexB(std::span<const uint8_t> in, Bytes& out) {
    // Each 4-byte length becomes a start code of the same size, so the layout stays the same; 00
    // 00 00 02 AA BB becomes 00 00 00 01 AA BB. Empty input answers true.
    out.assign(in.begin(), in.end());
    size_t at = 0;
    while (at < out.size()) {
        if (out.size() - at < 4) return false;
        const uint64_t length = uint64_t(out[at]) << 24 | uint64_t(out[at + 1]) << 16 |
                                uint64_t(out[at + 2]) << 8 | out[at + 3];
        if (length > out.size() - at - 4) return false;
        std::copy(kStartCode, kStartCode + 4, out.begin() + long(at));
        at += 4 + length;
    }
    return true;
}

}  // namespace ob::plat
