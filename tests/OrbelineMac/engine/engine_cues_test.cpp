// The engine's cue list and the adaptive sessions' fetch lists, as the engine reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/TSCues.h"
#include "engine/TSEngine.h"

using namespace ob;

namespace {

// Builds a cue with no image; open stays unset unless given, so such a cue is never shortened by a
// later open one.
TSCue cue(int64_t start, int64_t end, std::string text, std::optional<bool> open = std::nullopt) {
    return TSCue{start, end, std::move(text), open, std::nullopt};
}

// Owns the pixel bytes that record points into, so the Bitmap must outlive every use of its
// record; every byte is 0x80 and the picture sits at 10,20 on a 720x576 canvas.
struct Bitmap {
    std::vector<uint8_t> pixels;
    SubtitleImageRecord record{};
    Bitmap(int64_t pts, uint32_t width, uint32_t height, uint64_t length) : pixels(size_t(length), 0x80) {
        record.pts = pts;
        record.x = 10;
        record.y = 20;
        record.width = width;
        record.height = height;
        record.display_width = 720;
        record.display_height = 576;
        // A zero length leaves the record with no pixel pointer at all, which is how the tests
        // build a clearing record.
        record.pixels = pixels.empty() ? nullptr : pixels.data();
        record.pixel_length = length;
    }
};

}  // namespace

// Decoding is all or nothing: one cue without an end, a start given as a string, text that is not
// JSON, or an object instead of an array each give an empty list.
TEST(TSCues, DecodingNeedsEveryCueWhole) {
    const auto cues = decodeCues(R"([{"start":1,"end":2,"text":"a"},{"start":3,"end":4,"text":"b","open":true}])");
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[1].text, "b");
    EXPECT_EQ(cues[1].open, true);
    EXPECT_TRUE(decodeCues(R"([{"start":1,"end":2,"text":"a"},{"start":3,"text":"b"}])").empty());
    EXPECT_TRUE(decodeCues(R"([{"start":"1","end":2,"text":"a"}])").empty());
    EXPECT_TRUE(decodeCues("not json").empty());
    EXPECT_TRUE(decodeCues(R"({"start":1})").empty());
}

// An open cue added later cuts an earlier open cue at its own start (5000 becomes 1000), while a
// cue without the open flag keeps its end.
TEST(TSCues, AnOpenCueShortensTheOpenCueItInterrupts) {
    TSCueList list;
    list.add({cue(500, 5000, "old", true), cue(600, 5000, "closed")});
    list.add({cue(1000, 6000, "new", true)});
    ASSERT_EQ(list.cues().size(), 3u);
    EXPECT_EQ(list.cues()[0].end, 1000);   // the open one ends where the new one starts
    EXPECT_EQ(list.cues()[1].end, 5000);   // a cue that is not open is left alone
    // The empty open cue at 2000 shortens "new" to end at 2000 and is not kept itself, so the
    // count stays 3.
    list.add({cue(2000, 3000, "", true)});  // an empty open cue only closes
    EXPECT_EQ(list.cues().size(), 3u);
    EXPECT_EQ(list.cues()[2].end, 2000);
}

// Caption cues as the core answers them (a 16-second end, an empty text when the screen
// cleared): each one ends the caption before it, so a cleared screen shows nothing from then on.
TEST(TSCues, ACaptionLastsUntilTheNextChangeOfTheScreen) {
    // Caption ends arrive as start plus 1440000 ticks (16 s at 90000 a second); each caption ends
    // the one before it.
    TSCueList list;
    list.add(decodeCaptionCues(R"([{"start":1000,"end":1441000,"text":"ONE"},{"start":2000,"end":1442000,"text":"TWO"}])"));
    // The empty caption at 5000 ends TWO there and is not stored, leaving two cues.
    list.add(decodeCaptionCues(R"([{"start":5000,"end":1445000,"text":""}])"));
    ASSERT_EQ(list.cues().size(), 2u);
    EXPECT_EQ(list.cues()[0].end, 2000);  // replaced on screen by the next caption
    EXPECT_EQ(list.cues()[1].end, 5000);  // ended by the erase
    EXPECT_EQ(list.showing(1500)->text, "ONE");
    EXPECT_EQ(list.nextBoundary(2500), 5000);
    EXPECT_EQ(list.showing(4999)->text, "TWO");
    // Ends are exclusive: a cue ending at 5000 no longer shows at 5000.
    EXPECT_EQ(list.showing(5000), nullptr);
    // Past the last end there is no boundary, so the optional is empty.
    EXPECT_FALSE(list.nextBoundary(5000));

    // A caption never cleared still goes after its 16 seconds; a list that does not read gives nothing.
    list.add(decodeCaptionCues(R"([{"start":9000,"end":1449000,"text":"LAST"}])"));
    EXPECT_EQ(list.showing(1448999)->text, "LAST");
    EXPECT_EQ(list.showing(1449000), nullptr);
    EXPECT_TRUE(decodeCaptionCues(R"([{"start":1,"text":"a"}])").empty());
}

