// The XMLTV reader: finds channel and programme elements by their leading bytes and keeps
// only what a guide needs. It never builds a tree.
#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "guide/epg.h"
#include "guide/epg_text.h"

namespace epg {

namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// Only the four white-space bytes XML allows; form feed and vertical tab are not among them.
bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text table's hash, eight bytes at a time (texts are titles and descriptions of a few
// hundred bytes); it only places texts in the in-memory slot table.
uint64_t text_hash(std::string_view bytes) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    // Seeding with the length tells apart texts that differ only in trailing zero bytes, since the
    // tail word is zero-padded.
    uint64_t hash = bytes.size() * kMultiplier;
    size_t pos = 0;
    for (; bytes.size() - pos >= 8; pos += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 29;
    }
    uint64_t tail = 0;
    // The last one to seven bytes go into a zeroed word, so no read passes the end.
    if (pos < bytes.size()) std::memcpy(&tail, bytes.data() + pos, bytes.size() - pos);
    hash = (hash ^ tail) * kMultiplier;
    // Folds the high half down, as callers keep only low bits under a mask.
    return hash ^ (hash >> 32);
}

std::string_view text_at(const TextTable& table, uint32_t index) {
    // text_ends holds each text's end offset in bytes: with bytes "abcde" and ends {2, 5}, text 1
    // is "cde".
    const uint32_t begin = index == 0 ? 0 : table.text_ends[index - 1];
    return std::string_view(table.bytes).substr(begin, table.text_ends[index] - begin);
}

void grow_slots(TextTable& table) {
    // Slots hold index + 1 so 0 marks an empty slot; sizes are powers of two from 1024, so & mask
    // wraps the probe.
    const size_t size = std::max<size_t>(1024, table.slots.size() * 2);
    table.slots.assign(size, 0);
    const size_t mask = size - 1;
    // Every text is placed again by linear probing, as positions depend on the mask.
    for (uint32_t i = 0; i < table.text_ends.size(); ++i) {
        size_t slot = text_hash(text_at(table, i)) & mask;
        while (table.slots[slot] != 0) slot = (slot + 1) & mask;
        table.slots[slot] = i + 1;
    }
}

// Element text: entities decoded outside CDATA sections, CDATA contents taken as written.
std::string decode_element_text(std::string_view raw) {
    // Without a CDATA opener the whole text is entity-decoded in one go.
    if (raw.find(kCdataOpen) == std::string_view::npos) return decode_entities(raw);
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) {
        const size_t open = find_bytes(raw, kCdataOpen, pos);
        if (open == std::string_view::npos) {
            out += decode_entities(raw.substr(pos));
            break;
        }
        out += decode_entities(raw.substr(pos, open - pos));
        const size_t body = open + kCdataOpen.size();
        const size_t close = find_bytes(raw, kCdataClose, body);
        // An unclosed CDATA section runs to the end of the text.
        const size_t end = close == std::string_view::npos ? raw.size() : close;
        // CDATA contents skip entity decoding and only go through utf8::lossy.
        out += utf8::lossy(raw.substr(body, end - body));
        pos = close == std::string_view::npos ? raw.size() : close + kCdataClose.size();
    }
    return out;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// Element text as decode_element_text gives it, copied into storage only when there is
// anything to decode (most titles and many descriptions have nothing).
std::string_view element_value(std::string_view raw, std::string& storage) {
    // raw goes back only without '&', CDATA or invalid UTF-8; otherwise the result points into
    // storage, which must outlive it.
    if (raw.find('&') == std::string_view::npos && find_bytes(raw, kCdataOpen, 0) == std::string_view::npos &&
        utf8::is_valid(raw)) {
        return raw;
    }
    storage = decode_element_text(raw);
    return storage;
}

// An attribute's text as decode_entities gives it, copied only when there is anything to decode.
std::string_view attribute_text(std::string_view raw, std::string& storage) {
    if (raw.find('&') == std::string_view::npos && utf8::is_valid(raw)) return raw;
    storage = decode_entities(raw);
    return storage;
}

