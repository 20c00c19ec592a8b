// Subtitle output of the adaptive sessions: collapsed lines, repeat suppression, the cue and
// picture bounds, the picture key and the cue answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux/subs.h"

namespace {

// Reads lines until next_collapsed_line returns no value.
std::vector<std::string> collapsed_lines(std::string_view text) {
    subs::LineReader reader{text};
    std::vector<std::string> lines;
    while (std::optional<std::string> line = subs::next_collapsed_line(reader)) lines.push_back(*line);
    return lines;
}

// Fills the picture with 4 bytes per pixel in a 1-pixel-wide column. For example, 8 bytes give a
// 1×2 image.
pgs::SubtitleImage picture(size_t bytes, int64_t pts) {
    pgs::SubtitleImage image;
    image.pixels.assign(bytes, 0xFF);
    image.pts = pts;
    image.width = 1;
    image.height = uint32_t(bytes / 4);
    return image;
}

// Runs of blanks, tabs and the escaped multi-byte spaces collapse to a single space and are
// trimmed at both ends. Blank lines, and lines holding only such spaces, are dropped, as is a CR
// before the LF.
TEST(Subs, CollapsedLines) {
    EXPECT_EQ(collapsed_lines("  a  b\t c \n\n \xE3\x80\x80 \nd\xC2\xA0\xC2\xA0" "e\r\n"),
              (std::vector<std::string>{"a b c", "d e"}));
    EXPECT_TRUE(collapsed_lines("").empty());
    EXPECT_TRUE(collapsed_lines(" \n\t\n").empty());
}

TEST(Subs, RepeatsAreDeliveredOnce) {
    subs::SubtitleOutput out;
    EXPECT_TRUE(subs::add_text_cue(out, "hi", 100, 200));
    EXPECT_FALSE(subs::add_text_cue(out, "hi", 100, 300));
    EXPECT_TRUE(subs::add_text_cue(out, "hi", 101, 300));
    EXPECT_EQ(out.cues.size(), 2u);
    // 64 other cues push the first out of the ring: it is delivered again.
    for (int i = 0; i < 64; ++i) subs::add_text_cue(out, "c" + std::to_string(i), i, i + 1);
    EXPECT_TRUE(subs::add_text_cue(out, "hi", 100, 200));
    // A larger ring (the HLS sessions') still knows it.
    subs::SubtitleOutput wide(128);
    subs::add_text_cue(wide, "hi", 100, 200);
    for (int i = 0; i < 64; ++i) subs::add_text_cue(wide, "c" + std::to_string(i), i, i + 1);
    EXPECT_FALSE(subs::add_text_cue(wide, "hi", 100, 200));
}

// When the cue cap of 500 is passed, the oldest cues are dropped: 520 added leaves cue 20 at the
// front. take_cues hands over every cue and empties the queue.
TEST(Subs, UntakenCuesKeepTheNewest500) {
    subs::SubtitleOutput out;
    for (int i = 0; i < 520; ++i) subs::add_text_cue(out, "cue " + std::to_string(i), i, i + 1);
    ASSERT_EQ(out.cues.size(), subs::kMaxWaitingCues);
    EXPECT_EQ(out.cues.front().text, "cue 20");
    const std::vector<subs::SessionTextCue> taken = subs::take_cues(out);
    EXPECT_EQ(taken.size(), 500u);
    EXPECT_TRUE(out.cues.empty());
}

// add_picture appends the picture plus an all-zero clearing image at the given end time. 15
// waiting pictures plus these 2 would make 17, one over the 16 cap, so the oldest (pts 0) goes.
TEST(Subs, PictureQueueRoom) {
    subs::SubtitleOutput out;
    for (int i = 0; i < 15; ++i) out.images.push_back(picture(4, i));
    subs::add_picture(out, picture(8, 100), 200);
    ASSERT_EQ(out.images.size(), 16u);
    EXPECT_EQ(out.images.front().pts, 1);
    EXPECT_EQ(out.images[14].pts, 100);
    const pgs::SubtitleImage& clearing = out.images.back();
    EXPECT_EQ(clearing.pts, 200);
    EXPECT_TRUE(clearing.pixels.empty());
    EXPECT_EQ(clearing.x + clearing.y + clearing.width + clearing.height + clearing.displayWidth + clearing.displayHeight,
              0u);
    // Pixel bytes: a picture that would pass 32 MiB with those waiting pushes them out.
    subs::SubtitleOutput big;
    subs::add_picture(big, picture(subs::kMaxImageBytes / 2, 1), 2);
    subs::add_picture(big, picture(subs::kMaxImageBytes / 2, 3), 4);
    // Each half-cap picture came with its clearing image, so four entries wait. The next picture
    // would pass the byte cap, and only the first picture is dropped, which leaves its clearing
    // image (pts 2) at the front.
    EXPECT_EQ(big.images.size(), 4u);
    subs::add_picture(big, picture(4, 5), 6);
    ASSERT_EQ(big.images.size(), 5u);  // only the first picture had to go
    EXPECT_EQ(big.images.front().pts, 2);
    subs::clear(big);
    EXPECT_TRUE(big.images.empty());
}

// The key depends on content, not only on length, and it always starts with the fixed escaped
// prefix.
TEST(Subs, PictureKeyTellsEqualLengthsApart) {
    const std::vector<uint8_t> a{1, 2, 3, 4}, b{1, 2, 3, 5};
    EXPECT_NE(subs::image_key(a), subs::image_key(b));
    EXPECT_EQ(subs::image_key(a), subs::image_key(std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(subs::image_key(a).rfind("\xEF\xBF\xBC", 0), 0u);
}

// cues_json escapes quotes and newlines and keeps negative starts. near_reference shifts a value
// by whole multiples of 2^33 to the copy nearest the reference. For example, 50 against 2^33+100
// gives 2^33+50, 2^33−10 against 5 gives −10, and a value already near the reference is kept.
TEST(Subs, CueAnswerAndWraps) {
    const std::vector<subs::SessionTextCue> cues{{"a \"b\"\n", 1, 2}, {"c", -5, 7}};
    EXPECT_EQ(subs::cues_json(cues), "[{\"start\":1,\"end\":2,\"text\":\"a \\\"b\\\"\\n\"},{\"start\":-5,\"end\":7,\"text\":\"c\"}]");
    EXPECT_EQ(subs::cues_json({}), "[]");
    EXPECT_EQ(subs::near_reference(50, (int64_t{1} << 33) + 100), (int64_t{1} << 33) + 50);
    EXPECT_EQ(subs::near_reference((int64_t{1} << 33) - 10, 5), -10);
    EXPECT_EQ(subs::near_reference(7, 9), 7);
}

}  // namespace
