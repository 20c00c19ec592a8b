/*
 * Builds the video track menu. codec_label reduces a codecs attribute to a family name, and
 * rendition_key joins height, bandwidth and that name. order_video_tracks sorts rendition indices
 * and drops any rendition whose key repeats, and label_video_tracks names every rendition.
 * tracks_json writes the menu answer from key and label entries. Labels come back in input order,
 * not menu order, so the indices from order_video_tracks select into them.
 */
#include "demux/vtrack.h"

#include <algorithm>

#include "base/json.h"
#include "base/textutil.h"

namespace vtrack {

// Matching is by substring of the lowercased text, so "AVC1.64001f" counts. The H.265 tags are
// tried first, so "hvc1.1.6.L93,avc1.64001f" is labelled H.265.
std::string_view codec_label(std::string_view codecs) {
    const std::string lower = textutil::lower(codecs);
    for (const char* h265 : {"hvc1", "hev1", "dvh1", "dvhe"}) {
        if (lower.find(h265) != std::string::npos) return "H.265";
    }
    if (lower.find("avc1") != std::string::npos || lower.find("avc3") != std::string::npos) return "H.264";
    return "";
}

// Width is left out, so 1920×1080 and 1440×1080 at 5000000 with avc1 share the key
// "1080:5000000:H.264".
std::string rendition_key(const VideoRendition& r) {
    return std::to_string(r.height) + ":" + std::to_string(r.bandwidth) + ":" + std::string(codec_label(r.codecs));
}

std::vector<size_t> order_video_tracks(const std::vector<VideoRendition>& renditions) {
    std::vector<size_t> order(renditions.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // stable_sort keeps input order among renditions of equal height and bandwidth, so the first
    // one listed among duplicates is the one kept.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (renditions[a].height != renditions[b].height) return renditions[a].height > renditions[b].height;
        return renditions[a].bandwidth > renditions[b].bandwidth;
    });
    std::vector<size_t> kept;
    std::vector<std::string> seen;
    for (size_t i : order) {
        std::string key = rendition_key(renditions[i]);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        kept.push_back(i);
    }
    return kept;
}

std::vector<std::string> label_video_tracks(const std::vector<VideoRendition>& renditions) {
    // The empty label counts as a codec too: with one avc1 rendition and one without codecs there
    // are two labels, so the avc1 label gains " · H.264".
    std::vector<std::string_view> codecLabels;
    for (const VideoRendition& r : renditions) {
        const std::string_view label = codec_label(r.codecs);
        if (std::find(codecLabels.begin(), codecLabels.end(), label) == codecLabels.end()) codecLabels.push_back(label);
    }
    std::vector<std::string> labels;
    for (size_t i = 0; i < renditions.size(); ++i) {
        const VideoRendition& r = renditions[i];
        std::string label;
        // Width 1280, height 720 and bandwidth 3500000 give "1280×720，3.50 Mbps".
        if (r.width && r.height) label = std::to_string(r.width) + "×" + std::to_string(r.height);
        else if (r.height) label = std::to_string(r.height) + "p";
        if (r.bandwidth)
            label += (label.empty() ? "" : "，") + textutil::fixed_decimal(double(r.bandwidth) / 1000000.0, 2) + " Mbps";
        if (label.empty()) label = "视频 " + std::to_string(i + 1);
        const std::string_view codec = codec_label(r.codecs);
        if (codecLabels.size() > 1 && !codec.empty()) label += " · " + std::string(codec);
        labels.push_back(std::move(label));
    }
    return labels;
}

std::string tracks_json(const std::vector<VideoTrackEntry>& entries, std::optional<size_t> selected) {
    // With one track there is no choice, so the answer has no "selected" field.
    if (entries.size() < 2) return "{\"tracks\":[]}";
    std::string out = "{\"tracks\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += "{\"key\":";
        json::escape_into(out, entries[i].key);
        out += ",\"label\":";
        json::escape_into(out, entries[i].label);
        out += '}';
    }
    // No selection is written as -1.
    out += "],\"selected\":" + std::to_string(selected ? int64_t(*selected) : -1) + "}";
    return out;
}

}  // namespace vtrack