// raw_attribute, inlined where the name is a constant so that the search folds around it.
[[gnu::always_inline]] inline std::optional<std::string_view> find_attribute(std::string_view start_tag,
                                                                             std::string_view name) {
    // A match counts only after white space, so "channel" inside "xchannel" is skipped; then come
    // optional spaces, '=', spaces and a single or double quote. The value runs to the same quote,
    // undecoded.
    size_t pos = 0;
    while (true) {
        const size_t at = find_bytes(start_tag, name, pos);
        if (at == std::string_view::npos) return std::nullopt;
        pos = at + 1;
        if (at == 0 || !is_space_byte(start_tag[at - 1])) continue;
        size_t i = at + name.size();
        while (i < start_tag.size() && is_space_byte(start_tag[i])) ++i;
        if (i >= start_tag.size() || start_tag[i] != '=') continue;
        ++i;
        while (i < start_tag.size() && is_space_byte(start_tag[i])) ++i;
        if (i >= start_tag.size() || (start_tag[i] != '"' && start_tag[i] != '\'')) continue;
        const char quote = start_tag[i];
        const size_t close = start_tag.find(quote, i + 1);
        // An unclosed quote ends the search with nothing.
        if (close == std::string_view::npos) return std::nullopt;
        return start_tag.substr(i + 1, close - i - 1);
    }
}

// raw_element_text, inlined where the tags are constants.
[[gnu::always_inline]] inline std::optional<std::pair<std::string_view, size_t>> find_element_text(
    std::string_view element, size_t from, std::string_view open_tag, std::string_view close_tag) {
    size_t pos = from;
    while (true) {
        const size_t at = find_bytes(element, open_tag, pos);
        if (at == std::string_view::npos) return std::nullopt;
        const size_t after = at + open_tag.size();
        if (after >= element.size()) return std::nullopt;
        // The tag name must end here, so "<title" does not match "<titles>".
        if (!is_space_byte(element[after]) && element[after] != '>') {
            pos = at + 1;
            continue;
        }
        const size_t gt = element.find('>', after);
        if (gt == std::string_view::npos) return std::nullopt;
        // A self-closing element yields nothing.
        if (element[gt - 1] == '/') return std::nullopt;
        const size_t close = find_bytes(element, close_tag, gt + 1);
        if (close == std::string_view::npos) return std::nullopt;
        // Answers the raw inner text and the position after the close tag, where a following
        // search can start.
        return std::make_pair(element.substr(gt + 1, close - gt - 1), close + close_tag.size());
    }
}

// The position of the start tag's closing ">", or npos.
size_t start_tag_end(std::string_view window, size_t lt) { return window.find('>', lt); }

void read_display_names(ScanState& state, uint32_t channel, std::string_view body) {
    constexpr std::string_view open = "<display-name";
    constexpr std::string_view close = "</display-name>";
    auto& names = state.display_names[channel];
    size_t pos = 0;
    while (true) {
        const size_t at = find_bytes(body, open, pos);
        if (at == std::string_view::npos) return;
        const size_t gt = body.find('>', at + open.size());
        if (gt == std::string_view::npos) return;
        if (body[gt - 1] == '/') {  // <display-name/> holds nothing
            pos = gt + 1;
            continue;
        }
        const size_t end = find_bytes(body, close, gt + 1);
        if (end == std::string_view::npos) return;
        pos = end + close.size();
        // Cutting comes before the duplicate test, so names equal in their first kMaxNameBytes
        // bytes count once.
        std::string name = trimmed(decode_element_text(body.substr(gt + 1, end - gt - 1)));
        if (name.empty()) continue;
        if (name.size() > kMaxNameBytes) name = std::string(cut_at_boundary(name, kMaxNameBytes));
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // Over the count limit or the byte budget shared with channel ids, the name is dropped and
        // truncated set; later names are still read.
        if (names.size() >= kMaxNamesPerChannel || state.channel_text_bytes + name.size() > kChannelTextBudget) {
            state.truncated = true;
            continue;
        }
        state.channel_text_bytes += name.size();
        names.push_back(std::move(name));
    }
}

void handle_channel(ScanState& state, std::string_view start_tag, std::string_view body) {
    // attribute_value always decodes into a new string; ids longer than kMaxIdBytes leave the
    // channel out.
    const auto id = attribute_value(start_tag, "id");
    if (!id || id->size() > kMaxIdBytes) return;
    const auto channel = intern_channel(state, *id);
    if (!channel) return;
    read_display_names(state, *channel, body);
}

