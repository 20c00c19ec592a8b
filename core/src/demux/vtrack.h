// The video track menu of adaptive streams: renditions ordered by size and bit rate, those the
// menu cannot tell apart removed, each labelled, and the menu answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtrack {

struct VideoRendition {
    uint64_t bandwidth = 0;  // bits per second, 0 when absent
    uint32_t width = 0;      // 0 when absent
    uint32_t height = 0;
    std::string_view codecs;  // a codecs attribute such as "avc1.64001f,mp4a.40.2"; may be empty
};

struct VideoTrackEntry {
    std::string key;  // handed back by the caller to choose the track
    std::string label;
};

// "H.265", "H.264" or empty.
std::string_view codec_label(std::string_view codecs);
// The text that tells renditions apart in the menu: height, bandwidth and codec label. The
// sessions also use it as the track's key.
std::string rendition_key(const VideoRendition& rendition);
// Indices of the renditions in menu order (tallest first, then highest bit rate), without
// renditions whose key an earlier one already has.
std::vector<size_t> order_video_tracks(const std::vector<VideoRendition>& renditions);
// One label per rendition, in the order given; a rendition without size or bit rate is
// "视频 " and its 1-based place in that order.
std::vector<std::string> label_video_tracks(const std::vector<VideoRendition>& renditions);
// {"tracks":[{"key":K,"label":L},...],"selected":N}; {"tracks":[]} with fewer than two entries.
std::string tracks_json(const std::vector<VideoTrackEntry>& entries, std::optional<size_t> selected);

}  // namespace vtrack
