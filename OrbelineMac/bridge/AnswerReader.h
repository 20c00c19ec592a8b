// A cursor that reads a core answer's JSON text in one pass straight into records, with the
// grammar of the tree-based answer reading (numbers that overflow, bad escapes and malformed
// UTF-8 refused). For answers far too large to build a JSON tree of first.
#pragma once

#include "bridge/Utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ob::Core::answer {

// A cursor over the answer text. Every reader returns false on a syntax error, which sticks:
// the whole answer is then no JSON at all. Whether a value fits its record field is told apart
// through `fits`, since a misfit still has to be read through to find the error member and the
// end of the text.
class Reader {
public:
    explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    // A byte order mark may open the text, as the tree reader allows.
    bool bom() {
        if (at_ == end_ || static_cast<unsigned char>(*at_) != 0xEF) return true;
        if (end_ - at_ < 3 || static_cast<unsigned char>(at_[1]) != 0xBB || static_cast<unsigned char>(at_[2]) != 0xBF)
            return false;
        at_ += 3;
        return true;
    }

    // How often a byte sequence occurs in the rest of the text.
    size_t countAhead(std::string_view needle) const {
        size_t count = 0;
        for (const char* at = at_;; ++count) {
            const void* found = memmem(at, static_cast<size_t>(end_ - at), needle.data(), needle.size());
            if (!found) return count;
            at = static_cast<const char*>(found) + needle.size();
        }
    }

    bool atEnd() {
        space();
        return at_ == end_;
    }

    bool next(char c) {
        space();
        return at_ < end_ && *at_ == c;
    }

    // The members of an object, the cursor on its '{'. `member(key)` reads one value.
    template <class Member>
    bool object(Member&& member) {
        std::string key;
        return sequence('}', [&] { return memberKey(key) && member(std::string_view(key)); });
    }

    // The elements of an array, the cursor on its '['.
    template <class Element>
    bool array(Element&& element) {
        return sequence(']', element);
    }

    // An optional member: null empties it, a value opening with `opens` is read into it by
    // `read(value, fits)`, anything else is checked and does not fit.
    template <class T, class Read>
    bool optional(std::optional<T>& out, bool& fits, char opens, Read&& read) {
        return optionalWhen(out, fits, [opens](char c) { return c == opens; }, std::forward<Read>(read));
    }

    // The same, for values whose first byte `opens(byte)` accepts.
    template <class T, class Opens, class Read>
    bool optionalWhen(std::optional<T>& out, bool& fits, Opens&& opens, Read&& read) {
        if (next('n')) {
            out.reset();
            fits = true;
            return literal("null");
        }
        if (at_ == end_ || !opens(*at_)) {
            fits = false;
            return skipValue();
        }
        out.emplace();
        return read(*out, fits);
    }

    // The elements of an array (the cursor on its '['), each read by `read(element, fits)`;
    // after the first that does not fit the rest are only checked.
    template <class T, class Read>
    bool elements(std::vector<T>& out, bool& fits, Read&& read) {
        fits = true;
        return array([&] {
            if (!fits) return skipValue();
            out.emplace_back();
            return read(out.back(), fits);
        });
    }

    // A text member: a string reads into `out`, anything else is checked and does not fit.
    bool text(std::string& out, bool& fits) {
        fits = next('"');
        return fits ? string(out) : skipValue();
    }

    bool optionalText(std::optional<std::string>& out, bool& fits) {
        return optional(out, fits, '"', [this](std::string& value, bool& valueFits) { return text(value, valueFits); });
    }

    // A whole-number member, as the tree reading takes one: an integer within 64 bits, or a
    // number written another way (2.0, 1e3) whose value is whole and within range.
    bool integer(int64_t& out, bool& fits) {
        space();
        fits = false;
        if (at_ == end_ || !(*at_ == '-' || isDigit(*at_))) return skipValue();
        const char* const start = at_;
        if (!number()) return false;
        const std::string_view token(start, size_t(at_ - start));
        const bool plain = token.find_first_of(".eE") == std::string_view::npos;
        if (plain) {
            if (std::from_chars(start, at_, out).ec == std::errc()) {
                fits = true;
                return true;
            }
            // Past 64 bits: a positive one is refused as the tree's unsigned or floating
            // reading refuses it; a negative one is read as a floating number there.
            if (*start != '-') return true;
        }
        double value = 0;
        if (std::from_chars(start, at_, value).ec != std::errc()) return true;
        if (!std::isfinite(value) || std::trunc(value) != value) return true;
        if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return true;
        out = static_cast<int64_t>(value);
        fits = true;
        return true;
    }

    bool optionalInteger(std::optional<int64_t>& out, bool& fits) {
        return optionalWhen(out, fits, [](char c) { return c == '-' || isDigit(c); },
                            [this](int64_t& value, bool& valueFits) { return integer(value, valueFits); });
    }

