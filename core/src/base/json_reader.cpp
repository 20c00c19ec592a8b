/*
 * Reads JSON text through a Cursor. parse_value looks at the first byte and hands off to a string,
 * a container, a literal or a loosely scanned number; parse_container calls back into parse_value
 * and counts nesting against kMaxDepth. A string with no escape comes back as a view into the
 * source, and the first backslash switches to an owned, decoded copy. skip_value walks a container
 * one element at a time, using the cursor's notFirst and objectWalk flags, so a huge array is
 * never held whole. as_i64 reads booleans, numbers and numeric strings as integers, and
 * unescape_string decodes the catalogue's simpler escapes.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include "base/textutil.h"
#include "base/utf8.h"

namespace json {

// A view costs no copy, but it points into the source and is only good while that text lives.
Text Text::view(std::string_view source) {
    Text text;
    text.viewText = source;
    return text;
}

// str() builds its view from ownedText on each call, so moving an owned Text into a Value leaves
// no view pointing at the old string.
Text Text::owned(std::string decoded) {
    Text text;
    text.ownedText = std::move(decoded);
    text.isOwned = true;
    return text;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool at_end(const Cursor& cursor) { return cursor.position >= cursor.length; }

// There is no bounds check here; every caller tests at_end first.
char peek(const Cursor& cursor) { return cursor.text[cursor.position]; }

void skip_space(Cursor& cursor) {
    while (!at_end(cursor) && is_space(peek(cursor))) ++cursor.position;
}

// A number token is any run of these bytes. Its form is not checked here but later, by as_i64 or
// by whoever reads the text.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "\uXXXX" at the position; answers the unit and moves past it, or nothing (position unchanged).
std::optional<uint32_t> read_unicode_escape(Cursor& cursor) {
    if (cursor.length - cursor.position < 6) return std::nullopt;
    const char* p = cursor.text + cursor.position;
    if (p[0] != '\\' || p[1] != 'u') return std::nullopt;
    uint32_t unit = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hex_digit(p[i]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    // The position moves only on success, so a failed read leaves the cursor where the caller can
    // refuse the escape or try something else.
    cursor.position += 6;
    return unit;
}

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one escape starting at the backslash; false when it is malformed.
bool decode_escape(Cursor& cursor, std::string& out) {
    // A backslash as the last byte of the text has no code after it, so the escape is malformed.
    if (cursor.length - cursor.position < 2) return false;
    const char code = cursor.text[cursor.position + 1];
    if (code != 'u') {
        cursor.position += 2;
        switch (code) {
            case 'b': out.push_back('\x08'); break;
            case 'f': out.push_back('\x0C'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            default: out.push_back(code); break;  // \" \\ \/ and any other byte stand for themselves
        }
        return true;
    }
    const auto unit = read_unicode_escape(cursor);
    if (!unit) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        // The second escape is read on a copy. If it is not a low surrogate, the cursor stays put
        // and that escape is decoded on its own in the next round.
        Cursor lookahead = cursor;
        const auto low = read_unicode_escape(lookahead);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cursor.position = lookahead.position;
            utf8::append(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        } else {
            // A high surrogate with no low surrogate after it becomes U+FFFD. Whatever followed it
            // is still decoded.
            utf8::append(out, kReplacement);
        }
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        // A low surrogate standing alone also becomes U+FFFD.
        utf8::append(out, kReplacement);
    } else {
        utf8::append(out, *unit);
    }
    return true;
}

// All other fields keep their defaults: no text, no items, no members.
Value make(Kind kind) {
    Value value;
    value.kind = kind;
    return value;
}

Value make_bool(bool flag) {
    Value value = make(Kind::Boolean);
    value.boolean = flag;
    return value;
}

// Unicode white space as a trim of a numeric string sees it: ASCII space and controls 09-0D, NEL,
// no-break and the other Unicode space separators, line and paragraph separators.
size_t space_prefix_length(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (text.empty()) return 0;
    if (bytes[0] == ' ' || (bytes[0] >= 0x09 && bytes[0] <= 0x0D)) return 1;
    if (text.size() >= 2 && bytes[0] == 0xC2 && (bytes[1] == 0x85 || bytes[1] == 0xA0)) return 2;
    if (text.size() >= 3) {
        const uint32_t cp = ((bytes[0] & 0x0Fu) << 12) | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
        // Only a well-formed three-byte sequence counts. For example E3 80 80 gives cp 0x3000, the
        // ideographic space.
        if ((bytes[0] & 0xF0) == 0xE0 && (bytes[1] & 0xC0) == 0x80 && (bytes[2] & 0xC0) == 0x80) {
            if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                cp == 0x202F || cp == 0x205F || cp == 0x3000)
                return 3;
        }
    }
    return 0;
}

// Tries tails of 1, 2 and 3 bytes and accepts one only when the whole tail is a single space
// character. For "5" followed by C2 A0, the 1-byte tail A0 fails and the 2-byte tail trims 2.
size_t space_suffix_length(std::string_view text) {
    for (size_t width = 1; width <= 3 && width <= text.size(); ++width) {
        const std::string_view tail = text.substr(text.size() - width);
        if (space_prefix_length(tail) == width) return width;
    }
    return 0;
}

// Strips repeatedly from both ends. A text made only of space becomes empty, and both readers
// after it refuse an empty text.
std::string_view trim_unicode_space(std::string_view text) {
    while (size_t n = space_prefix_length(text)) text.remove_prefix(n);
    while (size_t n = space_suffix_length(text)) text.remove_suffix(n);
    return text;
}

// Reads an optional sign and then decimal digits only, so "1e3" and "2.5" are left to the decimal
// reader.
std::optional<int64_t> exact_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    // The limit is 2^63 for a negative value, so "-9223372036854775808" fits; otherwise it is
    // 2^63-1.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Overflow is tested before multiplying. For a positive text, magnitude 922337203685477580
        // with digit 8 gives (9223372036854775807-8)/10 = 922337203685477579, which is smaller, so
        // the text is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The minimum is returned directly because negating 2^63 as an int64_t would overflow.
    if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                          : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

// A text the exact read refuses falls back to a double. For example "2.5" gives 2, "-2.7" gives -2
// and " 1e3 " gives 1000.
std::optional<int64_t> integer_of_text(std::string_view raw) {
    const std::string_view text = trim_unicode_space(raw);
    if (auto exact = exact_integer(text)) return exact;
    // Read in the C locale's form whatever the process locale: under a decimal comma strtod
    // would stop at the point. Infinities and NaN read, and are refused here with overflows.
    const std::optional<double> number = textutil::parse_decimal(text);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // 2^63 itself does not fit, hence the >= test. For example "1e19" clamps to the largest
    // int64_t.
    if (*number >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (*number <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*number);  // truncates toward zero
}

}  // namespace

// One scan finds the first quote or backslash. If the quote comes first, the string is returned as
// a view with no copy.
std::optional<Text> parse_string_token(Cursor& cursor) {
    if (at_end(cursor) || peek(cursor) != '"') return std::nullopt;
    const uint64_t start = cursor.position + 1;
    uint64_t i = start;
    while (i < cursor.length && cursor.text[i] != '"' && cursor.text[i] != '\\') ++i;
    if (i >= cursor.length) return std::nullopt;
    if (cursor.text[i] == '"') {
        cursor.position = i + 1;
        return Text::view(std::string_view(cursor.text + start, i - start));
    }
    // Keeps the bytes before the first backslash, then alternates between escapes and plain runs
    // on a scan copy. The real cursor moves only once the closing quote is found.
    std::string decoded(cursor.text + start, i - start);
    Cursor scan = cursor;
    scan.position = i;
    while (!at_end(scan)) {
        const char c = peek(scan);
        if (c == '"') {
            cursor.position = scan.position + 1;
            return Text::owned(std::move(decoded));
        }
        if (c == '\\') {
            if (!decode_escape(scan, decoded)) return std::nullopt;
            continue;
        }
        uint64_t runEnd = scan.position;
        while (runEnd < scan.length && scan.text[runEnd] != '"' && scan.text[runEnd] != '\\') ++runEnd;
        decoded.append(scan.text + scan.position, runEnd - scan.position);
        scan.position = runEnd;
    }
    // The text ended with no closing quote; the cursor is left where it was.
    return std::nullopt;
}

// The whole literal must be present, so "nul" at the end of the text answers None. Bytes after the
// literal are not looked at.
Value expect_literal(Cursor& cursor, std::string_view literal, Value answer) {
    if (cursor.length - cursor.position < literal.size()) return Value{};
    if (std::string_view(cursor.text + cursor.position, literal.size()) != literal) return Value{};
    cursor.position += literal.size();
    return answer;
}

Value parse_container(Cursor& cursor, bool isObject) {
    // Checked before any byte is consumed: a 65th nested container makes the whole parse None.
    if (cursor.depth >= kMaxDepth) return Value{};
    if (at_end(cursor) || peek(cursor) != (isObject ? '{' : '[')) return Value{};
    // The depth is lowered only when the closing bracket is met. Every failure instead returns
    // None with the cursor wherever it stopped.
    ++cursor.depth;
    ++cursor.position;
    const char closing = isObject ? '}' : ']';
    Value container = make(isObject ? Kind::Object : Kind::Array);
    bool first = true;
    for (;;) {
        skip_space(cursor);
        if (at_end(cursor)) return Value{};
        if (peek(cursor) == closing) {
            ++cursor.position;
            --cursor.depth;
            return container;
        }
        // Every element after the first needs a comma before it. "[1,]" fails because parse_value
        // then meets ']' and answers None. "[,1]" fails on the comma itself.
        if (!first) {
            if (peek(cursor) != ',') return Value{};
            ++cursor.position;
        }
        first = false;
        if (!isObject) {
            Value element = parse_value(cursor);
            if (element.isNone()) return Value{};
            container.items.push_back(std::move(element));
            continue;
        }
        skip_space(cursor);
        auto key = parse_string_token(cursor);
        if (!key) return Value{};
        skip_space(cursor);
        if (at_end(cursor) || peek(cursor) != ':') return Value{};
        ++cursor.position;
        Value member = parse_value(cursor);
        if (member.isNone()) return Value{};
        // Duplicate keys are kept in source order, and object_get finds the first of them.
        container.members.push_back(Member{std::move(*key), std::move(member)});
    }
}

Value parse_value(Cursor& cursor) {
    skip_space(cursor);
    if (at_end(cursor)) return Value{};
    switch (peek(cursor)) {
        case '"': {
            auto text = parse_string_token(cursor);
            if (!text) return Value{};
            Value value = make(Kind::String);
            value.text = std::move(*text);
            return value;
        }
        case '[': return parse_container(cursor, false);
        case '{': return parse_container(cursor, true);
        case 't': return expect_literal(cursor, "true", make_bool(true));
        case 'f': return expect_literal(cursor, "false", make_bool(false));
        case 'n': return expect_literal(cursor, "null", make(Kind::Null));
        default: break;
    }
    // Any other byte starts a number: the longest run of number characters. An empty run, as at
    // "x", answers None.
    const uint64_t start = cursor.position;
    while (!at_end(cursor) && is_number_char(peek(cursor))) ++cursor.position;
    if (cursor.position == start) return Value{};
    Value value = make(Kind::Number);
    value.text = Text::view(std::string_view(cursor.text + start, cursor.position - start));
    return value;
}

// For "[1, 2]" with the position after '[': the first call reads 1, the second skips the comma and
// reads 2, and the third consumes ']' and answers None. Without a comma after the first element,
// as in "[1 2]", the call answers None at "2".
Value skip_value(Cursor& cursor) {
    skip_space(cursor);
    if (at_end(cursor)) return Value{};
    const char c = peek(cursor);
    if (c == ']' || c == '}') {
        ++cursor.position;
        return Value{};
    }
    if (c == ',') {
        // A comma before the first element is not consumed, so parse_value then fails on it.
        if (cursor.notFirst) ++cursor.position;
    } else if (cursor.notFirst) {
        return Value{};
    }
    cursor.notFirst = true;
    if (cursor.objectWalk) {
        skip_space(cursor);
        if (!parse_string_token(cursor)) return Value{};
        skip_space(cursor);
        if (at_end(cursor) || peek(cursor) != ':') return Value{};
        ++cursor.position;
    }
    skip_space(cursor);
    // This lets a caller take the returned element's source text from elementStart up to the
    // position after the call.
    cursor.elementStart = cursor.position;
    return parse_value(cursor);
}

const Value* object_get(const Value& value, std::string_view key) {
    if (value.kind != Kind::Object) return nullptr;
    // A linear scan in source order; the first member whose key matches wins.
    for (const Member& member : value.members)
        if (member.key.str() == key) return &member.value;
    return nullptr;
}

std::optional<int64_t> as_i64(const Value& value) {
    switch (value.kind) {
        case Kind::Boolean: return value.boolean ? 1 : 0;
        case Kind::Number:
        // Strings are read like numbers, so " 42 " gives 42 once trimmed. A text that is neither
        // integer nor decimal gives nothing.
        case Kind::String: return integer_of_text(value.str());
        default: return std::nullopt;
    }
}

std::string unescape_string(std::string_view text) {
    // With no backslash the text is copied as is.
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash as the last byte is kept as is. Any other escaped byte stands for itself, so
        // "\q" gives "q".
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    }
    return out;
}

}  // namespace json