void handle_programme(ScanState& state, std::string_view element, size_t tag_end) {
    const std::string_view start_tag = element.substr(0, tag_end);
    const auto raw_channel = find_attribute(start_tag, "channel");
    const auto raw_start = find_attribute(start_tag, "start");
    const auto raw_stop = find_attribute(start_tag, "stop");
    // All three attributes are required.
    if (!raw_channel || !raw_start || !raw_stop) return;
    // A start tag with nothing to decode in it has nothing to decode in its values either (they
    // end at ASCII quotes, so they are valid wherever the tag is): one check for all three.
    const bool plain_tag = start_tag.find('&') == std::string_view::npos && utf8::is_valid(start_tag);
    std::string decoded[3];
    const auto value = [plain_tag](std::string_view raw, std::string& storage) {
        return plain_tag ? raw : attribute_text(raw, storage);
    };
    const std::string_view channel_id = value(*raw_channel, decoded[0]);
    const auto start = parse_xmltv_time(value(*raw_start, decoded[1]));
    if (!start) return;
    // A missing or unreadable stop becomes the start, which the next test rejects, so such a
    // programme is dropped.
    const uint32_t stop = parse_xmltv_time(value(*raw_stop, decoded[2])).value_or(*start);
    // Only programmes overlapping the window are kept: one ending exactly at window_from is
    // dropped.
    if (!(*start < stop && stop > state.window_from && *start < state.window_to)) return;

    size_t desc_from = tag_end;
    std::string_view raw_title;
    // The description is searched for after the title's close tag, or from the start tag's end
    // when there is no title.
    if (const auto found = find_element_text(element, tag_end, "<title", "</title>")) {
        raw_title = found->first;
        desc_from = found->second;
    }
    // A programme_limit of 0 means the default. Rows already moved out count as well; reaching the
    // limit sets full, which stops scan_xmltv.
    const uint32_t limit = state.programme_limit == 0 ? kDefaultProgrammeLimit : state.programme_limit;
    if (state.rows_moved + state.rows.size() >= limit) {
        state.truncated = true;
        state.full = true;
        return;
    }
    if (channel_id.size() > kMaxIdBytes) return;
    const auto channel = intern_channel(state, channel_id);
    if (!channel) return;

    std::string decoded_title;
    std::string held_title;
    std::string_view title = trim_unicode(element_value(raw_title, decoded_title));
    // '\x01' separates title from description in a text entry, so a title may not hold it.
    if (title.find('\x01') != std::string_view::npos) {
        held_title = std::string(title);
        std::replace(held_title.begin(), held_title.end(), '\x01', ' ');
        held_title = trimmed(held_title);
        title = held_title;
    }
    // Trimmed again after the cut so the title does not end in white space.
    if (title.size() > kMaxTitleBytes) {
        held_title = trimmed(cut_at_boundary(title, kMaxTitleBytes));
        title = held_title;
    }

    std::optional<uint32_t> text;
    // Descriptions are read only while the text bytes are under the description budget.
    if (state.texts.bytes.size() < kDescriptionBudget) {
        if (const auto desc = find_element_text(element, desc_from, "<desc", "</desc>")) {
            std::string decoded;
            const std::string cleaned = clean_description(element_value(desc->first, decoded));
            // cleaned never holds '\x01' (cleaning treats controls as white space) and neither
            // does title, so the one '\x01' splits the entry. A description equal to the title is
            // left out.
            if (!cleaned.empty() && cleaned != title) {
                std::string entry;
                entry.reserve(title.size() + 1 + cleaned.size());
                entry.append(title).append(1, '\x01').append(cleaned);
                text = intern_text(state.texts, entry, kDescriptionBudget);
            }
        }
    }
    // Without a description, or when the entry did not fit, the title alone is interned under the
    // title budget.
    if (!text) text = intern_text(state.texts, title, kTitleBudget);
    // No room even for the title ends the scan.
    if (!text) {
        state.truncated = true;
        state.full = true;
        return;
    }
    // rows and row_channel grow together, so index i of one matches index i of the other.
    state.rows.push_back({*start, stop, *text});
    state.row_channel.push_back(*channel);
}

}  // namespace

