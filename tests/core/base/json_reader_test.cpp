/*
 * Tests the JSON reader. cursor_over wraps a text in a cursor holding position and nesting depth.
 * parse_value consumes one value and leaves the position just after it, returning a None value on
 * any error. The results are printed with dump, a compact form that a Python oracle also writes,
 * and compared as strings. Further tests cover what a tree offers once parsed: object_get, the
 * integer coercion as_i64, string unescaping and escaping, and skip_value. skip_value walks a
 * container one element at a time, starting from a cursor whose position is set past the opening
 * bracket.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "test_support.h"

namespace {

// A compact dump of a tree that both this test and the Python oracle can write:
// n, t, f, #<number text>, s<hex bytes>, [a,b,] and {<hex key>:v,}.
std::string hex(std::string_view bytes) {
    // Lowercase hex, two digits per byte, so strings and keys with control or non-ASCII bytes dump
    // unambiguously.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string dump(const json::Value& value) {
    switch (value.kind) {
        case json::Kind::Null: return "n";
        case json::Kind::Boolean: return value.boolean ? "t" : "f";
        // Numbers dump their source text unchanged, so loosely accepted texts such as "1.2.3" stay
        // visible.
        case json::Kind::Number: return "#" + std::string(value.str());
        case json::Kind::String: return "s" + hex(value.str());
        case json::Kind::Array: {
            std::string out = "[";
            for (const auto& item : value.items) out += dump(item) + ",";
            return out + "]";
        }
        case json::Kind::Object: {
            std::string out = "{";
            for (const auto& member : value.members) out += hex(member.key.str()) + ":" + dump(member.value) + ",";
            return out + "}";
        }
        case json::Kind::None: return "NONE";
    }
    return "?";
}

std::string parse_dump(std::string_view text) {
    auto cursor = json::cursor_over(text);
    return dump(json::parse_value(cursor));
}

// depth opening brackets followed by as many closing ones; depth open containers at the innermost
// point.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, TableOfTexts) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"[]", "[]"},
        {"{}", "{}"},
        {" [ 1 ] ", "[#1,]"},
        {"\t[\n1 ,\r2 ]", "[#1,#2,]"},
        {"[1,2,]", "NONE"},
        {"[,1]", "NONE"},
        {"[1 2]", "NONE"},
        {"[1", "NONE"},
        {"{\"a\" 1}", "NONE"},
        {"{a:1}", "NONE"},
        {"{\"a\":}", "NONE"},
        {"{\"a\":1,}", "NONE"},
        {"", "NONE"},
        {"   ", "NONE"},
        {"true", "t"},
        {"false", "f"},
        {"null", "n"},
        {"tru", "NONE"},
        {"nul", "NONE"},
        {"fals", "NONE"},
        {"trUe", "NONE"},
        {"1.2.3", "#1.2.3"},
        {"--1", "#--1"},
        {"+5", "#+5"},
        {"-1.5e+3", "#-1.5e+3"},
        {"x", "NONE"},
        {"\"abc\"", "s616263"},
        {"\"a\\nb\"", "s610a62"},
        {"\"\\b\\f\\r\\t\\/\\\\\\\"\"", "s080c0d092f5c22"},
        {"\"\\q\"", "s71"},
        {"\"\\ud83d\\ude00\"", "sf09f9880"},
        {"\"\\uD83D\\uDE00\"", "sf09f9880"},
        {"\"\\ud83d\"", "sefbfbd"},
        {"\"\\ud83dx\"", "sefbfbd78"},
        {"\"\\ud83d\\u0041\"", "sefbfbd41"},
        {"\"\\ud83d\\ud83d\\ude00\"", "sefbfbdf09f9880"},
        {"\"\\ude00\"", "sefbfbd"},
        {"\"\\u00e9\"", "sc3a9"},
        {"\"\\u00E9\"", "sc3a9"},
        {"\"\\u0000\"", "s00"},
        {"\"\\u4e2d\"", "se4b8ad"},
        {"\"\\u00G1\"", "NONE"},
        {"\"\\u00\"", "NONE"},
        {"\"abc", "NONE"},
        {"\"abc\\", "NONE"},
        {"\"a\\n", "NONE"},
        {"\"\x01\xC3\xA9\"", "s01c3a9"},
        {"{\"a\":1,\"a\":2}", "{61:#1,61:#2,}"},
        {"{\"k\\u0041\":[true,null,{}]}", "{6b41:[t,n,{},],}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_dump(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(JsonParse, NestingLimitIsSixtyFourOpenContainers) {
    const std::string text64 = nested(64);
    auto ok = json::cursor_over(text64);
    // Exactly 64 open containers parse, the depth returns to zero afterwards and the position ends
    // at the end of the text.
    EXPECT_EQ(json::parse_value(ok).kind, json::Kind::Array);
    EXPECT_EQ(ok.depth, 0u);
    EXPECT_EQ(ok.position, text64.size());

    const std::string text65 = nested(65);
    auto tooDeep = json::cursor_over(text65);
    EXPECT_TRUE(json::parse_value(tooDeep).isNone());

    std::string objects;
    for (int i = 0; i < 65; ++i) objects += "{\"a\":";
    objects += "1" + std::string(65, '}');
    auto deepObjects = json::cursor_over(objects);
    // The limit counts objects as well as arrays.
    EXPECT_TRUE(json::parse_value(deepObjects).isNone());

    // Very deep input fails at the limit instead of recursing without bound.
    const std::string huge(1 << 20, '[');
    auto hugeCursor = json::cursor_over(huge);
    EXPECT_TRUE(json::parse_value(hugeCursor).isNone());
}

TEST(JsonParse, PositionStopsRightAfterTheValue) {
    const std::string text = "truex";
    auto cursor = json::cursor_over(text);
    const auto value = json::parse_value(cursor);
    EXPECT_EQ(value.kind, json::Kind::Boolean);
    EXPECT_TRUE(value.boolean);
    // Literals need no delimiter after them: "true" is taken from "truex" and the position stops
    // at 4.
    EXPECT_EQ(cursor.position, 4u);

    const std::string number = "  -12,";
    auto numberCursor = json::cursor_over(number);
    EXPECT_EQ(dump(json::parse_value(numberCursor)), "#-12");
    // Two spaces plus three characters put the position at 5, on the comma, which is left for the
    // caller.
    EXPECT_EQ(numberCursor.position, 5u);
}

TEST(JsonParse, StringsWithoutEscapesViewTheSource) {
    const std::string text = "{\"plain\":\"abc\",\"esc\\n\":\"a\\tb\"}";
    auto cursor = json::cursor_over(text);
    const auto value = json::parse_value(cursor);
    ASSERT_EQ(value.kind, json::Kind::Object);
    const auto plain = value.members[0].value.str();
    // A string with no escapes points into the source text, so it is only valid while that text
    // lives; escaped strings own their decoded bytes.
    EXPECT_GE(plain.data(), text.data());
    EXPECT_LT(plain.data(), text.data() + text.size());
    EXPECT_EQ(value.members[1].key.str(), "esc\n");
    EXPECT_EQ(value.members[1].value.str(), "a\tb");
    // Moving a value keeps its owned text valid.
    json::Value moved = std::move(const_cast<json::Value&>(value));
    EXPECT_EQ(moved.members[1].value.str(), "a\tb");
}

TEST(JsonParse, ParseStringTokenAndExpectLiteral) {
    const std::string text = "\"ab\\u0063\" rest";
    auto cursor = json::cursor_over(text);
    const auto token = json::parse_string_token(cursor);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->str(), "abc");
    // The token spans ten source characters, quotes included, although it decodes to three.
    EXPECT_EQ(cursor.position, 10u);

    const std::string notString = "abc";
    auto bad = json::cursor_over(notString);
    EXPECT_FALSE(json::parse_string_token(bad).has_value());

    const std::string lit = "null!";
    auto litCursor = json::cursor_over(lit);
    json::Value answer;
    answer.kind = json::Kind::Null;
    EXPECT_EQ(json::expect_literal(litCursor, "null", answer).kind, json::Kind::Null);
    EXPECT_EQ(litCursor.position, 4u);
    // A failed literal returns None and leaves the position where it was, so a caller can try
    // something else.
    EXPECT_TRUE(json::expect_literal(litCursor, "null", answer).isNone());
    EXPECT_EQ(litCursor.position, 4u);
}

TEST(JsonObjectGet, FirstEqualKeyWins) {
    const std::string text = "{\"a\":1,\"b\":2,\"a\":3,\"\\u0063\":4}";
    auto cursor = json::cursor_over(text);
    const auto value = json::parse_value(cursor);
    ASSERT_NE(json::object_get(value, "a"), nullptr);
    // Lookups compare decoded keys case-sensitively and return the first match, and an escaped key
    // is found by its decoded text.
    EXPECT_EQ(json::as_i64(*json::object_get(value, "a")), 1);
    EXPECT_EQ(json::as_i64(*json::object_get(value, "c")), 4);
    EXPECT_EQ(json::object_get(value, "z"), nullptr);
    EXPECT_EQ(json::object_get(value, "A"), nullptr);

    const std::string array = "[1]";
    auto arrayCursor = json::cursor_over(array);
    // A non-object yields nullptr rather than failing.
    EXPECT_EQ(json::object_get(json::parse_value(arrayCursor), "a"), nullptr);
}

TEST(JsonAsI64, TableOfTexts) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        std::string text;  // a JSON text
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"42", 42},
        {"-0", 0},
        {"1e3", 1000},
        {"12.9", 12},
        {"-12.9", -12},
        {"\" 7 \"", 7},
        {"\"\\t7\\n\"", 7},
        {"\"\xC2\xA0" "7\xE3\x80\x80\"", 7},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"1e30", kMax},
        {"-1e30", kMin},
        {"+5", 5},
        {"\"+5\"", 5},
        {"\"abc\"", std::nullopt},
        {"\"-\"", std::nullopt},
        {"-", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"  \"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"--1", std::nullopt},
        {"\"0x10\"", std::nullopt},
        {"\"inf\"", std::nullopt},
        {"\"nan\"", std::nullopt},
        {"1e999", std::nullopt},
        {".5", 0},
        {"5.", 5},
        {"1e-400", 0},
        {"true", 1},
        {"false", 0},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto cursor = json::cursor_over(c.text);
        EXPECT_EQ(json::as_i64(json::parse_value(cursor)), c.expected) << "text: " << c.text;
    }
    // A default-constructed Value also gives nullopt.
    EXPECT_EQ(json::as_i64(json::Value{}), std::nullopt);
}

TEST(JsonUnescape, CatalogueBackslashes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\\n", "a\n"},
        {"a\\t", "a\t"},
        {"a\\r", "ar"},
        {"a\\\\b", "a\\b"},
        {"a\\\"", "a\""},
        {"end\\", "end\\"},
        {"\\", "\\"},
        {"\\\xC3\xA9", "\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::unescape_string(c.in), c.out) << "in: " << c.in;
}

// Starts the cursor just past an opening bracket and collects each element's dump with its start
// offset. For objects the keys are consumed and only values are returned; the walk ends at the
// first None.
std::vector<std::string> walk(std::string_view text, bool isObject, size_t start) {
    auto cursor = json::cursor_over(text);
    cursor.position = start;
    cursor.objectWalk = isObject;
    std::vector<std::string> elements;
    for (;;) {
        auto element = json::skip_value(cursor);
        if (element.isNone()) break;
        elements.push_back(dump(element) + "@" + std::to_string(cursor.elementStart));
    }
    return elements;
}

// Escaping finds every byte that needs it wherever it sits in an eight-byte word, and leaves
// every other byte (space, DEL, UTF-8) as it is.
TEST(JsonEscape, EveryPositionOfEveryEscapedByte) {
    const auto byte_by_byte = [](std::string_view text) {
        std::string out = "\"";
        for (const unsigned char b : text) {
            if (b == '"') out += "\\\"";
            else if (b == '\\') out += "\\\\";
            else if (b == '\n') out += "\\n";
            else if (b == '\r') out += "\\r";
            else if (b == '\t') out += "\\t";
            else if (b < 0x20) out += "\\u00" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
            else out += static_cast<char>(b);
        }
        return out + "\"";
    };
    const std::string plain = "a \x7F\xE4\xB8\xAD!~[]{}/:0123456789_end";
    // Inserting the byte at every position of a 33-byte text puts it at every offset modulo 8.
    for (const char special : {'"', '\\', '\n', '\r', '\t', '\x01', '\x1F', '\0'}) {
        for (size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, 1, special);
            // Every third position also gets a copy at the front, so some texts hold the byte
            // twice.
            if (at % 3 == 0) text.insert(0, 1, special);
            std::string escaped;
            json::escape_into(escaped, text);
            EXPECT_EQ(escaped, byte_by_byte(text)) << int(special) << " at " << at;
        }
    }
}

TEST(JsonWalk, ArraysAndObjectsElementByElement) {
    using Elements = std::vector<std::string>;
    // The offsets 1, 3 and 13 are where each element's first character sits in the source.
    EXPECT_EQ(walk("[1,{\"a\":[2]},3]", false, 1), (Elements{"#1@1", "{61:[#2,],}@3", "#3@13"}));
    EXPECT_EQ(walk("{\"a\":1, \"b\" : \"x\"}", true, 1), (Elements{"#1@5", "s78@14"}));
    EXPECT_EQ(walk("[ ]", false, 1), Elements{});
    EXPECT_EQ(walk("[,1]", false, 1), Elements{});
    // Malformed input ends the walk after the last good element instead of failing the whole
    // container.
    EXPECT_EQ(walk("[1 2]", false, 1), Elements{"#1@1"});
    EXPECT_EQ(walk("[1,", false, 1), Elements{"#1@1"});
    EXPECT_EQ(walk("{\"a\" 1}", true, 1), Elements{});
    EXPECT_EQ(walk("{1:2}", true, 1), Elements{});

    // The walk stops after the closing bracket, so the caller can go on reading.
    const std::string text = "[1,2] tail";
    auto cursor = json::cursor_over(text);
    cursor.position = 1;
    while (!json::skip_value(cursor).isNone()) {
    }
    // Position 5 is just past the ']'.
    EXPECT_EQ(cursor.position, 5u);
}

// Python's json module as an oracle over random well-formed documents.
TEST(JsonOracle, RandomDocumentsMatchPython) {
    if (!testsupport::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    const auto dir = testsupport::work_dir("json_oracle");
    const auto script = dir / "oracle.py";
    // The script seeds its generator so every run checks the same 300 documents, varying
    // ensure_ascii and indentation. Expected dumps map surrogates to U+FFFD as the reader does,
    // and documents whose raw surrogates cannot be encoded as UTF-8 are skipped.
    testsupport::write_file(script, R"PY(
import json, random, sys
rng = random.Random(20261212)
def rand_str():
    alphabet = ['a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\x01', '\x7f', '\u00e9', '\u4e2d', '\U0001F600', '\ud83d', '\ude00']
    return ''.join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))
def rand_value(depth):
    k = rng.randint(0, 6 if depth < 6 else 3)
    if k == 0: return None
    if k == 1: return rng.choice([True, False])
    if k == 2: return rng.randint(-10**18, 10**18)
    if k == 3: return rand_str()
    if k == 4: return [rand_value(depth + 1) for _ in range(rng.randint(0, 4))]
    return {rand_str(): rand_value(depth + 1) for _ in range(rng.randint(0, 4))}
def fix(s):
    return ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in s).encode('utf-8').hex()
def dump(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, int): return '#' + str(v)
    if isinstance(v, str): return 's' + fix(v)
    if isinstance(v, list): return '[' + ''.join(dump(x) + ',' for x in v) + ']'
    return '{' + ''.join(fix(k) + ':' + dump(x) + ',' for k, x in v.items()) + '}'
for i in range(300):
    v = rand_value(0)
    text = json.dumps(v, ensure_ascii=rng.choice([True, False]), indent=rng.choice([None, 1, '\t']))
    try:
        raw = text.encode('utf-8')
    except UnicodeEncodeError:
        continue  # lone surrogates written raw cannot be UTF-8
    back = json.loads(raw.decode('utf-8'))
    sys.stdout.write(raw.hex() + ' ' + dump(back) + '\n')
)PY");
    std::string out;
    ASSERT_EQ(testsupport::run("python3 " + testsupport::shell_quote(script), &out), 0);
    std::istringstream lines(out);
    std::string textHex, expected;
    int checked = 0;
    // Each output line is the document's hex bytes, a space and the expected dump.
    while (lines >> textHex >> expected) {
        std::string text;
        for (size_t i = 0; i + 1 < textHex.size(); i += 2)
            text.push_back(static_cast<char>(std::stoi(textHex.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(parse_dump(text), expected) << "text: " << text;
        ++checked;
    }
    // More than 200 checks shows most of the 300 documents got through rather than being skipped.
    EXPECT_GT(checked, 200);
}

}  // namespace
