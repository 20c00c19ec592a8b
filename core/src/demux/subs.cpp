/*
 * Implements the line splitting, white-space collapsing and subtitle output declared in subs.h.
 * Text readers pull lines through next_line or next_collapsed_line. Text cues enter through
 * add_text_cue, which consults and updates the shared recent ring before queuing. Pictures are
 * keyed with image_key and checked against the same ring, and add_picture then queues them under
 * count and byte limits. take_cues drains the text queue, typically for cues_json to render, and
 * clear resets all three queues.
 */
#include "demux/subs.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/textutil.h"

namespace subs {

std::optional<std::string_view> next_line(LineReader& reader) {
    // Once the last piece has been handed out, the reader stays empty; an empty text still yields
    // one empty line first, and so does a text ending in "\n".
    if (reader.done) return std::nullopt;
    const size_t end = reader.rest.find('\n');
    std::string_view line = reader.rest.substr(0, end);
    if (end == std::string_view::npos) {
        reader.done = true;
        reader.rest = {};
    } else {
        // Skipping past the "\n" means "a\r\nb" yields "a" then "b", with the "\r" removed below.
        reader.rest.remove_prefix(end + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string collapse_space(std::string_view text) {
    std::string out;
    bool pendingSpace = false;
    // space_at gives the byte length of the white-space run at `at` (0 for none), so multi-byte
    // spaces are skipped whole; "  a \t b " becomes "a b".
    for (size_t at = 0; at < text.size();) {
        const size_t space = textutil::space_at(text, at);
        if (space) {
            pendingSpace = true;
            at += space;
            continue;
        }
        // A pending space is written only before a later character and only after some output, so
        // leading and trailing runs vanish.
        if (pendingSpace && !out.empty()) out += ' ';
        pendingSpace = false;
        out += text[at++];
    }
    return out;
}

std::optional<std::string> next_collapsed_line(LineReader& reader) {
    while (const std::optional<std::string_view> raw = next_line(reader)) {
        std::string line = collapse_space(*raw);
        // Lines that collapse to nothing are skipped, so only the end of the text returns nullopt.
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

std::string image_key(std::span<const uint8_t> png) {
    const crypto::Digest32 digest = crypto::sha256(png);
    // The key is the lower-case hex of the SHA-256 digest after a fixed three-byte prefix.
    return "\xEF\xBF\xBC" + textutil::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool seen_recently(const SubtitleOutput& out, int64_t start, std::string_view key) {
    return std::any_of(out.recent.begin(), out.recent.end(),
                       [&](const RecentCue& r) { return r.start == start && r.key == key; });
}

void remember(SubtitleOutput& out, int64_t start, std::string key) {
    // With a capacity of 0 nothing is kept, so seen_recently never matches and every cue is
    // delivered.
    if (out.recent_capacity == 0) return;
    while (out.recent.size() >= out.recent_capacity) out.recent.pop_front();
    out.recent.push_back({start, std::move(key)});
}

bool add_text_cue(SubtitleOutput& out, std::string text, int64_t start, int64_t end) {
    // A repeat needs both the same start and the exact same text; the same text at another start
    // is a new cue.
    if (seen_recently(out, start, text)) return false;
    // The key is copied here before the text is moved into the queue; moving first would leave an
    // empty key in the ring.
    remember(out, start, text);
    out.cues.push_back({std::move(text), start, end});
    while (out.cues.size() > kMaxWaitingCues) out.cues.pop_front();
    return true;
}

void add_picture(SubtitleOutput& out, pgs::SubtitleImage picture, int64_t end) {
    size_t waitingBytes = 0;
    // Pixel bytes are recounted from the queue on each call rather than stored.
    for (const pgs::SubtitleImage& image : out.images) waitingBytes += image.pixels.size();
    // The oldest entries are dropped until the count is under the limit and the new picture fits
    // the byte budget; an empty queue stops the loop, so a single picture above the budget is
    // still queued.
    while (!out.images.empty() &&
           (out.images.size() >= kMaxWaitingImages || waitingBytes + picture.pixels.size() > kMaxImageBytes)) {
        waitingBytes -= out.images.front().pixels.size();
        out.images.pop_front();
    }
    out.images.push_back(std::move(picture));
    // Each picture is followed by its clearing image, so one picture uses two queue places.
    out.images.push_back(pgs::clearing_image(end, 0, 0));
}

void clear(SubtitleOutput& out) {
    out.cues.clear();
    out.recent.clear();
    out.images.clear();
}

std::vector<SessionTextCue> take_cues(SubtitleOutput& out) {
    // The strings are moved out, and clear() then removes the moved-from entries.
    std::vector<SessionTextCue> taken(std::make_move_iterator(out.cues.begin()), std::make_move_iterator(out.cues.end()));
    out.cues.clear();
    return taken;
}

int64_t near_reference(int64_t start, int64_t reference) {
    constexpr int64_t kWrap = int64_t{1} << 33;
    constexpr int64_t kHalfWrap = int64_t{1} << 32;
    // Integer division truncates toward zero, so for negative differences this estimate can be one
    // wrap off; the two loops below correct it. Example: start 10, reference 2^33-5 gives wraps 1
    // and moved 2^33+10.
    const int64_t wraps = (reference - start + kHalfWrap) / kWrap;
    int64_t moved = start + wraps * kWrap;
    while (moved - reference > kHalfWrap) moved -= kWrap;
    while (reference - moved > kHalfWrap) moved += kWrap;
    return moved;
}

std::string cues_json(std::span<const SessionTextCue> cues) {
    std::string out = "[";
    for (const SessionTextCue& cue : cues) {
        // A comma is written before every element except the first, and an empty span gives "[]".
        if (out.size() > 1) out += ',';
        out += "{\"start\":" + std::to_string(cue.start) + ",\"end\":" + std::to_string(cue.end) + ",\"text\":";
        // The text value is appended through json::escape_into.
        json::escape_into(out, cue.text);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace subs
