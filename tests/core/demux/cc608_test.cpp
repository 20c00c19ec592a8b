// The CEA-608 caption decoder: caption data found in SEI units, pairs put in presentation
// order, pop-on, roll-up and paint-on captions, characters and the cue queue.
//
// An SEI unit here is the NAL header, then one message of payload type 4 (registered user
// data): country 0xB5, provider 0x00 0x31, "GA94", type 0x03, flags 0x40 | cc_count, em_data
// 0xFF, cc_count triplets (0xFC for field 1, 0xFD for field 2, then the two bytes), marker 0xFF;
// then the stop bit 0x80. Bytes carry odd parity in bit 7.
#include <gtest/gtest.h>

#include "demux/cc608.h"
#include "demux/video.h"
#include "subtitle_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pair = std::pair<uint8_t, uint8_t>;

using testsupport::caption_code;
using testsupport::caption_sei;
Pair code(uint8_t b1, uint8_t b2) { return caption_code(b1, b2); }
std::vector<Pair> text(std::string_view s) { return testsupport::caption_text(s); }

const Pair kResumeLoading = code(0x14, 0x20);
const Pair kEndOfCaption = code(0x14, 0x2F);
const Pair kEraseDisplayed = code(0x14, 0x2C);
const Pair kCarriageReturn = code(0x14, 0x2D);
const Pair kRollUp2 = code(0x14, 0x25);
const Pair kDirect = code(0x14, 0x29);
const Pair kRow15 = code(0x14, 0x60);

struct Captions {
    video::AccessUnitBuilder builder;
    Captions() { builder.captionDecoder = cc608::new_decoder(); }
    cc608::Cea608Decoder& decoder() { return *builder.captionDecoder; }

    // Each pair in its own SEI at pts start, start + step, ...; with decode times equal to the
    // pts, every pair is released at once.
    void feed(const std::vector<Pair>& pairs, int64_t start, int64_t step = 3003) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            const int64_t pts = start + int64_t(i) * step;
            const Bytes unit = caption_sei({pairs[i]});
            cc608::feed_sei(builder, cc608::Bytes(unit.data(), unit.size()), 1, pts, uint64_t(pts));
        }
    }
    std::vector<std::pair<int64_t, std::string>> cues() {
        std::vector<std::pair<int64_t, std::string>> out;
        for (const cc608::CaptionCue& c : decoder().cues) out.push_back({c.pts, c.text});
        decoder().cues.clear();
        return out;
    }
};

std::vector<Pair> twice(std::vector<Pair> pairs) {
    std::vector<Pair> out;
    for (Pair p : pairs) {
        out.push_back(p);
        if ((p.first & 0x70) == 0x10) out.push_back(p);
    }
    return out;
}

std::vector<Pair> operator+(std::vector<Pair> a, const std::vector<Pair>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Cc608PopOn, ACaptionShowsAtItsEndOfCaptionAndDoubledCodesActOnce) {
    Captions c;
    const auto pairs = twice({kResumeLoading, kRow15}) + text("HELLO") + twice({kEndOfCaption});
    c.feed(pairs, 9000, 100);
    const int64_t endPts = 9000 + int64_t(pairs.size() - 2) * 100;
    EXPECT_EQ(c.cues(), (std::vector<std::pair<int64_t, std::string>>{{endPts, "HELLO"}}));
    EXPECT_TRUE(c.builder.captionsFound);
    EXPECT_EQ(c.builder.captionProbeBudget, 0);
}

TEST(Cc608PopOn, ThreeCopiesOfAControlCodeActTwice) {
    Captions c;
    c.feed(twice({kResumeLoading, kRow15}) + text("HI") + std::vector<Pair>{kEndOfCaption, kEndOfCaption, kEndOfCaption},
           0);
    const auto cues = c.cues();
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].second, "HI");
    EXPECT_EQ(cues[1].second, "");
}

TEST(Cc608PopOn, EraseDisplayedBlanksOnceAndABlankScreenStaysQuiet) {
    Captions c;
    c.feed(twice({kResumeLoading, kRow15}) + text("A") + twice({kEndOfCaption, kEraseDisplayed}) + twice({kEraseDisplayed}),
           0);
    const auto cues = c.cues();
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[1].second, "");
}