    bool texts(std::vector<std::string>& out, bool& fits) {
        out.clear();
        if (!next('[')) {
            fits = false;
            return skipValue();
        }
        return elements(out, fits, [this](std::string& value, bool& valueFits) { return text(value, valueFits); });
    }

    bool optionalTexts(std::optional<std::vector<std::string>>& out, bool& fits) {
        return optional(out, fits, '[', [this](std::vector<std::string>& value, bool& valueFits) {
            return texts(value, valueFits);
        });
    }

    // Any value, checked and dropped. Iterative, so deep nesting cannot run the stack out.
    bool skipValue() {
        std::string open;  // the closing bracket of each container the cursor is in
        for (;;) {
            space();
            if (at_ == end_) return false;
            const char c = *at_;
            if (c == '{' || c == '[') {
                ++at_;
                const char close = c == '{' ? '}' : ']';
                if (next(close)) {
                    ++at_;
                } else {
                    open.push_back(close);
                    if (close == '}' && !memberKey(scratch_)) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            for (;;) {
                if (open.empty()) return true;
                space();
                if (at_ == end_) return false;
                if (*at_ == ',') {
                    ++at_;
                    if (open.back() == '}' && !memberKey(scratch_)) return false;
                    break;
                }
                if (*at_ != open.back()) return false;
                ++at_;
                open.pop_back();
            }
        }
    }

private:
    // The comma-separated items of an object or array up to `close`, the cursor on the opening
    // bracket; `item()` reads one.
    template <class Item>
    bool sequence(char close, Item&& item) {
        ++at_;
        if (next(close)) {
            ++at_;
            return true;
        }
        for (;;) {
            if (!item()) return false;
            if (next(',')) {
                ++at_;
                continue;
            }
            if (!next(close)) return false;
            ++at_;
            return true;
        }
    }

    void space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
            return false;
        at_ += word.size();
        return true;
    }

    // A member's key and its colon.
    bool memberKey(std::string& key) {
        if (!next('"') || !string(key) || !next(':')) return false;
        ++at_;
        return true;
    }

    bool scalar() {
        switch (*at_) {
            case '"': return string(scratch_);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    const char* digits() {
        while (at_ < end_ && isDigit(*at_)) ++at_;
        return at_;
    }

    // A JSON number; one too large for a double is refused, as the tree reader refuses it.
    bool number() {
        const char* const start = at_;
        if (*at_ == '-') ++at_;
        if (at_ == end_) return false;
        const char* const whole = at_;
        if (*at_ == '0') ++at_;
        else if (isDigit(*at_)) digits();
        else return false;
        const char* const wholeEnd = at_;
        const char* fraction = at_;
        const char* fractionEnd = at_;
        if (at_ < end_ && *at_ == '.') {
            fraction = ++at_;
            fractionEnd = digits();
            if (fractionEnd == fraction) return false;
        }
        int64_t exponent = 0;
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            bool negative = false;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) negative = *at_++ == '-';
            const char* const first = at_;
            for (; at_ < end_ && isDigit(*at_); ++at_)
                if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (*at_ - '0');
            if (at_ == first) return false;
            if (negative) exponent = -exponent;
        }
        // The power of ten of the leading significant digit decides; only the edge needs the value.
        int64_t power = 0;
        if (*whole != '0') {
            power = (wholeEnd - whole) - 1 + exponent;
        } else {
            const char* significant = fraction;
            while (significant < fractionEnd && *significant == '0') ++significant;
            if (significant == fractionEnd) return true;  // zero
            power = -(significant - fraction) - 1 + exponent;
        }
        if (power < 308) return true;
        if (power > 308) return false;
        double value = 0;
        return std::from_chars(start, at_, value).ec == std::errc();
    }

    bool hex4(uint32_t& out) {
        if (end_ - at_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            uint32_t digit = 0;
            if (isDigit(c)) digit = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
            else return false;
            out = out * 16 + digit;
        }
        return true;
    }

    static void appendUtf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool escape(std::string& out) {
        if (at_ == end_) return false;
        switch (*at_++) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        uint32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, code);
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes, the cursor on its lead byte.
    bool utf8() {
        const size_t length = utf8SequenceLength(std::string_view(at_, size_t(end_ - at_)));
        at_ += length;
        return length != 0;
    }

    // A string, the cursor on its opening quote; plain runs are copied whole.
    bool string(std::string& out) {
        ++at_;
        out.clear();
        const char* run = at_;
        for (;;) {
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out.append(run, at_);
                ++at_;
                return true;
            }
            if (c == '\\') {
                out.append(run, at_);
                ++at_;
                if (!escape(out)) return false;
                run = at_;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++at_;
            } else if (!utf8()) {
                return false;
            }
        }
    }

    const char* at_;
    const char* const end_;
    std::string scratch_;
};

}  // namespace ob::Core::answer
