#include "demux/cc608.h"

#include <algorithm>
#include <bit>

#include "base/bits.h"
#include "base/utf8.h"
#include "demux/video.h"

namespace cc608 {
namespace {

// The basic North American set differs from ASCII at a few codes; 0x7F is the solid block.
char32_t basic_character(uint8_t code) {
    switch (code) {
        case 0x2A: return U'\u00E1';
        case 0x5C: return U'\u00E9';
        case 0x5E: return U'\u00ED';
        case 0x5F: return U'\u00F3';
        case 0x60: return U'\u00FA';
        case 0x7B: return U'\u00E7';
        case 0x7C: return U'\u00F7';
        case 0x7D: return U'\u00D1';
        case 0x7E: return U'\u00F1';
        case 0x7F: return U'\u2588';
        default: return char32_t(code);
    }
}

// Special North American characters, second bytes 0x30 to 0x3F; the transparent space is a space.
constexpr std::array<char32_t, 16> kSpecial = {
    U'\u00AE', U'\u00B0', U'\u00BD', U'\u00BF', U'\u2122', U'\u00A2', U'\u00A3', U'\u266A',
    U'\u00E0', U' ',      U'\u00E8', U'\u00E2', U'\u00EA', U'\u00EE', U'\u00F4', U'\u00FB'};

// Extended Western European characters, second bytes 0x20 to 0x3F: Spanish, French and
// miscellaneous after first byte 0x12; Portuguese, German and Danish after 0x13.
constexpr std::array<char32_t, 32> kExtended12 = {
    U'\u00C1', U'\u00C9', U'\u00D3', U'\u00DA', U'\u00DC', U'\u00FC', U'\u2018', U'\u00A1',
    U'*',      U'\u2019', U'\u2014', U'\u00A9', U'\u2120', U'\u2022', U'\u201C', U'\u201D',
    U'\u00C0', U'\u00C2', U'\u00C7', U'\u00C8', U'\u00CA', U'\u00CB', U'\u00EB', U'\u00CE',
    U'\u00CF', U'\u00EF', U'\u00D4', U'\u00D9', U'\u00F9', U'\u00DB', U'\u00AB', U'\u00BB'};
constexpr std::array<char32_t, 32> kExtended13 = {
    U'\u00C3', U'\u00E3', U'\u00CD', U'\u00CC', U'\u00EC', U'\u00D2', U'\u00F2', U'\u00D5',
    U'\u00F5', U'{',      U'}',      U'\\',     U'^',      U'_',      U'|',      U'~',
    U'\u00C4', U'\u00E4', U'\u00D6', U'\u00F6', U'\u00DF', U'\u00A5', U'\u00A4', U'\u00A6',
    U'\u00C5', U'\u00E5', U'\u00D8', U'\u00F8', U'\u250C', U'\u2510', U'\u2514', U'\u2518'};

// Row (1-based) of a preamble address code by the low three bits of its first byte, for
// second bytes with bit 5 clear and set; 0 names no row.
constexpr std::array<std::array<uint8_t, 2>, 8> kPreambleRows = {
    {{11, 0}, {1, 2}, {3, 4}, {12, 13}, {14, 15}, {5, 6}, {7, 8}, {9, 10}}};

bool odd_parity(uint8_t byte) { return std::popcount(byte) % 2 == 1; }

Row blank_row() {
    Row row;
    row.fill(U' ');
    return row;
}

// The memory characters are written into: pop-on captions are built off screen.
Screen& target_memory(Cea608Decoder& d) { return d.mode == Mode::PopOn ? d.hidden : d.displayed; }

void write_character(Cea608Decoder& d, char32_t character) {
    const size_t column = std::min<size_t>(d.cursorColumn, kColumns - 1);
    target_memory(d)[d.cursorRow][column] = character;
    d.cursorColumn = uint8_t(std::min<size_t>(d.cursorColumn + 1, kColumns));
}

size_t window_top(const Cea608Decoder& d, unsigned rows) {
    return rows == 0 || d.baseRow + 1u < rows ? 0 : d.baseRow + 1u - rows;
}

void preamble(Cea608Decoder& d, uint8_t b1, uint8_t b2) {
    const uint8_t row = kPreambleRows[b1 & 7][(b2 & 0x20) ? 1 : 0];
    if (row == 0) return;
    d.cursorRow = uint8_t(row - 1);
    d.cursorColumn = (b2 & 0x10) ? uint8_t(4 * ((b2 >> 1) & 7)) : 0;
    if (d.mode != Mode::RollUp) return;
    if (d.rollUpRows > 0) d.cursorRow = std::max<uint8_t>(d.cursorRow, uint8_t(d.rollUpRows - 1));
    if (d.cursorRow == d.baseRow) return;
    // The window moves: its rows keep their order with the old base row on the new row.
    Screen moved = blank_screen();
    for (size_t k = 0; k < d.rollUpRows && k <= d.baseRow; ++k) moved[d.cursorRow - k] = d.displayed[d.baseRow - k];
    d.displayed = moved;
    d.baseRow = d.cursorRow;
}

void carriage_return(Cea608Decoder& d) {
    const size_t top = window_top(d, d.rollUpRows);
    for (size_t r = top; r < d.baseRow; ++r) d.displayed[r] = d.displayed[r + 1];
    d.displayed[d.baseRow] = blank_row();
    clear_outside_rollup(d, d.rollUpRows);
    d.cursorRow = d.baseRow;
    d.cursorColumn = 0;
}

void miscellaneous(Cea608Decoder& d, uint8_t code, int64_t pts) {
    if (d.mode == Mode::RollUp && code == 0x2D) snapshot_cue(d, pts);
    switch (code) {
        case 0x20: d.mode = Mode::PopOn; break;
        case 0x21:
            if (d.cursorColumn > 0) {
                --d.cursorColumn;
                target_memory(d)[d.cursorRow][std::min<size_t>(d.cursorColumn, kColumns - 1)] = U' ';
            }
            break;
        case 0x24:
            for (size_t c = d.cursorColumn; c < kColumns; ++c) target_memory(d)[d.cursorRow][c] = U' ';
            break;
        case 0x25: case 0x26: case 0x27:
            if (d.mode != Mode::RollUp) {
                d.displayed = blank_screen();
                d.hidden = blank_screen();
                d.baseRow = 14;
                d.cursorRow = 14;
                d.cursorColumn = 0;
            }
            d.mode = Mode::RollUp;
            d.rollUpRows = uint8_t(code - 0x23);
            clear_outside_rollup(d, d.rollUpRows);
            break;
        case 0x29:
            if (d.mode == Mode::RollUp) d.displayed = blank_screen();
            d.mode = Mode::PaintOn;
            break;
        case 0x2A: case 0x2B: d.mode = Mode::Text; break;
        case 0x2C:
            d.displayed = blank_screen();
            snapshot_cue(d, pts);
            return;
        case 0x2D:
            if (d.mode == Mode::RollUp) carriage_return(d);
            break;
        case 0x2E: d.hidden = blank_screen(); break;
        case 0x2F:
            std::swap(d.displayed, d.hidden);
            d.mode = Mode::PopOn;
            break;
        default: break;
    }
    if (d.mode != Mode::RollUp) snapshot_cue(d, pts);
}

void control_pair(Cea608Decoder& d, uint8_t first, uint8_t second, int64_t pts) {
    if (!odd_parity(first) || !odd_parity(second)) {
        d.repeatGuard = false;
        return;
    }
    const uint8_t b1 = first & 0x7F, b2 = second & 0x7F;
    // Control codes are sent twice; the second copy is dropped.
    if (d.repeatGuard && b1 == d.lastControlFirst && b2 == d.lastControlSecond) {
        d.repeatGuard = false;
        return;
    }
    d.lastControlFirst = b1;
    d.lastControlSecond = b2;
    d.repeatGuard = true;
    d.channelOneActive = (b1 & 0x08) == 0;
    if (!d.channelOneActive) return;

    const uint8_t group = b1 & 0x17;
    if (b2 >= 0x40) {
        preamble(d, b1, b2);
        if (d.mode != Mode::RollUp) snapshot_cue(d, pts);
    } else if (group == 0x11 && b2 >= 0x20) {
        if (d.mode != Mode::Text) write_character(d, b2 >= 0x30 ? kSpecial[b2 - 0x30] : U' ');
    } else if ((group == 0x12 || group == 0x13) && b2 >= 0x20) {
        if (d.cursorColumn > 0) --d.cursorColumn;
        if (d.mode != Mode::Text) write_character(d, (group == 0x12 ? kExtended12 : kExtended13)[b2 - 0x20]);
    } else if ((group == 0x14 || group == 0x15) && b2 >= 0x20 && b2 <= 0x2F) {
        miscellaneous(d, b2, pts);
    } else if (group == 0x17 && b2 >= 0x21 && b2 <= 0x23) {
        d.cursorColumn = uint8_t(std::min<size_t>(d.cursorColumn + (b2 - 0x20), kColumns - 1));
    }
}

void printable_pair(Cea608Decoder& d, uint8_t first, uint8_t second) {
    d.repeatGuard = false;
    if (!d.channelOneActive || d.mode == Mode::Text) return;
    for (const uint8_t byte : {first, second}) {
        const uint8_t code = byte & 0x7F;
        if (code >= 0x20 && odd_parity(byte)) write_character(d, basic_character(code));
    }
}

void decode_pair(Cea608Decoder& d, const CaptionPair& pair) {
    const uint8_t b1 = pair.first & 0x7F, b2 = pair.second & 0x7F;
    if (b1 == 0 && b2 == 0) return;  // filler
    if ((b1 & 0x70) == 0x10) {
        control_pair(d, pair.first, pair.second, pair.pts);
    } else {
        printable_pair(d, pair.first, pair.second);
    }
}

void feed_pair(Cea608Decoder& d, const CaptionPair& pair, uint64_t decodeTime) {
    if (d.newestPts && pair.pts < *d.newestPts - kBackwardJump) {
        decode_pairs(d, d.pending.size());
        d.newestPts.reset();
    }
    d.newestPts = std::max(d.newestPts.value_or(pair.pts), pair.pts);
    const auto at = std::upper_bound(d.pending.begin(), d.pending.end(), pair.pts,
                                     [](int64_t pts, const CaptionPair& p) { return pts < p.pts; });
    d.pending.insert(at, pair);
    const int64_t limit = decodeTime <= uint64_t(pair.pts) ? int64_t(decodeTime) : *d.newestPts - kReorderDelay;
    size_t ready = 0;
    while (ready < d.pending.size() && d.pending[ready].pts <= limit) ++ready;
    if (d.pending.size() > kMaxPendingPairs) ready = std::max(ready, d.pending.size() - kMaxPendingPairs);
    decode_pairs(d, ready);
}

// The caption data of one SEI message body (user data registered by ITU-T T.35); true when it
// carried field-1 pairs.
bool read_caption_data(Bytes body, Cea608Decoder* decoder, int64_t pts, uint64_t decodeTime) {
    static constexpr uint8_t kHeader[8] = {0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03};
    if (body.size() < 10 || !std::equal(kHeader, kHeader + 8, body.begin())) return false;
    if (!(body[8] & 0x40)) return false;
    const size_t count = std::min<size_t>(body[8] & 0x1F, (body.size() - 10) / 3);
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* triplet = body.data() + 10 + i * 3;
        if ((triplet[0] & 7) != 4) continue;  // field 2 and DTVCC data are not decoded
        found = true;
        if (decoder && pts >= 0) feed_pair(*decoder, {pts, triplet[1], triplet[2]}, decodeTime);
    }
    return found;
}

// An SEI size or type: the 0xFF bytes and the byte after them, summed.
std::optional<size_t> read_sei_number(Bytes data, size_t& at) {
    size_t value = 0;
    while (at < data.size() && data[at] == 0xFF) value += data[at++];
    if (at >= data.size()) return std::nullopt;
    return value + data[at++];
}

}  // namespace