TEST(Cc608RollUp, EachCarriageReturnShowsTheTextBeforeTheRoll) {
    Captions c;
    c.feed(twice({kRollUp2, kRow15}) + text("HELLO") + twice({kCarriageReturn}) + text("WORLD") +
               twice({kCarriageReturn}) + text("AGAIN"),
           0);
    const auto cues = c.cues();
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].second, "HELLO");
    EXPECT_EQ(cues[1].second, "HELLO\nWORLD");
    // The window of two rows holds the last two lines.
    EXPECT_EQ(cc608::screen_text(c.decoder().displayed), "WORLD\nAGAIN");
}

TEST(Cc608Order, PairsAreDecodedInPresentationOrder) {
    Captions c;
    auto feed_one = [&](Pair p, int64_t pts) {
        const Bytes unit = caption_sei({p});
        cc608::feed_sei(c.builder, cc608::Bytes(unit.data(), unit.size()), 1, pts, ~uint64_t(0));
    };
    feed_one(kDirect, 0);
    feed_one(text("A")[0], 3003);
    feed_one(text("C")[0], 9009);
    feed_one(text("B")[0], 6006);
    EXPECT_EQ(c.decoder().pending.size(), 4u);  // none is 0.3 s behind the newest yet
    feed_one(text("D")[0], 1000000);
    EXPECT_EQ(cc608::screen_text(c.decoder().displayed), "ABC");
    // A jump back of more than 10 s releases everything that waits.
    feed_one(text("E")[0], 0);
    EXPECT_EQ(cc608::screen_text(c.decoder().displayed), "ABCD");
}

TEST(Cc608Pairs, FillerIsSkippedAndWrongParityControlCodesAreDropped) {
    Captions c;
    c.feed(twice({kResumeLoading, kRow15}) + text("X") + twice({kEndOfCaption}), 0);
    ASSERT_EQ(c.cues().size(), 1u);
    c.feed({{0x80, 0x80}, {0x14, 0x2C}}, 90000);
    EXPECT_TRUE(c.cues().empty());
    c.feed({{0x94, 0x2C}}, 180000);
    EXPECT_EQ(c.cues(), (std::vector<std::pair<int64_t, std::string>>{{180000, ""}}));
}

TEST(Cc608Characters, ExtendedCharactersReplaceTheStandardOneBeforeThem) {
    Captions c;
    c.feed(twice({kDirect, kRow15}) + text("E") + std::vector<Pair>{{0x92, 0xA1}} + text("*") +
               std::vector<Pair>{code(0x11, 0x37)},
           0);
    EXPECT_EQ(cc608::screen_text(c.decoder().displayed), "\u00C9\u00E1\u266A");
}

TEST(Cc608Characters, TextPastTheLastColumnOverwritesIt) {
    Captions c;
    c.feed(twice({kDirect, kRow15}) + text("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345XYZ"), 0);
    EXPECT_EQ(cc608::screen_text(c.decoder().displayed), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234Z");
}

TEST(Cc608Sei, FieldTwoDataIsIgnoredAndDoesNotCountAsFound) {
    video::AccessUnitBuilder builder;
    const Bytes unit = caption_sei({kEraseDisplayed}, false, 0xFD);
    cc608::feed_sei(builder, cc608::Bytes(unit.data(), unit.size()), 1, 0, 0);
    EXPECT_FALSE(builder.captionsFound);
    EXPECT_EQ(builder.captionProbeBudget, video::kCaptionProbeUnits - 1);
    // Field-1 data without a decoder is only noted.
    const Bytes h265 = caption_sei({kEraseDisplayed}, true);
    cc608::feed_sei(builder, cc608::Bytes(h265.data(), h265.size()), 2, 0, 0);
    EXPECT_TRUE(builder.captionsFound);
    EXPECT_EQ(builder.captionProbeBudget, 0);
}

TEST(Cc608Cues, ASixtyFifthCuePushesOutTheOldest) {
    Captions c;
    std::vector<Pair> pairs = twice({kDirect, kRow15});
    for (int i = 0; i < 65; ++i) pairs = pairs + text(i % 2 ? "B" : "A") + twice({kRow15});
    c.feed(pairs, 0);
    const auto cues = c.cues();
    ASSERT_EQ(cues.size(), 64u);
    EXPECT_EQ(cues.front().second, "B");
    EXPECT_EQ(cues.back().second, "A");
}

}  // namespace