TEST(TSCues, ShowingDropsEndedCuesAndNamesTheNextBoundary) {
    TSCueList list;
    list.add({cue(3000, 4000, "b"), cue(1000, 2000, "a")});
    EXPECT_EQ(list.cues().front().text, "a");  // kept sorted by start
    EXPECT_EQ(list.showing(500), nullptr);
    EXPECT_EQ(list.nextBoundary(500), 1000);
    ASSERT_NE(list.showing(1500), nullptr);
    EXPECT_EQ(list.showing(1500)->text, "a");
    EXPECT_EQ(list.nextBoundary(1500), 2000);
    EXPECT_EQ(list.showing(2500), nullptr);
    EXPECT_EQ(list.cues().size(), 1u);
    EXPECT_EQ(list.nextBoundary(2500), 3000);
    EXPECT_EQ(list.showing(4000), nullptr);
    EXPECT_FALSE(list.nextBoundary(4000));
}

// One batch of 513 keeps only 512; the first, c0, is dropped, so c1 leads.
TEST(TSCues, AtMost512CuesStayTheOldestGoFirst) {
    TSCueList list;
    std::vector<TSCue> many;
    for (int i = 0; i < 513; ++i) many.push_back(cue(i * 10, i * 10 + 5, "c" + std::to_string(i)));
    list.add(std::move(many));
    ASSERT_EQ(list.cues().size(), 512u);
    EXPECT_EQ(list.cues().front().text, "c1");

    // A track of 10 000 cues arriving as the sessions hand them over, 500 at a time: the newest 512 stay.
    TSCueList track;
    // 20 batches of 500 make 10000 cues; the newest 512 are t9488 (10000 - 512) to t9999, and no
    // batch may leave more than 512.
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<TSCue> cues;
        for (int i = batch * 500; i < (batch + 1) * 500; ++i) cues.push_back(cue(i * 10, i * 10 + 5, "t" + std::to_string(i)));
        track.add(std::move(cues));
        ASSERT_LE(track.cues().size(), 512u);
    }
    ASSERT_EQ(track.cues().size(), 512u);
    EXPECT_EQ(track.cues().front().text, "t9488");
    EXPECT_EQ(track.cues().back().text, "t9999");
}

