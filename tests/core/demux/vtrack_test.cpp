// The video track menu: order, duplicates, labels and the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux/vtrack.h"

namespace {

using vtrack::VideoRendition;

// Upper-case HEV1 still maps to H.265, a list naming both avc1 and hvc1 gets H.265, and other
// codecs or an empty string get no label.
TEST(VideoTracks, CodecLabels) {
    EXPECT_EQ(vtrack::codec_label("HEV1.1.6.L93.B0"), "H.265");
    EXPECT_EQ(vtrack::codec_label("dvhe.05.06"), "H.265");
    EXPECT_EQ(vtrack::codec_label("avc3.64001f,mp4a.40.2"), "H.264");
    EXPECT_EQ(vtrack::codec_label("avc1.640028,hvc1.1.6.L93"), "H.265");
    EXPECT_EQ(vtrack::codec_label("vp09.00.10.08"), "");
    EXPECT_EQ(vtrack::codec_label(""), "");
}

TEST(VideoTracks, OrderDropsWhatTheMenuCannotTellApart) {
    const std::vector<VideoRendition> r{
        {3000000, 1280, 720, "avc1.4d401f"},
        {5000000, 1920, 1080, "avc1.640028"},
        {3000000, 1280, 720, "avc3.4d401f"},  // same label as the first
        {1500000, 1280, 720, "avc1.4d401f"},
    };
    // Order is by bandwidth, highest first: 5 Mbps, then 3 Mbps, then 1.5 Mbps; entry 2 goes
    // because it matches entry 0 in bandwidth, size and its H.264 label.
    EXPECT_EQ(vtrack::order_video_tracks(r), (std::vector<size_t>{1, 0, 3}));
    // Different codec labels both stay; equal keys with other widths keep the first.
    const std::vector<VideoRendition> codecs{{3000000, 1280, 720, "hvc1.1"}, {3000000, 1280, 720, "avc1.4d"}};
    EXPECT_EQ(vtrack::order_video_tracks(codecs), (std::vector<size_t>{0, 1}));
    const std::vector<VideoRendition> widths{{3000000, 1280, 720, "avc1"}, {3000000, 960, 720, "avc1"}};
    EXPECT_EQ(vtrack::order_video_tracks(widths), (std::vector<size_t>{0}));
    EXPECT_TRUE(vtrack::order_video_tracks({}).empty());
}

TEST(VideoTracks, Labels) {
    // Both tracks are H.264, so no codec suffix appears; a track with only a height is named by
    // that height plus p.
    EXPECT_EQ(vtrack::label_video_tracks({{2500000, 1280, 720, "avc1.4d"}, {0, 0, 1080, "avc1"}}),
              (std::vector<std::string>{"1280×720，2.50 Mbps", "1080p"}));
    // Here the labels differ, so each track gets its codec after a dot, and the track with nothing
    // known falls back to a numbered name counting from 1.
    EXPECT_EQ(vtrack::label_video_tracks({{2500000, 1280, 720, "avc1.4d"}, {5000000, 1920, 1080, "hvc1"}, {0, 0, 0, ""}}),
              (std::vector<std::string>{"1280×720，2.50 Mbps · H.264", "1920×1080，5.00 Mbps · H.265", "视频 3"}));
    // A width alone gives no size; 999999 bit/s rounds to 1.00 Mbps and 1234 bit/s to 0.00 Mbps.
    EXPECT_EQ(vtrack::label_video_tracks({{0, 1920, 0, ""}, {999999, 0, 0, ""}, {1234, 0, 0, ""}}),
              (std::vector<std::string>{"视频 1", "1.00 Mbps", "0.00 Mbps"}));
}

TEST(VideoTracks, Answer) {
    EXPECT_EQ(vtrack::tracks_json({}, std::nullopt), "{\"tracks\":[]}");
    // A single track yields an empty list and no selected field.
    EXPECT_EQ(vtrack::tracks_json({{"K0", "L0"}}, 0), "{\"tracks\":[]}");
    // Quotes inside keys are backslash-escaped and non-ASCII labels pass through as they are.
    EXPECT_EQ(vtrack::tracks_json({{"K0", "L0"}, {"K\"1", "视频 2"}}, 1),
              "{\"tracks\":[{\"key\":\"K0\",\"label\":\"L0\"},{\"key\":\"K\\\"1\",\"label\":\"视频 2\"}],\"selected\":1}");
    // With no selection the field is written as -1 rather than left out.
    EXPECT_EQ(vtrack::tracks_json({{"a", "b"}, {"c", "d"}}, std::nullopt),
              "{\"tracks\":[{\"key\":\"a\",\"label\":\"b\"},{\"key\":\"c\",\"label\":\"d\"}],\"selected\":-1}");
}

}  // namespace
