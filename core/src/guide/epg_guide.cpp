// The finished guide: building it from a scan, gap filling and per-channel tables.
#include <algorithm>

#include "base/utf8.h"
#include "guide/epg.h"

namespace epg {

void Guide::bind_owned() {
    row_start = owned_row_start;
    last_stop = owned_last_stop;
    rows = owned_rows;
    text_ends = owned_text_ends;
    text = std::string_view(owned_text.data(), owned_text.size());
}

Guide& Guide::operator=(Guide&& other) noexcept {
    if (this == &other) return *this;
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
    if (ownsText) text = owned_text;
    return *this;
}

std::span<const Row> Guide::channel_rows(uint32_t channel) const {
    if (channel >= channel_count() || static_cast<size_t>(channel) + 1 >= row_start.size()) return {};
    const uint32_t begin = row_start[channel];
    const uint32_t end = row_start[channel + 1];
    if (begin > end || end > rows.size()) return {};
    return rows.subspan(begin, end - begin);
}

namespace {

std::string_view entry_of(const Guide& guide, uint32_t text_index) {
    if (text_index >= guide.text_ends.size()) return {};
    const uint32_t begin = text_index == 0 ? 0 : guide.text_ends[text_index - 1];
    const uint32_t end = guide.text_ends[text_index];
    if (begin > end || end > guide.text.size()) return {};
    return guide.text.substr(begin, end - begin);
}

}  // namespace

std::string_view Guide::title_of(uint32_t text_index) const {
    const std::string_view entry = entry_of(*this, text_index);
    const std::string_view title = entry.substr(0, entry.find('\x01'));
    return utf8::is_valid(title) ? title : std::string_view();
}

std::string_view Guide::description_of(uint32_t text_index) const {
    const std::string_view entry = entry_of(*this, text_index);
    const size_t mark = entry.find('\x01');
    if (mark == std::string_view::npos) return {};
    const std::string_view description = entry.substr(mark + 1);
    return utf8::is_valid(description) ? description : std::string_view();
}

void finish_guide(Guide& guide) {
    const bool owned = guide.mapping.size() == 0;
    const size_t channels = guide.channel_count();
    if (owned) {
        guide.owned_last_stop.assign(channels, 0);
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t begin = guide.owned_row_start[c];
            const uint32_t end = guide.owned_row_start[c + 1];
            for (uint32_t k = begin; k + 1 < end; ++k) {
                Row& row = guide.owned_rows[k];
                const uint32_t next_start = guide.owned_rows[k + 1].start;
                if (row.stop < next_start && next_start - row.stop <= 3600) row.stop = next_start;
            }
            uint32_t last = 0;
            for (uint32_t k = begin; k < end; ++k) last = std::max(last, guide.owned_rows[k].stop);
            guide.owned_last_stop[c] = last;
        }
        guide.bind_owned();
    }
    guide.max_span.assign(channels, 0);
    for (uint32_t c = 0; c < channels; ++c) {
        uint32_t span = 0;
        for (const Row& row : guide.channel_rows(c)) {
            if (row.stop > row.start) span = std::max(span, row.stop - row.start);
        }
        guide.max_span[c] = span;
    }
    guide.name_index = build_name_index(guide.channel_ids, guide.display_names);
}

Guide build_guide(ScanState&& state) {
    Guide guide;
    const size_t channels = state.channel_ids.size();
    // Counting sort by channel keeps document order within each channel.
    std::vector<uint32_t> start(channels + 1, 0);
    for (const uint32_t c : state.row_channel) ++start[c + 1];
    for (size_t c = 0; c < channels; ++c) start[c + 1] += start[c];
    std::vector<Row> grouped(state.rows.size());
    {
        std::vector<uint32_t> next(start.begin(), start.end() - 1);
        for (size_t i = 0; i < state.rows.size(); ++i) grouped[next[state.row_channel[i]]++] = state.rows[i];
    }
    state.rows = {};
    state.row_channel = {};

    // Each channel's rows sorted, one row per start, compacted in place.
    guide.owned_row_start.assign(channels + 1, 0);
    size_t kept = 0;
    for (size_t c = 0; c < channels; ++c) {
        const auto begin = grouped.begin() + start[c];
        const auto end = grouped.begin() + start[c + 1];
        std::stable_sort(begin, end, [](const Row& a, const Row& b) {
            return a.start != b.start ? a.start < b.start : a.stop < b.stop;
        });
        guide.owned_row_start[c] = static_cast<uint32_t>(kept);
        for (auto it = begin; it != end; ++it) {
            if (it != begin && it->start == (it - 1)->start) continue;
            grouped[kept++] = *it;
        }
    }
    grouped.resize(kept);
    guide.owned_rows = std::move(grouped);
    guide.owned_row_start[channels] = static_cast<uint32_t>(kept);
    guide.owned_text_ends = std::move(state.texts.text_ends);
    guide.owned_text = std::move(state.texts.bytes);
    state.texts = {};
    guide.channel_ids = std::move(state.channel_ids);
    guide.display_names = std::move(state.display_names);
    guide.truncated = state.truncated;
    guide.bind_owned();
    finish_guide(guide);
    return guide;
}

}  // namespace epg
