// The finished guide: building it from a scan, gap filling and per-channel tables.
#include <algorithm>

#include "base/page_hint.h"
#include "base/utf8.h"
#include "guide/epg.h"
#include "guide/epg_rows.h"

namespace epg {

// Points the fields that queries read at the owned tables. It is called once those tables are
// filled: resizing an owned table afterwards would leave these views pointing at its old storage.
void Guide::bind_owned() {
    row_start = owned_row_start;
    last_stop = owned_last_stop;
    rows = owned_rows;
    text_ends = owned_text_ends;
    text = std::string_view(owned_text.data(), owned_text.size());
}

Guide& Guide::operator=(Guide&& other) noexcept {
    if (this == &other) return *this;
    // This is tested before anything is moved, because afterwards other.owned_text no longer holds
    // the buffer that other.text points into.
    const bool ownsText = other.text.data() == other.owned_text.data() && !other.owned_text.empty();
    channel_ids = std::move(other.channel_ids);
    display_names = std::move(other.display_names);
    row_start = other.row_start;
    last_stop = other.last_stop;
    rows = other.rows;
    text_ends = other.text_ends;
    text = other.text;
    name_index = std::move(other.name_index);
    max_span = std::move(other.max_span);
    truncated = other.truncated;
    owned_row_start = std::move(other.owned_row_start);
    owned_last_stop = std::move(other.owned_last_stop);
    owned_rows = std::move(other.owned_rows);
    owned_text_ends = std::move(other.owned_text_ends);
    owned_text = std::move(other.owned_text);
    mapping = std::move(other.mapping);
    // A moved std::string may keep short contents inline in the source object, so text is pointed
    // at this object's string. The views into the owned vectors need no rebinding, since a moved
    // vector keeps its buffer.
    if (ownsText) text = owned_text;
    return *this;
}

// row_start holds one offset more than there are channels, and channel c owns rows [row_start[c],
// row_start[c+1]). For example, with {0,3,3,7}, channel 1 is empty and channel 2 is rows 3 to 6.
// Offsets out of range or out of order give an empty span instead of a read past rows.
std::span<const Row> Guide::channel_rows(uint32_t channel) const {
    if (channel >= channel_count() || static_cast<size_t>(channel) + 1 >= row_start.size()) return {};
    const uint32_t begin = row_start[channel];
    const uint32_t end = row_start[channel + 1];
    if (begin > end || end > rows.size()) return {};
    return rows.subspan(begin, end - begin);
}

namespace {

// text_ends holds the end offset of each entry, and an entry starts where the previous one ended
// (at 0 for the first). With ends {5,12}, entry 1 is text[5,12).
std::string_view entry_of(const Guide& guide, uint32_t text_index) {
    if (text_index >= guide.text_ends.size()) return {};
    const uint32_t begin = text_index == 0 ? 0 : guide.text_ends[text_index - 1];
    const uint32_t end = guide.text_ends[text_index];
    if (begin > end || end > guide.text.size()) return {};
    return guide.text.substr(begin, end - begin);
}

}  // namespace

// Channels are visited in order. released trails behind the rows already visited, and once at
// least 1 MiB lies between it and the end of the current channel's rows, that range is handed
// back. The rest is handed back after the loop. Owned guides are only visited.
void visit_channel_rows(const Guide& guide, const std::function<void(uint32_t, std::span<const Row>)>& visit) {
    // Over a mapped guide the pages read are handed back every few MiB: loading then holds
    // about as much memory for a large guide as for a small one, and queries fault back in
    // only the pages they read.
    constexpr size_t kReleaseBytes = 1u << 20;
    const bool mapped = guide.mapping.size() != 0;
    const char* released = reinterpret_cast<const char*>(guide.rows.data());
    for (uint32_t c = 0; c < guide.channel_count(); ++c) {
        const auto rows = guide.channel_rows(c);
        visit(c, rows);
        if (!mapped || rows.empty()) continue;
        const char* end = reinterpret_cast<const char*>(rows.data() + rows.size());
        if (end > released && static_cast<size_t>(end - released) >= kReleaseBytes) {
            pagehint::release_read_pages(released, static_cast<size_t>(end - released));
            released = end;
        }
    }
    const char* all = reinterpret_cast<const char*>(guide.rows.data() + guide.rows.size());
    if (mapped && all > released) pagehint::release_read_pages(released, static_cast<size_t>(all - released));
}

// An entry is a title, optionally followed by byte 0x01 and a description. Without the mark, the
// whole entry is the title. A title that is not valid UTF-8 comes back empty.
std::string_view Guide::title_of(uint32_t text_index) const {
    const std::string_view entry = entry_of(*this, text_index);
    const std::string_view title = entry.substr(0, entry.find('\x01'));
    return utf8::is_valid(title) ? title : std::string_view();
}

std::string_view Guide::description_of(uint32_t text_index) const {
    const std::string_view entry = entry_of(*this, text_index);
    const size_t mark = entry.find('\x01');
    // An entry without the mark has no description.
    if (mark == std::string_view::npos) return {};
    const std::string_view description = entry.substr(mark + 1);
    return utf8::is_valid(description) ? description : std::string_view();
}

// An owned guide gets its gaps closed and its last stops computed here, and its views are bound
// before max_span is filled, because visit_channel_rows reads guide.rows. A mapped guide keeps the
// tables as mapped. Every guide then gets max_span and a name index.
void finish_guide(Guide& guide) {
    const bool owned = guide.mapping.size() == 0;
    const size_t channels = guide.channel_count();
    if (owned) {
        guide.owned_last_stop.assign(channels, 0);
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t begin = guide.owned_row_start[c];
            const uint32_t end = guide.owned_row_start[c + 1];
            // Each row is passed the start of the row after it. k + 1 < end keeps the last row of
            // a channel from reaching into the next channel.
            for (uint32_t k = begin; k + 1 < end; ++k) close_gap(guide.owned_rows[k], guide.owned_rows[k + 1].start);
            uint32_t last = 0;
            // The largest stop is taken rather than the stop of the last row: with rows (100,400)
            // and (200,300), the result is 400.
            for (uint32_t k = begin; k < end; ++k) last = std::max(last, guide.owned_rows[k].stop);
            guide.owned_last_stop[c] = last;
        }
        guide.bind_owned();
    }
    guide.max_span.assign(channels, 0);
    visit_channel_rows(guide, [&guide](uint32_t c, std::span<const Row> rows) {
        uint32_t span = 0;
        for (const Row& row : rows) {
            // Only rows that end after they start count. start 1000 and stop 4600 give a span of
            // 3600. programmes_between uses this span to bound its search.
            if (row.stop > row.start) span = std::max(span, row.stop - row.start);
        }
        guide.max_span[c] = span;
    });
    guide.name_index = build_name_index(guide.channel_ids, guide.display_names);
}

Guide build_guide(ScanState&& state) {
    std::vector<ChannelRow> rows;
    sorted_rows(state, rows);
    // The scan's row tables are freed before merging, so they are not held beside the sorted copy.
    state.rows = {};
    state.row_channel = {};
    RunMerger merger(nullptr, rows);
    // Rows held in memory cannot fail to read.
    return std::move(*build_merged_guide(std::move(state), merger));
}

}  // namespace epg