Screen blank_screen() {
    Screen screen;
    screen.fill(blank_row());
    return screen;
}

std::unique_ptr<Cea608Decoder> new_decoder() { return std::make_unique<Cea608Decoder>(); }

void feed_sei(video::AccessUnitBuilder& builder, Bytes sei, size_t headerLength, int64_t pts, uint64_t decodeTime) {
    if (sei.size() <= headerLength) return;
    const std::vector<uint8_t> rbsp = bits::unescape_nal(sei.subspan(headerLength));
    if (rbsp.empty()) return;
    bool found = false;
    size_t at = 0;
    while (at < rbsp.size() && rbsp[at] != 0x80) {
        const std::optional<size_t> type = read_sei_number(rbsp, at);
        if (!type) break;
        const std::optional<size_t> size = read_sei_number(rbsp, at);
        if (!size || *size > rbsp.size() - at) break;
        if (*type == 4 && *size >= 10)
            found |= read_caption_data(Bytes(rbsp).subspan(at, *size), builder.captionDecoder.get(), pts, decodeTime);
        at += *size;
    }
    if (found) {
        builder.captionsFound = true;
        builder.captionProbeBudget = 0;
    } else if (builder.captionProbeBudget > 0) {
        --builder.captionProbeBudget;
    }
}

void decode_pairs(Cea608Decoder& decoder, size_t count) {
    count = std::min(count, decoder.pending.size());
    if (count == 0) return;
    std::vector<CaptionPair> taken(decoder.pending.begin(), decoder.pending.begin() + ptrdiff_t(count));
    decoder.pending.erase(decoder.pending.begin(), decoder.pending.begin() + ptrdiff_t(count));
    for (const CaptionPair& pair : taken) decode_pair(decoder, pair);
}

void clear_outside_rollup(Cea608Decoder& decoder, unsigned rows) {
    const size_t top = window_top(decoder, rows);
    for (size_t r = 0; r < kRows; ++r)
        if (r < top || r > decoder.baseRow) decoder.displayed[r] = blank_row();
}

std::string screen_text(const Screen& screen) {
    std::string text;
    for (const Row& row : screen) {
        size_t first = 0, end = kColumns;
        while (first < end && row[first] == U' ') ++first;
        while (end > first && row[end - 1] == U' ') --end;
        if (first == end) continue;
        if (!text.empty()) text += '\n';
        for (size_t c = first; c < end; ++c) utf8::append(text, row[c]);
    }
    return text;
}

void snapshot_cue(Cea608Decoder& decoder, int64_t pts) {
    std::string text = screen_text(decoder.displayed);
    if (text == decoder.lastCueText) return;
    if (decoder.cues.size() >= kMaxCues) decoder.cues.pop_front();
    decoder.cues.push_back({pts, text});
    decoder.lastCueText = std::move(text);
}

}  // namespace cc608
