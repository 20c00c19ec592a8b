// JSON writing helpers shared by every answer, and the JSON reader: a whole-tree parse and an
// element-by-element walk for very large arrays. The reader never fails loudly: every failure is a
// value of kind None.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Appends the text as a JSON string, quotes included. Only the quote, the backslash and
// bytes below 0x20 are escaped; every other byte (UTF-8 sequences, 0x7F, "/") is copied.
void escape_into(std::string& out, std::string_view text);

// {"error":"<message>"} with no white space.
std::string error_object(std::string_view message);

enum class Kind : uint8_t { Null = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Object = 5, None = 6 };

// A string or key: a view of the source when it had no escape, else an owned decoded copy.
class Text {
public:
    Text() = default;
    static Text view(std::string_view source);
    static Text owned(std::string decoded);
    std::string_view str() const { return isOwned ? std::string_view(ownedText) : viewText; }

private:
    std::string_view viewText;
    std::string ownedText;
    bool isOwned = false;
};

struct Member;

// Numbers and escape-free strings refer into the source text, which must outlive the value.
struct Value {
    Kind kind = Kind::None;
    bool boolean = false;
    Text text;  // a number's characters, or a string's decoded text
    std::vector<Value> items;
    std::vector<Member> members;  // source order, duplicate keys kept

    bool isNone() const { return kind == Kind::None; }
    std::string_view str() const { return text.str(); }
};

struct Member {
    Text key;
    Value value;
};

struct Cursor {
    const char* text = nullptr;
    uint64_t length = 0;
    uint64_t position = 0;
    uint64_t elementStart = 0;  // where the element last returned by skip_value began
    uint32_t depth = 0;         // containers currently open
    bool notFirst = false;      // the walk has returned an element
    bool objectWalk = false;    // the walk steps over key and colon before each element
};

// At most this many arrays and objects can be open at once.
inline constexpr uint32_t kMaxDepth = 64;

inline Cursor cursor_over(std::string_view text) { return Cursor{text.data(), text.size()}; }

// Skips white space and reads one value; the position ends right after it (what follows is not checked).
Value parse_value(Cursor& cursor);
// Called with the position on '[' (isObject false) or '{' (isObject true).
Value parse_container(Cursor& cursor, bool isObject);
// Called with the position on the opening quote.
std::optional<Text> parse_string_token(Cursor& cursor);
// The given value when the text at the position starts with the literal (position moves past it), else None.
Value expect_literal(Cursor& cursor, std::string_view literal, Value answer);

// The walk: place the position right after '[' or '{', clear notFirst, set objectWalk for an object,
// then call until it answers None (end of the container or an error).
Value skip_value(Cursor& cursor);

// The value of the first member with this key; null when not an object or no key matches.
const Value* object_get(const Value& value, std::string_view key);

// Booleans as 0/1; integer texts exactly; other numeric texts truncated toward zero and clamped.
std::optional<int64_t> as_i64(const Value& value);

// The translation catalogue's backslash decoding (not JSON): \n, \t, and \x for any other x.
std::string unescape_string(std::string_view text);

}  // namespace json
