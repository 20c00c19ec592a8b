// The DASH manifest (MPD) model and parser, and the small value syntaxes manifests use:
// durations, date-times, byte ranges, key ids and segment address templates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adaptive/xml.h"

namespace dash {

// One reference read from a segment index.
struct IndexEntry {
    uint64_t offset = 0;
    uint64_t size = 0;
    int64_t start_ms = 0;
    int64_t duration_ms = 0;
};

}  // namespace dash

namespace mpd {

using Kid = std::array<uint8_t, 16>;

// Template padding is a zero-fill width; wider widths are refused so an address cannot be
// blown up to gigabytes by one identifier.
inline constexpr uint64_t kMaxPadWidth = 64;

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

struct UtcTiming {
    std::string scheme;
    std::string value;
};

struct TimelineEntry {
    std::optional<uint64_t> t;
    uint64_t d = 0;
    int64_t r = 0;
};

struct SegmentTemplate {
    std::string media;
    std::optional<std::string> initialization;
    std::vector<TimelineEntry> timeline;
    uint64_t timescale = 1;
    uint64_t duration = 0;
    uint64_t start_number = 1;
    uint64_t presentation_time_offset = 0;
};

struct SegmentBase {
    std::string url;
    uint64_t presentation_time_offset_ms = 0;
    std::optional<ByteRange> init_range;
    std::optional<ByteRange> index_range;
    std::vector<dash::IndexEntry> references;
};

struct SegmentList {
    uint64_t timescale = 1;
    uint64_t duration = 0;
    std::optional<std::string> initialization;
    std::optional<ByteRange> init_range;          // Initialization "range" (single-file presentations)
    std::vector<std::string> media;
    std::vector<std::optional<ByteRange>> media_ranges;  // "mediaRange" of each entry, parallel to media
};

using Addressing = std::variant<SegmentTemplate, SegmentBase, SegmentList>;

struct ContentProtection {
    std::optional<std::string> scheme;
    std::optional<Kid> default_kid;
    bool widevine = false;
    bool playready = false;
    bool clearkey = false;
};

enum class ContentKind : uint8_t { Video = 0, Audio = 1, Text = 2, Other = 3 };

struct Representation {
    Addressing addressing;
    std::string id;
    std::string codecs;
    std::string mime_type;
    std::string base_url;
    std::optional<ContentProtection> protection;
    uint64_t bandwidth = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    bool interlaced = false;
};

struct AdaptationSet {
    std::string id;
    std::string lang;
    std::string label;
    std::string role;
    std::vector<Representation> representations;
    ContentProtection protection;
    bool trick_mode = false;
    ContentKind kind = ContentKind::Other;
};

struct Period {
    std::optional<int64_t> start_ms;
    std::optional<int64_t> duration_ms;
    std::string id;
    std::vector<AdaptationSet> adaptation_sets;
};

struct Manifest {
    bool dynamic = false;
    int64_t availability_start_ms = 0;
    bool availability_start_known = false;  // a readable availabilityStartTime was given
    int64_t publish_time_ms = 0;
    std::optional<int64_t> minimum_update_period_ms;
    std::optional<int64_t> time_shift_buffer_depth_ms;
    std::optional<int64_t> suggested_presentation_delay_ms;
    int64_t min_buffer_time_ms = 0;
    std::optional<int64_t> media_presentation_duration_ms;
    std::vector<UtcTiming> utc_timings;
    std::vector<Period> periods;
};

// Values.
std::optional<int64_t> parse_duration(std::string_view text);
std::optional<int64_t> parse_datetime(std::string_view text);
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
std::optional<ByteRange> parse_byte_range(std::string_view text);
std::optional<Kid> parse_kid(std::string_view text);
std::optional<uint64_t> parse_unsigned(std::string_view text);
std::optional<int64_t> parse_signed(std::string_view text);
std::string expand_template(std::string_view pattern, std::string_view representationId, uint64_t number,
                            uint64_t time, uint64_t bandwidth);

// The model. None when the text is not XML or its root is not an MPD.
std::optional<Manifest> parse(std::string_view text, std::string_view address);
ContentKind classify(const std::optional<std::string>& contentType, const std::optional<std::string>& mimeType,
                     const std::optional<std::string>& codecs);
ContentProtection parse_content_protection(const xml::Document& doc, uint32_t element);
std::string resolve_base_url(const xml::Document& doc, uint32_t element, std::string_view parentBase);
std::optional<SegmentTemplate> parse_segment_template(const xml::Document& doc, uint32_t element,
                                                      const std::optional<SegmentTemplate>& inherited);
// The entries of a segment list: their addresses (an entry with only a "mediaRange" names the
// base address) and byte ranges.
void segment_urls(const xml::Document& doc, uint32_t segmentList, std::string_view base, SegmentList& list);
std::vector<TimelineEntry> timeline_entries(const xml::Document& doc, uint32_t timeline);

// The addressing's presentation time offset in milliseconds (List: 0).
int64_t presentation_offset_ms(const Addressing& addressing);

}  // namespace mpd
