// TTML subtitle documents (one per sample of a DASH subtitle lane): text cues with their clean
// text, and image cues whose PNG pictures sit as Base64 in the document head.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adaptive/xml.h"

namespace subs {

inline constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max();  // a cue without end
inline constexpr size_t kMaxImageCues = 32;  // per document, whatever it holds

enum class LengthUnit : uint8_t { Absent, Percent, Pixels };

// Two lengths such as "10% 80%" or "640px 480px"; absent as a whole when the first unit is.
struct LengthPair {
    LengthUnit first_unit = LengthUnit::Absent;
    double first = 0;
    LengthUnit second_unit = LengthUnit::Absent;
    double second = 0;

    bool present() const { return first_unit != LengthUnit::Absent; }
};

struct RootExtent {
    bool present = false;
    double width = 0;
    double height = 0;
};

struct TtmlTextCue {
    std::string text;
    int64_t begin = 0;  // ms
    int64_t end = 0;
};

struct TtmlImageCue {
    RootExtent root_extent;
    LengthPair origin;
    LengthPair extent;
    std::vector<uint8_t> png;
    int64_t begin = 0;  // ms
    int64_t end = 0;
};

struct TtmlContext {
    RootExtent root_extent;
    std::vector<TtmlTextCue> text_cues;    // document order
    std::vector<TtmlImageCue> image_cues;  // document order, at most kMaxImageCues
    double frame_rate = 30.0;
    double frame_rate_multiplier = 1.0;
    double tick_rate = 0.0;
    std::optional<uint32_t> head;
};

// The cues of one document, or none when the bytes hold no document whose root is "tt".
std::optional<TtmlContext> ttml_document(std::span<const uint8_t> bytes);
// Collects the cues below an element; only "begin" offsets add up along the path.
void ttml_element(TtmlContext& ctx, const xml::Document& doc, uint32_t element, int64_t base,
                  const std::optional<std::string>& region);
// (begin, end) of an element in ms; an element without end or dur ends at kOpenEnd.
std::pair<int64_t, int64_t> ttml_timing(const TtmlContext& ctx, const xml::Document& doc, uint32_t element, int64_t base);
// Adds the element's background picture as an image cue when it names a PNG in the head.
void ttml_image_cue(TtmlContext& ctx, const xml::Document& doc, uint32_t element, int64_t base,
                    const std::optional<std::string>& region);
// A clock time ("01:02:03.5", "01:02:03:12") or an offset time ("1.5s", "90f", "250t") in ms.
std::optional<int64_t> ttml_parse_time(std::string_view text, double frameRate, double multiplier, double tickRate);
LengthPair ttml_parse_length_pair(std::string_view text);
// The element of that name and "id" below start, at most five levels down.
std::optional<uint32_t> ttml_find_by_id(const xml::Document& doc, uint32_t start, std::string_view name,
                                        std::string_view id);
// Base64 with the URL-safe letters too and white space skipped; none when no byte comes out.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// Cue markup to plain lines: "br" breaks, other tags vanish, entities decoded after the tags
// are gone, white space collapsed, empty lines dropped.
std::string join_cue_lines(std::string_view markup);

}  // namespace subs
