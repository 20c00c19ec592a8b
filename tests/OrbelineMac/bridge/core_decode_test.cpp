// The answer protocol: error answer first, record second, strict types, one release per answer
// (a missing or second release shows up under AddressSanitizer's leak and double-free checks).
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "bridge/Core.h"
#include "bridge/NowAnswer.h"
#include "bridge/StrictJson.h"

namespace ob::Core {
namespace {

using test::answer;

// A null answer is a core error with a fixed message, not a decoding error, and there is nothing
// to release.
TEST(CoreDecode, NullAnswerIsCoreErrorWithoutRelease) {
    const auto result = decodeURL(nullptr);
    ASSERT_TRUE(result.coreError());
    EXPECT_EQ(result.coreError()->message, "内核返回空");
}

TEST(CoreDecode, ErrorAnswerWinsOverEveryRecord) {
    // A text error member decides the result whatever else the record holds, even a valid "url" or
    // "programmes".
    EXPECT_EQ(decodeURL(answer(R"({"error":"x"})")).coreError()->message, "x");
    EXPECT_EQ(decodeURL(answer(R"({"error":"x","url":"y"})")).coreError()->message, "x");
    EXPECT_EQ(decodeRange(answer(R"({"error":"x","programmes":[]})")).coreError()->message, "x");
    EXPECT_EQ(decodeNowList(answer(R"({"error":"x"})")).coreError()->message, "x");
}

TEST(CoreDecode, ErrorMemberOfAnotherTypeIsIgnored) {
    // Only a text under "error" counts; null, a number or an array there is ignored and the record
    // is read as usual, giving "y".
    for (const char* text : {R"({"error":null,"url":"y"})", R"({"error":5,"url":"y"})", R"({"error":[],"url":"y"})"}) {
        const auto result = decodeURL(answer(text));
        ASSERT_TRUE(result.ok()) << text;
        EXPECT_EQ(result.value(), "y");
    }
}

TEST(CoreDecode, ShapeMismatchIsDecodingErrorNotCoreError) {
    // Non-JSON, an array at the top, wrong member types and an empty object all give a decoding
    // error and never a core error, so callers can tell a core's refusal from a malformed answer.
    for (const char* text : {"[1,2]", "not json", "", R"({"url":5})", R"({"start":"1","stop":2,"title":"t"})", "{}"}) {
        const auto result = decodeProgramme(answer(text));
        EXPECT_FALSE(result.ok()) << text;
        EXPECT_FALSE(result.coreError()) << text;
        EXPECT_TRUE(result.decodingError()) << text;
    }
}

TEST(CoreDecode, NowListReadsNullElementsAsEmpty) {
    // A null element stays as an empty slot, so the list keeps one entry per position; an object
    // with only a title has no start or next start.
    const auto result = decodeNowList(answer(R"([null,{"title":"A"}])"));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->size(), 2u);
    EXPECT_FALSE((*result)[0]);
    ASSERT_TRUE((*result)[1]);
    EXPECT_EQ((*result)[1]->title, "A");
    EXPECT_FALSE((*result)[1]->start);
    EXPECT_FALSE((*result)[1]->nextStart);
}

TEST(CoreDecode, AbsentOrNullOptionalMembersAreEmpty) {
    // A null member and an absent one read alike, as empty optionals.
    const auto list = decodePlaylist(answer(R"({"groups":null})"));
    ASSERT_TRUE(list.ok());
    EXPECT_FALSE(list->groups);
    EXPECT_FALSE(list->channels);
    EXPECT_FALSE(list->epg);

    const auto stats = decodeStats(answer(R"({"channels":1,"programmes":2,"matched":3,"ms":4,"truncated":null})"));
    ASSERT_TRUE(stats.ok());
    EXPECT_FALSE(stats->truncated);
    EXPECT_FALSE(stats->parts);
}

TEST(CoreDecode, WrongTypeAnywhereFailsTheWholeRead) {
    // A channel without "url", a header that is not a text, a nested DRM object of another shape.
    for (const char* text : {R"({"channels":[{"name":"a","url":"u"},{"name":"b"}]})",
                             R"({"channels":[{"name":"a","url":"u","headers":[["A",1]]}]})",
                             R"({"channels":[{"name":"a","url":"u","drm":{"keys":7}}]})",
                             R"({"groups":["a",null]})", R"({"epg":"x"})"}) {
        // One bad element anywhere, such as the second channel without "url" or a number in a
        // header pair, fails the whole playlist rather than being dropped.
        const auto result = decodePlaylist(answer(text));
        EXPECT_TRUE(result.decodingError()) << text;
    }
}

TEST(CoreDecode, UnknownMembersAreSkippedWhateverTheirValue) {
    // Members the catchup record does not know are skipped however deeply nested; the absent
    // startMs is empty.
    const auto result = decodeCatchup(answer(R"({"url":"u","index":3,"extra":{"deep":[1,{"x":null}]},"note":"n"})"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->url, "u");
    EXPECT_EQ(result->note, "n");
    EXPECT_FALSE(result->startMs);
}

TEST(CoreDecode, IntegersMustBeWholeAndInRange) {
    struct Case {
        const char* text;
        bool ok;
        int64_t from;
    };
    // A number counts as an integer when its value is whole and fits in 64 bits: 1e2 reads 100 and
    // 2.0 reads 2, while 1.5, 9223372036854775808 (one past INT64_MAX) and 1e300 fail, as do a
    // boolean and a text.
    const Case cases[] = {
        {R"({"from":100,"to":200})", true, 100},
        {R"({"from":-5,"to":200})", true, -5},
        {R"({"from":1e2,"to":200})", true, 100},
        {R"({"from":2.0,"to":200})", true, 2},
        {R"({"from":1.5,"to":200})", false, 0},
        {R"({"from":9223372036854775807,"to":0})", true, INT64_MAX},
        {R"({"from":9223372036854775808,"to":0})", false, 0},
        {R"({"from":1e300,"to":0})", false, 0},
        {R"({"from":true,"to":0})", false, 0},
        {R"({"from":"1","to":0})", false, 0},
    };
    for (const Case& c : cases) {
        const auto result = decodeWindow(answer(c.text));
        EXPECT_EQ(result.ok(), c.ok) << c.text;
        // "from" is compared only when both sides say ok, so a disagreement is reported once, by
        // the check above.
        if (c.ok && result.ok()) {
            EXPECT_EQ(result->from, c.from) << c.text;
        }
    }
}

TEST(CoreDecode, EveryNamedDecoderReadsItsRecord) {
    // Each named decoder gets a small record and one of its members is checked.
    EXPECT_EQ(decodeXtreamAddress(answer(R"({"address":"http://h/get.php"})")).value(), "http://h/get.php");
    EXPECT_EQ(decodeM3u(answer(R"({"m3u":"#EXTM3U\n"})")).value(), "#EXTM3U\n");
    EXPECT_EQ(decodeXtreamAccount(answer(R"({"server":"s","user":"u","pass":"p","ok":true})")).value(),
              (XtreamAccount{"s", "u", "p"}));
    EXPECT_EQ(decodeXtreamURLs(answer(R"({"account":"a","categories":"c","streams":"s"})")).value(),
              (XtreamURLs{"a", "c", "s"}));
    EXPECT_EQ(decodeXtreamInfo(answer(R"({"channels":3,"exp":1700000000,"max":2})"))->exp, 1700000000);
    EXPECT_EQ(decodeSmbFetch(answer(R"({"size":10,"stamp":"s"})"))->stamp, "s");
    EXPECT_EQ(decodeDesc(answer("{}"))->desc, std::nullopt);
    EXPECT_TRUE(decodePaste(answer(R"({"list":true,"bad":0,"channels":[{"name":"n","group":"","url":"u","extra":""}]})"))
                    ->list);
    EXPECT_EQ(decodeManual(answer(R"({"name":"n","group":"g","url":"u","m3u":"m"})"))->m3u, "m");
    // A fetch answer without size and stamp does not fit its record and gives a decoding error.
    EXPECT_TRUE(decodeSmbFetch(answer(R"({"same":true})")).decodingError());
}

// The list answer is read in one pass without a JSON tree; every answer must come out as the
// tree-based reading of the same record gives it: same value, same error, same misfit.
TEST(CoreDecode, ListAnswerReadsAsTheTreeReaderDoes) {
    // 100000 nested arrays under an unknown member test that skipping deep nesting gives the same
    // outcome in both readers.
    const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"channels\":[]}";
    const std::string texts[] = {
        // Records that fit.
        R"({"epg":["http://e/x.xml"],"groups":["G","H"],"channels":[{"name":"A","url":"http://a/1","group":"G"}]})",
        R"({"rules":true,"channels":[{"name":"A","url":"u","logo":null,"ua":"U","referer":"R","rule":"r",)"
        R"("headers":[["X-A","1"],["bad"]],"drm":{"keys":"k:v","type":1}}]})",
        R"({"channels":[{"name":"","url":"","drm":null,"headers":null,"drm":{}}],"groups":[],"epg":null})",
        "\xEF\xBB\xBF {\"groups\":[\"a\"]}\r\n\t ",
        R"({"groups":["\u00e9\ud83d\ude00\u0000\"\\\/\b\f\n\r\t"]})",
        "{\"groups\":[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F\"]}",
        R"({"x":[1,-0,0.5e-400,1E+2,-12.5e3,18446744073709551616,1.7976931348623157e308],"groups":[]})",
        deep,
        // Repeated members: the last one counts.
        R"({"groups":5,"groups":["a"]})",
        R"({"groups":["a"],"groups":null})",
        R"({"channels":[{"name":1,"url":"u","name":"n"}]})",
        R"({"channels":[{"name":"n","url":"u","drm":{"keys":"a","keys":null}}]})",
        // Error answers, and error members that are none.
        R"({"error":"列表为空"})",
        R"({"channels":5,"error":"later"})",
        R"({"error":"first","error":7,"groups":[]})",
        R"({"error":1,"error":"second"})",
        R"({"error":null})",
        R"({"error":"x","y":1e999})",
        R"({"error":"x",})",
        // Misfits.
        R"([{"error":"x"}])", "null", "\"text\"", "{}x",
        R"({"channels":[{"name":"a"}]})",
        R"({"channels":[{"name":null,"url":"u"}]})",
        R"({"channels":[null]})",
        R"({"channels":{"name":"a","url":"u"}})",
        R"({"channels":[{"name":"a","url":"u","headers":[["A",null]]}]})",
        R"({"channels":[{"name":"a","url":"u","headers":["A"]}]})",
        R"({"channels":[{"name":"a","url":"u","drm":"k"}]})",
        R"({"channels":[{"name":"a","url":"u"},{"name":"b","url":2}],"groups":["g"]})",
        R"({"epg":[1]})",
        // Not JSON: grammar, numbers, escapes, UTF-8.
        "", " ", "{", R"({"groups":[]})" "\x01", R"({"groups":[],})", R"({"groups":[,]})", R"({groups:[]})",
        R"({"x":01})", R"({"x":1.})", R"({"x":.5})", R"({"x":-})", R"({"x":1e})", R"({"x":+1})", R"({"x":0x10})",
        R"({"x":1e309})", R"({"x":-1e400})", "{\"x\":1" + std::string(309, '0') + "}",
        R"({"x":1.7976931348623159e308})", R"({"x":tru})", R"({"x":nul})", R"({"x":NaN})",
        R"({"groups":["\x"]})", R"({"groups":["\u12"]})", R"({"groups":["\ud800"]})", R"({"groups":["\udc00"]})",
        R"({"groups":["\ud800\u0041"]})", R"({"groups":["\ud800x"]})",
        "{\"groups\":[\"a\tb\"]}", "{\"groups\":[\"\xC0\xAF\"]}", "{\"groups\":[\"\xED\xA0\x80\"]}",
        "{\"groups\":[\"\xF4\x90\x80\x80\"]}", "{\"groups\":[\"\xE4\xB8\"]}", "{\"groups\":[\"\x80\"]}",
        "\xEF\xBB{}", "{\"groups\":[\"a\"]", "{\"x\":[[[]]}",
    };
    for (const std::string& text : texts) {
        const auto read = decodePlaylist(answer(text));
        // The reference is decodeValue<Raw>, the tree-based decode of the same record.
        const auto tree = decodeValue<Raw>(answer(text));
        ASSERT_EQ(read.ok(), tree.ok()) << text;
        if (read.ok()) {
            EXPECT_EQ(read.value(), tree.value()) << text;
        } else {
            // Failures must be equal too, not only both present, so the error kind and content
            // agree.
            EXPECT_EQ(read.failure(), tree.failure()) << text;
        }
    }
}

// The now/next answer of a whole scope is read in one pass too; an array answer must come out as
// the tree reading gives it, and anything the one-pass reading does not take falls to the tree.
TEST(CoreDecode, NowAnswerReadsAsTheTreeReaderDoes) {
    // Besides simple lists, these cover both 64-bit edges and numbers below them: -9.3e18 lies
    // under INT64_MIN, about -9.22e18. They also cover repeated members and elements of the wrong
    // type, and error objects and other non-array shapes that the one-pass reading leaves to the
    // tree.
    const std::string texts[] = {
        // Lists that fit.
        "[]", " [ null , null ] ", "\xEF\xBB\xBF[null]",
        R"([null,{"title":"A","start":100,"stop":200,"next":"B","next_start":200}])",
        R"([{"next":"只有下一个","next_start":1700000000},{}])",
        R"([{"title":"\u00e9\ud83d\ude00\"","start":null,"stop":-5,"extra":{"deep":[1,{"x":null}]}}])",
        // Whole numbers written otherwise, and the edges of the 64-bit range.
        R"([{"start":1e2,"stop":2.0,"next_start":-0}])",
        R"([{"start":9223372036854775807,"stop":-9223372036854775808}])",
        R"([{"start":-9223372036854775809}])", R"([{"start":-9.3e18}])",
        // Repeated members: the last one counts.
        R"([{"title":1,"title":"A","start":"x","start":5}])", R"([{"title":"A","title":null}])",
        // Misfits.
        R"([{"start":1.5}])", R"([{"start":9223372036854775808}])", R"([{"start":18446744073709551616}])",
        R"([{"start":1e300}])", R"([{"start":true}])", R"([{"start":"1"}])", R"([{"title":2}])",
        R"([{"next":["a"]}])", R"([1])", R"(["x"])", R"([[]])", R"([{"title":"A"},7])",
        // Error answers and other shapes.
        R"({"error":"没有节目单"})", R"({"error":1})", "{}", "null", "\"text\"",
        // Not JSON.
        "", "[", "[null,]", "[null", "[null]x", R"([{"start":01}])", R"([{"start":1e999}])", R"([{"title":"\x"}])",
        "[{\"title\":\"\xC0\xAF\"}]", "[{\"title\":\"a\tb\"}]",
    };
    for (const std::string& text : texts) {
        const auto read = decodeNowList(answer(text));
        std::vector<std::optional<RawNow>> tree;
        // strict::parse gives no value for text that is not JSON, so treeOk is false there and the
        // one-pass reading must fail as well.
        const std::optional<strict::Json> value = strict::parse(text);
        const bool treeOk = value && strict::readAs(*value, tree);
        ASSERT_EQ(read.ok(), treeOk) << text;
        if (treeOk) {
            EXPECT_EQ(read.value(), tree) << text;
            // An array that fits is the one-pass reading's own answer.
            EXPECT_EQ(readNowAnswer(text), std::optional(tree)) << text;
        }
    }
    // Beyond agreement, the failure kinds are pinned: an error object is a core error, a
    // fractional start a decoding error.
    EXPECT_TRUE(decodeNowList(answer(R"({"error":"没有节目单"})")).coreError());
    EXPECT_TRUE(decodeNowList(answer(R"([{"start":1.5}])")).decodingError());
}

}  // namespace
}  // namespace ob::Core
