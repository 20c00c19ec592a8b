// Programme guides: the XMLTV reader, channel-name matching, the binary guide cache and
// the guide record every guide query reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lists/store.h"
#include "lists/xtream_map.h"

namespace epg {

// One programme: times in seconds since 1970 (UTC), start < stop, text indexes the text table.
struct Row {
    uint32_t start;
    uint32_t stop;
    uint32_t text;
};
static_assert(sizeof(Row) == 12);

// Every title and description stored once. Text i is bytes [end of i-1, end of i).
struct TextTable {
    std::string bytes;
    std::vector<uint32_t> text_ends;
    std::vector<uint32_t> slots;  // open addressing; 0 empty, v means text v-1
};

// Limits of one guide.
inline constexpr uint32_t kMaxChannels = 100000;
inline constexpr uint32_t kDefaultProgrammeLimit = 4000000;
inline constexpr size_t kDescriptionBudget = 16u << 20;  // descriptions only while below
inline constexpr size_t kTitleBudget = 32u << 20;
// Caps on what one channel element may bring in: names are short in every real guide,
// and without a cap repeated elements could grow one channel without bound.
inline constexpr size_t kMaxIdBytes = 1024;
inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxNamesPerChannel = 32;
inline constexpr size_t kChannelTextBudget = 16u << 20;
inline constexpr size_t kMaxTitleBytes = 1024;

// The state of reading one XMLTV file, fed window after window.
struct ScanState {
    std::vector<std::string> channel_ids;
    std::vector<std::vector<std::string>> display_names;
    std::unordered_map<std::string, uint32_t> id_index;
    uint32_t last_channel = UINT32_MAX;  // the channel found last, checked before the index
    std::vector<Row> rows;
    std::vector<uint32_t> row_channel;
    uint64_t rows_moved = 0;  // rows the reader moved out of `rows` (they count against the limit)
    TextTable texts;
    uint32_t window_from = 0;
    uint32_t window_to = UINT32_MAX;
    uint32_t programme_limit = 0;  // 0 stands for kDefaultProgrammeLimit
    bool truncated = false;        // some limit dropped data
    bool full = false;             // the row limit or a text budget ran out: reading can stop
    size_t channel_text_bytes = 0; // ids and display names held, against kChannelTextBudget
};

// Consumes the complete elements at the front of the window; answers the bytes consumed.
size_t scan_xmltv(ScanState& state, std::string_view window);

std::optional<uint32_t> parse_xmltv_time(std::string_view text);
std::optional<int64_t> parse_utc_offset(std::string_view text);
std::string decode_entities(std::string_view text);
std::optional<std::string> attribute_value(std::string_view start_tag, std::string_view name);
// The attribute's value as written (entities not decoded).
std::optional<std::string_view> raw_attribute(std::string_view start_tag, std::string_view name);
// The text of the first child element with the tag at or after from, and the position after
// its closing tag.
std::optional<std::pair<std::string, size_t>> element_text(std::string_view element, size_t from,
                                                            std::string_view open_tag,
                                                            std::string_view close_tag);
// The same text as written, entities and CDATA sections left in.
std::optional<std::pair<std::string_view, size_t>> raw_element_text(std::string_view element, size_t from,
                                                                     std::string_view open_tag,
                                                                     std::string_view close_tag);
std::string clean_description(std::string_view text);
std::optional<uint32_t> intern_text(TextTable& table, std::string_view text, size_t budget);
std::optional<uint32_t> intern_channel(ScanState& state, std::string_view id);

// Unicode white space, and trimming by it.
std::string_view trim_unicode(std::string_view text);

// Channel-name keys and the name index of one guide.
struct NameIndex {
    std::unordered_map<std::string, uint32_t> exact_keys;
    std::unordered_map<std::string, uint32_t> loose_keys;
};

std::string normalize_channel_name(std::string_view name);
std::optional<std::string> loose_channel_key(std::string_view raw, std::string_view exact_key);
NameIndex build_name_index(const std::vector<std::string>& channel_ids,
                           const std::vector<std::vector<std::string>>& display_names);

// One loaded guide: owned tables, or views into its mapped cache file.
struct Guide {
    std::vector<std::string> channel_ids;
    std::vector<std::vector<std::string>> display_names;

    std::span<const uint32_t> row_start;  // channels + 1 entries
    std::span<const uint32_t> last_stop;  // one per channel
    std::span<const Row> rows;
    std::span<const uint32_t> text_ends;
    std::string_view text;

    NameIndex name_index;
    // Longest programme of each channel: rows overlapping an instant start no earlier than
    // the instant minus this, so searches stay correct when stops are not in start order.
    std::vector<uint32_t> max_span;
    bool truncated = false;

