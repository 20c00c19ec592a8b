// Track labels shown in the audio and subtitle menus, and the choice of a subtitle label
// for a remembered preference ("@auto:en", a label the user chose earlier, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "demux/frame.h"

namespace subpick {

// Audio track label: language name and channel-layout word, e.g. "英语 · 杜比 5.1".
std::string language_name(std::string_view language, uint32_t channels, bool dualChannel, CodecKind codec);

// Subtitle language name; the role "caption" marks a hearing-impaired track.
std::string language_display_name(std::string_view language, std::string_view role);

// What a subtitle label is made of, once its numbering and marks are taken off.
struct ParsedLabel {
    std::string_view base;  // view into the label text
    bool hearing_impaired = false;
    bool closed_caption = false;
};

inline constexpr std::string_view kClosedCaptionLabel = "闭路字幕";

ParsedLabel parse_label(std::string_view label);

// 2 for equal bases, 1 for "中文" against a simplified or traditional variant, else 0.
int language_match(std::string_view a, std::string_view b);

std::optional<size_t> pick_label(std::span<const std::string_view> labels, std::string_view preference);
std::optional<size_t> pick_owned_label(std::span<const std::string> labels, std::string_view preference);

// A transport-stream subtitle service as the label rule sees it.
struct SubtitleTrackInfo {
    std::string_view language;
    bool hearingImpaired = false;
};

// Label of track `index`, numbered " k" when other tracks share its language and mark.
std::string subtitle_label(std::span<const SubtitleTrackInfo> tracks, size_t index);

// A subtitle rendition of an HLS or DASH presentation as the label rule sees it.
struct RenditionInfo {
    std::string_view name;
    std::string_view language;
    bool hearingImpaired = false;
};

// Labels of HLS renditions (name or language, then disambiguation).
std::vector<std::string> rendition_labels(std::span<const RenditionInfo> renditions);

// Appends "（字幕 N）" to every label that occurs more than once, N the 1-based position.
void number_repeated_labels(std::vector<std::string>& labels);

// Audio menu labels: empty ones become "音轨 n", repeated ones get "（音轨 n）".
void number_audio_labels(std::vector<std::string>& labels);

}  // namespace subpick
