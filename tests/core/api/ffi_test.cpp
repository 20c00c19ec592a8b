/*
 * Checks the small helpers behind the C entry points with fixed inputs and exact expected bytes.
 * It covers the JSON error object and string escaping, the handoff and release of C strings, the
 * static version text, and the strict, lossy and encoding UTF-8 helpers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/ffi.h"
#include "base/json.h"
#include "base/utf8.h"
#include "orbeline/ffi.h"

namespace {

// The object is compact, with no spaces. The embedded quote gets a backslash, while multibyte
// UTF-8 text is copied through unescaped.
TEST(ErrorObject, WritesCompactEscapedMessage) {
    EXPECT_EQ(json::error_object(""), "{\"error\":\"\"}");
    EXPECT_EQ(json::error_object("a\"b"), "{\"error\":\"a\\\"b\"}");
    EXPECT_EQ(json::error_object("没有句柄"), "{\"error\":\"没有句柄\"}");
}

TEST(EscapeInto, EscapesOnlyQuoteBackslashAndControlBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {std::string("\x01\x7F\xC3\xA9", 4), "\"\\u0001\x7F\xC3\xA9\""},
        {"\n\t\r", "\"\\n\\t\\r\""},
        {"\x08\x0C\x1F", "\"\\u0008\\u000c\\u001f\""},
        {"a/b\\c", "\"a/b\\\\c\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::escape_into(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(IntoCString, RefusesTextWithNulAndFreeAcceptsNull) {
    // The explicit length 3 keeps the NUL inside the std::string. A C string would end at it, so
    // into_c_string returns null rather than cut the text.
    EXPECT_EQ(ffi::into_c_string(std::string("a\0b", 3)), nullptr);
    char* answer = ffi::into_c_string("{}");
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "{}");
    // Whatever into_c_string returned is released with ffi_free_string, and passing null must do
    // nothing.
    ffi_free_string(answer);
    ffi_free_string(nullptr);
}

TEST(Version, IsOneStaticText) {
    // Equal pointers show that each call returns the same static text, which the caller must not
    // free.
    EXPECT_EQ(ffi_version(), ffi_version());
    EXPECT_STREQ(ffi_version(), "1.3.9");
}

TEST(Utf8, StrictTakesInvalidTextAsEmpty) {
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The whole input is
    // therefore rejected as empty, not cut to a valid prefix.
    EXPECT_EQ(utf8::strict("\xC3\x28"), "");
    EXPECT_EQ(utf8::strict(nullptr), "");
    EXPECT_EQ(utf8::strict("héllo"), "héllo");
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // In the second case, 0xC3 alone becomes one U+FFFD and 0x28 survives as '('. 0xF4 0x90 would
    // encode a code point above U+10FFFF, so each of its four bytes is replaced.
    const Case cases[] = {
        {"ok", "ok"},
        {"\xC3\x28", fffd + "("},
        {"\xE2\x82", fffd},                      // truncated three-byte sequence: one subpart
        {"\xF0\x9F\x98", fffd},                  // truncated four-byte sequence
        {"\xC0\xAF", fffd + fffd},               // overlong lead: each byte alone
        {"\xED\xA0\x80", fffd + fffd + fffd},    // surrogate: second byte out of range
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a\x80" "b", "a" + fffd + "b"},
        {"\xE6\x97\xA5", "\xE6\x97\xA5"},
    };
    // Streaming the input into the failure message shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(utf8::lossy(std::string_view(c.in)), c.out) << c.in;
}

}  // namespace

namespace {

TEST(Utf8, AppendEncodesEachLength) {
    std::string out;
    // The four code points need 1, 2, 3 and 4 bytes, so every encoding length is appended once.
    for (char32_t cp : {U'A', U'\u00E9', U'\u65E5', U'\U0001F600'}) utf8::append(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
}

}  // namespace