    // Storage behind the views of the owned form, or the mapping of the mapped form.
    std::vector<uint32_t> owned_row_start;
    std::vector<uint32_t> owned_last_stop;
    std::vector<Row> owned_rows;
    std::vector<uint32_t> owned_text_ends;
    std::string owned_text;
    xtream::MappedFile mapping;

    Guide() = default;
    Guide(const Guide&) = delete;
    Guide& operator=(const Guide&) = delete;
    // Moving keeps the views valid: a short owned text sits inside the string object itself.
    Guide(Guide&& other) noexcept { *this = std::move(other); }
    Guide& operator=(Guide&& other) noexcept;

    size_t channel_count() const { return channel_ids.size(); }
    // Points the views at the owned storage.
    void bind_owned();
    // The rows of channel c, empty when its range is not inside the rows.
    std::span<const Row> channel_rows(uint32_t channel) const;
    // Title and description of a text index; empty when out of range or not UTF-8.
    std::string_view title_of(uint32_t text_index) const;
    std::string_view description_of(uint32_t text_index) const;
};

// The three texts a list channel is matched by, with keys computed on first use.
class ChannelQuery {
public:
    ChannelQuery(std::string_view tvg_id, std::string_view tvg_name, std::string_view name);
    // 0 tvg_id, 1 tvg_name, 2 name; null when the text is empty.
    const std::string* exact(int which);
    // 1 tvg_name, 2 name; null when there is no loose key.
    const std::string* loose(int which);

private:
    std::string raw_[3];
    std::optional<std::string> exact_[3];
    std::optional<std::optional<std::string>> loose_[3];
};

std::optional<uint32_t> lookup_channel(const NameIndex& index, int stage, ChannelQuery& query);
// Matches over the slot's guides in part order; `loaded_at` is the instant the set was built.
store::GuideMatch match_channel(const store::LoadedGuide& guides, ChannelQuery& query);

// Guide building and the cache file.
// Closes a gap of up to an hour between a row and the next row of its channel.
inline void close_gap(Row& row, uint32_t next_start) {
    if (row.stop < next_start && next_start - row.stop <= 3600) row.stop = next_start;
}
// Completes an owned guide whose rows are grouped by channel and sorted: closes gaps of up
// to an hour, computes last_stop, the span table and the name index.
void finish_guide(Guide& guide);
// Calls visit with each channel's rows in channel order; the pages of a mapped guide's rows
// are handed back as they are read.
void visit_channel_rows(const Guide& guide, const std::function<void(uint32_t, std::span<const Row>)>& visit);
// Builds the finished guide out of a scan state (grouping, sorting, one row per start).
Guide build_guide(ScanState&& state);

struct CacheRead {
    std::shared_ptr<const Guide> guide;
    bool needs_rewrite = false;
};
std::optional<CacheRead> read_guide_cache(const std::string& path);
std::shared_ptr<const Guide> write_guide_cache(std::shared_ptr<const Guide> guide, const std::string& path);

// Reads an XMLTV file, plain or gzip, into a finished guide; an error message on failure.
struct GuideFileResult {
    std::shared_ptr<const Guide> guide;
    std::string error;
};
GuideFileResult read_guide_file(const std::string& path, int64_t now, int64_t days);
// The same with a cache file to write (an empty path writes none): the guide is written there
// as it is built, its rows never all in memory, and answered mapped from the file; when the
// file cannot be written it is answered held in memory.
// Rows move out of memory in runs of this many: 1 MiB, small beside the text table, and few
// enough runs for the merge even at the row limit.
inline constexpr size_t kRunRows = 1u << 16;
GuideFileResult import_guide_file(const std::string& path, const std::string& cache_path, int64_t now, int64_t days,
                                  size_t run_rows = kRunRows);
// Imports an XMLTV file into a slot (and every slot naming the same cache file); answers the
// slot's guide statistics or an error answer.
std::string load_guide_file(uint32_t slot_number, const std::string& guide_path, const std::string& cache_path,
                            int64_t now, int64_t days);

// Queries over one guide channel.
// The rows with stop > from and start < to, in start order.
std::vector<Row> programmes_between(const Guide& guide, uint32_t channel, uint32_t from, uint32_t to);

struct TimelineItem {
    uint32_t kind;  // 1 programme, 0 filler
    uint32_t text;
    int64_t start;
    int64_t stop;
};
std::vector<TimelineItem> fill_timeline(std::span<const Row> rows, int64_t from, int64_t to, int64_t tz);

}  // namespace epg
