// The answer protocol: error answer first, record second, strict types, one release per answer
// (a missing or second release shows up under AddressSanitizer's leak and double-free checks).
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "bridge/Core.h"

namespace ob::Core {
namespace {

using test::answer;

TEST(CoreDecode, NullAnswerIsCoreErrorWithoutRelease) {
    const auto result = decodeURL(nullptr);
    ASSERT_TRUE(result.coreError());
    EXPECT_EQ(result.coreError()->message, "内核返回空");
}

TEST(CoreDecode, ErrorAnswerWinsOverEveryRecord) {
    EXPECT_EQ(decodeURL(answer(R"({"error":"x"})")).coreError()->message, "x");
    EXPECT_EQ(decodeURL(answer(R"({"error":"x","url":"y"})")).coreError()->message, "x");
    EXPECT_EQ(decodeRange(answer(R"({"error":"x","programmes":[]})")).coreError()->message, "x");
    EXPECT_EQ(decodeNowList(answer(R"({"error":"x"})")).coreError()->message, "x");
}

TEST(CoreDecode, ErrorMemberOfAnotherTypeIsIgnored) {
    for (const char* text : {R"({"error":null,"url":"y"})", R"({"error":5,"url":"y"})", R"({"error":[],"url":"y"})"}) {
        const auto result = decodeURL(answer(text));
        ASSERT_TRUE(result.ok()) << text;
        EXPECT_EQ(result.value(), "y");
    }
}

TEST(CoreDecode, ShapeMismatchIsDecodingErrorNotCoreError) {
    for (const char* text : {"[1,2]", "not json", "", R"({"url":5})", R"({"start":"1","stop":2,"title":"t"})", "{}"}) {
        const auto result = decodeProgramme(answer(text));
        EXPECT_FALSE(result.ok()) << text;
        EXPECT_FALSE(result.coreError()) << text;
        EXPECT_TRUE(result.decodingError()) << text;
    }
}

TEST(CoreDecode, NowListReadsNullElementsAsEmpty) {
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
        const auto result = decodePlaylist(answer(text));
        EXPECT_TRUE(result.decodingError()) << text;
    }
}

TEST(CoreDecode, UnknownMembersAreSkippedWhateverTheirValue) {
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
        if (c.ok && result.ok()) EXPECT_EQ(result->from, c.from) << c.text;
    }
}

TEST(CoreDecode, EveryNamedDecoderReadsItsRecord) {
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
    EXPECT_TRUE(decodeSmbFetch(answer(R"({"same":true})")).decodingError());
}

}  // namespace
}  // namespace ob::Core