// Answers where scanning stopped: the window's end, the '<' of a tag or element not yet complete
// in the window (so the caller can resume there with more bytes), or, once state.full is set, the
// end of the last element handled.
size_t scan_xmltv(ScanState& state, std::string_view window) {
    constexpr std::string_view channel_close = "</channel>";
    constexpr std::string_view programme_close = "</programme>";
    size_t pos = 0;
    while (!state.full) {
        const size_t lt = window.find('<', pos);
        if (lt == std::string_view::npos) return window.size();
        const size_t remaining = window.size() - lt;
        // Too short to tell "<channel" from any other tag; an incomplete tag hands back its '<'.
        if (remaining < 8) {
            const size_t gt = window.find('>', lt);
            if (gt == std::string_view::npos) return lt;
            pos = gt + 1;
            continue;
        }
        const std::string_view head = window.substr(lt);
        // "<programme" is ten bytes, "<channel" eight.
        const bool programme = remaining >= 10 && head.starts_with("<programme");
        const bool channel = !programme && head.starts_with("<channel");
        // Any other tag is skipped up to its first '>'.
        if (!programme && !channel) {
            const size_t gt = window.find('>', lt + 1);
            if (gt == std::string_view::npos) return lt;
            pos = gt + 1;
            continue;
        }
        const size_t gt = start_tag_end(window, lt);
        if (gt == std::string_view::npos) return lt;
        // A start tag ending in "/>" is a complete element with no children.
        const bool self_closing = window[gt - 1] == '/';
        size_t end;
        if (self_closing) {
            end = gt + 1;
        } else {
            const std::string_view close = programme ? programme_close : channel_close;
            const size_t at = find_bytes(window, close, gt + 1);
            // The close tag is not yet in the window: the element is retried from its '<'.
            if (at == std::string_view::npos) return lt;
            end = at + close.size();
        }
        const std::string_view element = window.substr(lt, end - lt);
        const size_t tag_end = gt - lt;
        if (programme) {
            handle_programme(state, element, tag_end);
        } else {
            // A self-closing channel has an empty body and so no display names.
            const std::string_view body = self_closing ? std::string_view() : element.substr(tag_end + 1);
            handle_channel(state, element.substr(0, tag_end), body);
        }
        pos = end;
    }
    return pos;
}

std::optional<std::string_view> raw_attribute(std::string_view start_tag, std::string_view name) {
    return find_attribute(start_tag, name);
}

// Unlike raw_attribute, always decodes entities into a new string.
std::optional<std::string> attribute_value(std::string_view start_tag, std::string_view name) {
    const auto raw = raw_attribute(start_tag, name);
    if (!raw) return std::nullopt;
    return decode_entities(*raw);
}

std::optional<std::pair<std::string_view, size_t>> raw_element_text(std::string_view element, size_t from,
                                                                     std::string_view open_tag,
                                                                     std::string_view close_tag) {
    return find_element_text(element, from, open_tag, close_tag);
}

// Like raw_element_text, with CDATA contents kept and entities decoded outside them.
std::optional<std::pair<std::string, size_t>> element_text(std::string_view element, size_t from,
                                                            std::string_view open_tag,
                                                            std::string_view close_tag) {
    const auto raw = raw_element_text(element, from, open_tag, close_tag);
    if (!raw) return std::nullopt;
    return std::make_pair(decode_element_text(raw->first), raw->second);
}

std::optional<uint32_t> intern_text(TextTable& table, std::string_view text, size_t budget) {
    // Doubling whenever slots < 2 * count + 2 keeps at least half the slots empty: 1024 slots take
    // texts up to the 512th, and the 513th doubles them first.
    if (table.slots.size() < 2 * table.text_ends.size() + 2) grow_slots(table);
    const size_t mask = table.slots.size() - 1;
    size_t slot = text_hash(text) & mask;
    while (table.slots[slot] != 0) {
        const uint32_t index = table.slots[slot] - 1;
        // An equal text answers its index, so repeats share storage and cost no budget.
        if (text_at(table, index) == text) return index;
        slot = (slot + 1) & mask;
    }
    // Budgets measure all the table's bytes together, whichever kind of text they came from.
    if (table.bytes.size() + text.size() > budget) return std::nullopt;
    table.bytes.append(text);
    table.text_ends.push_back(static_cast<uint32_t>(table.bytes.size()));
    const auto index = static_cast<uint32_t>(table.text_ends.size() - 1);
    table.slots[slot] = index + 1;
    return index;
}

std::optional<uint32_t> intern_channel(ScanState& state, std::string_view id) {
    // Guides list a channel's programmes one after another: the last channel is asked first.
    if (state.last_channel < state.channel_ids.size() && state.channel_ids[state.last_channel] == id) return state.last_channel;
    // id_index is keyed by std::string, so the id is copied for the lookup.
    const std::string key(id);
    if (const auto it = state.id_index.find(key); it != state.id_index.end()) {
        state.last_channel = it->second;
        return it->second;
    }
    // Channel ids and display names share one byte budget; over it or over kMaxChannels, truncated
    // is set and the channel is answered with nothing.
    if (state.channel_ids.size() >= kMaxChannels || state.channel_text_bytes + key.size() > kChannelTextBudget) {
        state.truncated = true;
        return std::nullopt;
    }
    const auto index = static_cast<uint32_t>(state.channel_ids.size());
    state.channel_text_bytes += key.size();
    state.channel_ids.push_back(key);
    // display_names stays parallel to channel_ids.
    state.display_names.emplace_back();
    state.id_index.emplace(key, index);
    state.last_channel = index;
    return index;
}

}  // namespace epg