// The sequence counter is shared across calls and grows only for usable pictures.
TEST(TSCues, BitmapsAreNumberedAndImpossibleSizesOnlyClear) {
    int sequence = 0;
    // 4 x 2 pixels at 4 bytes each need exactly 32 bytes.
    Bitmap first(9000, 4, 2, 4 * 2 * 4), second(18000, 4, 2, 4 * 2 * 4);
    const TSCue a = imageCue(first.record, 100, sequence), b = imageCue(second.record, 100, sequence);
    // Text is U+FFFC followed by the running number, so two identical pictures still get different
    // texts.
    EXPECT_EQ(a.text, "\xEF\xBF\xBC" "1");
    EXPECT_EQ(b.text, "\xEF\xBF\xBC" "2");  // equal pictures still differ
    EXPECT_EQ(a.start, 9100);
    // Start is pts plus the offset (9000 + 100); the end lies 5400000 ticks (60 s) later and is
    // cut short by the next open cue.
    EXPECT_EQ(a.end, 9100 + 5400000);
    EXPECT_EQ(a.open, true);
    ASSERT_TRUE(a.image);
    EXPECT_EQ(a.image->rect, QRect(10, 20, 4, 2));
    EXPECT_EQ(a.image->canvas, QSize(720, 576));
    EXPECT_EQ(a.image->image.format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(a.image->image.pixel(0, 0), qRgba(0x80, 0x80, 0x80, 0x80));

    // A zero width, one byte short of 32, no bytes, and a size far beyond its 64 bytes each give a
    // clearing cue with no text and no image.
    for (Bitmap* bad : {new Bitmap(0, 0, 2, 32), new Bitmap(0, 4, 2, 31), new Bitmap(0, 4, 2, 0),
                        new Bitmap(0, 100000, 100000, 64)}) {
        std::unique_ptr<Bitmap> owned(bad);
        const TSCue cleared = imageCue(owned->record, 0, sequence);
        EXPECT_TRUE(cleared.text.empty());
        EXPECT_FALSE(cleared.image);
        EXPECT_EQ(cleared.open, true);
    }
    // Only the two good pictures advanced the counter; the four bad ones left it at 2.
    EXPECT_EQ(sequence, 2);

    // A clearing record ends the bitmap at its start and adds nothing.
    TSCueList list;
    list.add({a});
    // The clearing record at 50000 + 100 ends the bitmap at 50100 and adds no cue.
    list.add({imageCue(Bitmap(50000, 0, 0, 0).record, 100, sequence)});
    ASSERT_EQ(list.cues().size(), 1u);
    EXPECT_EQ(list.cues().front().end, 50100);
}

// Each 1024 x 1024 picture takes 4 MiB, so nine come to 36 MiB, over the 32 MiB cap.
TEST(TSCues, BitmapBytesAreCapped) {
    TSCueList list;
    int sequence = 0;
    const uint32_t side = 1024;  // 4 MiB a picture: nine are over 32 MiB
    std::vector<uint8_t> pixels(size_t(side) * side * 4);
    SubtitleImageRecord record{};
    record.width = record.height = side;
    record.pixels = pixels.data();
    record.pixel_length = pixels.size();
    for (int i = 0; i < 9; ++i) {
        record.pts = i * 1000;
        list.add({imageCue(record, 0, sequence)});
    }
    // The oldest picture, number 1, is dropped to get under the cap, so number 2 leads the eight
    // that remain.
    EXPECT_EQ(list.cues().size(), 8u);
    EXPECT_EQ(list.cues().front().text, "\xEF\xBF\xBC" "2");
}

// requests and wake are required; ended must be a boolean, and system, when absent, gives nothing.
TEST(HLSPoll, RequiredKeysAndTypesOrNothing) {
    const auto poll = TSEngine::decodePoll(
        R"({"requests":[{"id":7,"playlist":false,"url":"http://h/s.ts","offset":1000,"length":500,"discontinuity":true}],)"
        R"("wake":250,"duration_ms":10000,"start_ms":0,"ended":true,"lanes":false})");
    ASSERT_TRUE(poll);
    ASSERT_EQ(poll->requests.size(), 1u);
    EXPECT_EQ(poll->requests[0].id, 7u);
    EXPECT_EQ(poll->requests[0].offset, 1000);
    EXPECT_EQ(poll->requests[0].length, 500);
    EXPECT_EQ(poll->wake, 250);
    EXPECT_EQ(poll->durationMs, 10000);
    EXPECT_TRUE(poll->ended);
    EXPECT_FALSE(poll->system);

    // A wake of -1 is accepted, and system text is carried as it stands.
    const auto handOver = TSEngine::decodePoll(R"({"requests":[],"wake":-1,"system":"需要 fMP4","lanes":true})");
    ASSERT_TRUE(handOver);
    EXPECT_EQ(handOver->system, "需要 fMP4");
    EXPECT_TRUE(handOver->lanes);

    // Each of these misses a required key, has a wrong type or a negative id, or is not a poll
    // object at all, and gives no poll.
    for (const char* bad : {R"({"wake":1})", R"({"requests":[]})", R"({"requests":[],"wake":"1"})",
                            R"({"requests":[{"id":-1,"playlist":true,"url":"u","offset":0,"length":0}],"wake":1})",
                            R"({"requests":[{"id":1,"playlist":true,"url":"u","offset":0}],"wake":1})",
                            R"({"requests":[],"wake":1,"ended":"yes"})", R"({"error":"空句柄"})", "", "[]"})
        EXPECT_FALSE(TSEngine::decodePoll(bad)) << bad;
    EXPECT_FALSE(TSEngine::decodePoll(nullptr));
}

// Only absolute http and https addresses pass.
TEST(HLSPoll, OnlyHttpAddressesAreFetched) {
    for (const char* good : {"http://127.0.0.1:8080/a/seg1.ts", "https://cdn.example/x.m4s?t=1"})
        EXPECT_TRUE(TSEngine::isFetchable(good)) << good;
    // Other schemes, a space or control byte inside the address, a relative path and an empty
    // string are all refused.
    for (const char* bad : {"file:///etc/passwd", "smb://host/share/a.ts", "data:video/mp2t;base64,R0FBQQ==",
                            "rtsp://host/a", "ftp://host/a.ts", "http://host/a b.ts", "http://host/a\x01.ts",
                            "seg1.ts", ""})
        EXPECT_FALSE(TSEngine::isFetchable(bad)) << bad;
}
