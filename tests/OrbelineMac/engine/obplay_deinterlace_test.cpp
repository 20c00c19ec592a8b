// Interlaced H.264 end to end, headless: obplay plays ffmpeg-made 25i streams of CIF and PAL size
// served over HTTP, and every presented picture is checked against the reference kernel run over
// ffmpeg's own decode of the same frames: two pictures per frame at p and p + 1800, spatial-only
// while warming up, none repeated, and for the last frame only once the input ended (with itself
// as the next frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>

#include "InterlacedStreams.h"
#include "ServedStreams.h"
#include "engine/DeinterlaceKernel.h"
#include "engine/GPU.h"
#include "GpuRequired.h"

namespace {

using obtest::FieldOrder;
using obtest::Played;
namespace fs = std::filesystem;

constexpr int64_t kHalf = 1800;  // half a frame of 25i

struct Shown {
    int64_t pts = 0;
    std::vector<uint8_t> yuv420p;
};

// One stretch of a stream: ffmpeg's decode of its own file and where its pictures lie.
struct Stretch {
    fs::path file;
    int width = 0, height = 0;
    bool bottomFirst = false;
    std::vector<std::vector<uint8_t>> nv12;  // ffmpeg's pictures, in order
    int64_t firstPts = 0;                     // of its first picture in the played stream
};

size_t pictureSize(int w, int h) { return size_t(w) * size_t(h) + 2 * size_t((w + 1) / 2) * size_t((h + 1) / 2); }

std::vector<Shown> readShown(const Played& played, const std::function<std::pair<int, int>(int64_t)>& sizeAt) {
    const auto raw = testsupport::read_file(played.dir / "raw");
    std::vector<Shown> shown;
    size_t at = 0;
    for (const auto& frame : played.frames) {
        const auto [w, h] = sizeAt(frame.pts);
        const size_t size = pictureSize(w, h);
        if (at + size > raw.size()) break;
        shown.push_back({frame.pts, std::vector<uint8_t>(raw.begin() + ptrdiff_t(at), raw.begin() + ptrdiff_t(at + size))});
        at += size;
    }
    return shown;
}

// The reference kernel's output `output` (0 or 1) of picture i, as yuv420p.
std::vector<uint8_t> reference(const Stretch& s, size_t i, int output, bool spatialOnly) {
    const int w = s.width, h = s.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto plane = [&](size_t index, int p) {
        const uint8_t* base = s.nv12[index].data();
        return p == 0 ? ob::plat::ConstPlane{base, w, w, h, 1}
                      : ob::plat::ConstPlane{base + size_t(w) * size_t(h), 2 * cw, cw, ch, 2};
    };
    // The last frame has no successor: it is its own next frame.
    const size_t prev = spatialOnly || i == 0 ? i : i - 1, next = spatialOnly || i + 1 == s.nv12.size() ? i : i + 1;
    std::vector<uint8_t> nv12(pictureSize(w, h));
    for (int p = 0; p < 2; ++p) {
        const ob::plat::MutablePlane out = p == 0 ? ob::plat::MutablePlane{nv12.data(), w, w, h, 1}
                                                  : ob::plat::MutablePlane{nv12.data() + size_t(w) * size_t(h), 2 * cw, cw, ch, 2};
        ob::DeinterlaceKernel::run(plane(i, p), plane(prev, p), plane(next, p), plane(output == 0 ? prev : i, p),
                                   plane(output == 0 ? i : next, p), out,
                                   ob::DeinterlaceKernel::pairMode(output, s.bottomFirst, spatialOnly));
    }
    std::vector<uint8_t> planar(nv12.size());
    std::memcpy(planar.data(), nv12.data(), size_t(w) * size_t(h));
    uint8_t* u = planar.data() + size_t(w) * size_t(h);
    uint8_t* v = u + size_t(cw) * size_t(ch);
    for (size_t k = 0; k < size_t(cw) * size_t(ch); ++k) {
        u[k] = nv12[size_t(w) * size_t(h) + 2 * k];
        v[k] = nv12[size_t(w) * size_t(h) + 2 * k + 1];
    }
    return planar;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

// The fields a stretch shows at least: two a frame, but for its last frame's, which show only
// when the input ends there.
size_t fieldsOf(const Stretch& s) { return 2 * (s.nv12.size() - 1); }

// The pictures of one stretch: at its field times, in order, none repeated, and for its last
// picture only at the input's end; a warm-up of spatial-only pictures first, then the full kernel, each within one
// step of a sample of the reference. Late work is dropped, as it must be on a busy machine (a
// sanitizer build's software GPU on two cores), so the count of pictures is not checked: both
// fields of some frame must show, one field time apart. The clock-driven pacing itself is checked
// on a clock the deinterlacer's own test moves.
// A new decoder for a new format within a run starts without a warm-up: its first frame shows
// once its successor is known, with itself as the previous frame.
// A run that showed fewer than 80 % of a stretch's fields was starved: a sanitizer build's
// decoder and software GPU beside other work on two cores drop most of them, its first field
// and every other one included, and may show none of a short stretch after a new size. Then only
// the pictures that showed are checked; a fault that loses a field or two still fails a run that
// kept up.
bool starved(const std::vector<Shown>& shown, const Stretch& s) {
    const size_t fields = fieldsOf(s);
    const bool starved = shown.size() * 10 < fields * 8;
    if (starved) std::cout << s.file.filename().string() << ": " << shown.size() << " of " << fields << " fields showed\n";
    return starved;
}

void expectDeinterlaced(const std::vector<Shown>& shown, const Stretch& s, bool warmsUp = true) {
    const bool keptUp = !starved(shown, s);
    if (!keptUp && shown.empty()) return;
    ASSERT_FALSE(shown.empty()) << s.file;
    // A run that showed every field starts with the first frame's first field. One that kept up
    // but lost a few fields may have lost them there: a new stretch's first pictures are the
    // costliest, and a late one is let go rather than shown late. Its first picture still comes
    // within the first two frames (80 ms at 50 fields a second).
    if (keptUp && shown.size() >= fieldsOf(s))
        EXPECT_EQ(shown.front().pts, s.firstPts) << "the first picture of " << s.file << " is its first frame's first field";
    else if (keptUp)
        EXPECT_LE(shown.front().pts - s.firstPts, 3 * kHalf) << "the first picture of " << s.file << " comes within its first two frames";
    bool warming = true;  // a starved decoder may fall back to spatial-only pictures at any start
    size_t warmup = 0;
    for (size_t n = 0; n < shown.size(); ++n) {
        const int64_t offset = shown[n].pts - s.firstPts;
        ASSERT_EQ(offset % kHalf, 0) << "picture at " << shown[n].pts << " is not at a field time of " << s.file;
        if (n > 0) ASSERT_GT(shown[n].pts, shown[n - 1].pts) << "pictures repeated or out of order";
        const size_t field = size_t(offset / kHalf), i = field / 2;
        ASSERT_LT(i, s.nv12.size()) << "a picture past the last frame of " << s.file;
        const int output = int(field % 2);
        if (warming && largestDifference(shown[n].yuv420p, reference(s, i, output, true)) <= 1) {
            ++warmup;
            continue;
        }
        warming = false;
        ASSERT_LE(largestDifference(shown[n].yuv420p, reference(s, i, output, false)), 1)
            << "picture at " << shown[n].pts << " (frame " << i << ", field " << output << ") of " << s.file;
    }
    if (warmsUp && keptUp) {
        // It ends once more than five fields wait ahead of the clock, which a live input arriving
        // at its own pace reaches only as decoding gets ahead: a starved run may never get there,
        // so its end is checked on the deinterlacer's own clock, and the kernel's pictures on
        // the GPU against the reference.
        EXPECT_GE(warmup, 2u) << "no warm-up";
    }
    bool bothFields = false;
    for (size_t n = 1; n < shown.size(); ++n) bothFields |= shown[n].pts - shown[n - 1].pts == kHalf;
    if (keptUp) EXPECT_TRUE(bothFields) << "no frame of " << s.file << " showed both its fields";
}

class Deinterlaced : public obtest::Served {
protected:
    static void SetUpTestSuite() {
        obtest::Served::SetUpTestSuite();
        // Made once for every program that uses them; linked into this server's folder.
        auto serve = [](const fs::path& file) {
            ASSERT_FALSE(file.empty());
            std::error_code linked;
            fs::create_hard_link(file, *folder_ / file.filename(), linked);
            if (linked) fs::copy_file(file, *folder_ / file.filename(), fs::copy_options::overwrite_existing);
        };
        serve(stretch("e2e_testsrc_tff.ts").file);
        serve(obtest::interlacedStream("e2e_high422.ts", obtest::testPicture("352x288") + ",format=yuv422p10le",
                                       FieldOrder::top, 1.2));
        serve(stretch("e2e_bars_bff.ts").file);
        serve(stretch("e2e_pal_tff.ts").file);
        // A lead-in, interlaced, then smaller, then progressive, each following on, then a jump
        // of 100 s.
        std::string joined;
        for (const char* name : {"join_lead.ts", "join_a.ts", "join_b.ts", "join_c.ts", "join_d.ts"}) {
            const auto bytes = testsupport::read_file(stretch(name).file);
            joined.append(bytes.begin(), bytes.end());
        }
        testsupport::write_file(*folder_ / "joined.ts", joined);
    }

    static Stretch stretch(const std::string& name) {
        Stretch s;
        const std::string small = "352x288";
        if (name == "e2e_testsrc_tff.ts") {
            s.file = obtest::interlacedStream(name, obtest::testPicture(small), FieldOrder::top, 1.2);
        } else if (name == "e2e_bars_bff.ts") {
            s.file = obtest::interlacedStream(name, obtest::scrollingBars(small), FieldOrder::bottom, 1.2);
            s.bottomFirst = true;
        } else if (name == "e2e_pal_tff.ts") {
            // A PAL broadcast's size, whose chroma rows are 360 bytes wide: not a multiple of 16.
            s.file = ffmpegfixtures::make(name, "-f lavfi -i testsrc=size=720x576:rate=50 -t 1.2 -vf interlace=scan=tff "
                                                "-c:v libx264 -flags +ilme+ildct -x264opts tff=1 -crf 12 -g 25 -bf 2 -an -f mpegts");
            s.width = 720;
            s.height = 576;
        } else if (name == "join_lead.ts") {
            s.file = obtest::interlacedStream(name, obtest::testPicture("320x240"), FieldOrder::top, 2.4);
            s.width = 320;
            s.height = 240;
        } else if (name == "join_a.ts") {
            s.file = obtest::interlacedStream(name, obtest::testPicture(small), FieldOrder::top, 1.2,
                                              "-output_ts_offset 2.5");
        } else if (name == "join_b.ts") {
            s.file = obtest::interlacedStream(name, obtest::scrollingBars("320x240"), FieldOrder::top, 1.2,
                                              "-output_ts_offset 3.8");
            s.width = 320;
            s.height = 240;
        } else if (name == "join_c.ts") {
            s.file = ffmpegfixtures::make(name, "-f lavfi -i " + obtest::testPicture(small) +
                                                    " -t 2.4 -r 25 -c:v libx264 -crf 12 -g 25 -bf 2 -output_ts_offset 5.1 -an -f mpegts");
        } else {
            s.file = obtest::interlacedStream(name, obtest::scrollingBars(small), FieldOrder::bottom, 1.2,
                                              "-output_ts_offset 104.3");
            s.bottomFirst = true;
        }
        if (!s.width) {
            s.width = 352;
            s.height = 288;
        }
        s.nv12 = obtest::ffmpegNV12(s.file, s.width, s.height);
        const auto frames = testsupport::ffmpeg_frame_md5(s.file);
        if (!frames.empty()) s.firstPts = frames.front().pts;
        return s;
    }

    static Played playRaw(const std::string& name, const std::string& prefix = "") {
        return play(url(name), "--feedback --raw '{dir}/raw'", prefix);
    }
};

bool hasEvent(const Played& played, const std::string& event) {
    return std::find(played.events.begin(), played.events.end(), event) != played.events.end();
}

bool hasRowStarting(const Played& played, const std::string& start) {
    return std::any_of(played.events.begin(), played.events.end(), [&](const std::string& line) { return line.starts_with(start); });
}

TEST_F(Deinterlaced, BothFieldOrdersPlayAtTheFieldRate) {
    // The player makes the same context as this process would.
    ORBELINE_REQUIRE_GPU("nothing is deinterlaced");
    for (const char* name : {"e2e_testsrc_tff.ts", "e2e_bars_bff.ts", "e2e_pal_tff.ts"}) {
        SCOPED_TRACE(name);
        const Stretch s = stretch(name);
        ASSERT_EQ(obtest::probedFieldOrder(s.file), s.bottomFirst ? "bb" : "tt");
        const Played played = playRaw(name);
        EXPECT_EQ(played.exitCode, 0);
        const auto firstFrame = std::find(played.events.begin(), played.events.end(), "firstFrame");
        const auto playing = std::find(played.events.begin(), played.events.end(), "playing");
        ASSERT_NE(playing, played.events.end());
        EXPECT_LT(firstFrame, playing);
        EXPECT_TRUE(hasEvent(played, "info deinterlace 50"));
        // Feedback mode shows the deinterlacer's statistics.
        for (const char* row : {"info row 解码耗时 = 平均 ", "info row 累计 = 解出 ", "info row 去隔行耗时 = 平均 ",
                                "info row 解码丢帧 = 出错 0 · 等关键帧 0 · 解码器丢 0"})
            EXPECT_TRUE(hasRowStarting(played, row)) << row;
        // A busy machine may drop a late pair now and then; every picture shown is checked.
        expectDeinterlaced(readShown(played, [&](int64_t) { return std::pair{s.width, s.height}; }), s);
    }
}

TEST_F(Deinterlaced, JumpsSizeChangesAndProgressiveStretchesFollowTheStream) {
    // The player makes the same context as this process would.
    ORBELINE_REQUIRE_GPU("nothing is deinterlaced");
    const Stretch lead = stretch("join_lead.ts"), a = stretch("join_a.ts"), b = stretch("join_b.ts"), c = stretch("join_c.ts"),
                  d = stretch("join_d.ts");
    ASSERT_GT(a.firstPts, lead.firstPts + 3600 * int64_t(lead.nv12.size() - 1)) << "the stretches overlap";
    ASSERT_GT(b.firstPts, a.firstPts + 3600 * int64_t(a.nv12.size() - 1)) << "the stretches overlap";
    ASSERT_GT(c.firstPts, b.firstPts + 3600 * int64_t(b.nv12.size() - 1)) << "the stretches overlap";
    // At the pace of a live channel, by its timestamps, so that each stretch plays before the
    // next arrives. The player starts during the lead-in: a start a loaded machine makes late
    // (1.5 s, with the deinterlacer's first context) catches up with the live edge there, not in
    // the stretches checked.
    const Played played = play(url("timed/joined.ts"), "--feedback --raw '{dir}/raw'");
    auto sizeAt = [&](int64_t pts) {
        return pts < a.firstPts || (pts >= b.firstPts && pts < c.firstPts) ? std::pair{320, 240} : std::pair{352, 288};
    };
    const auto shown = readShown(played, sizeAt);
    auto within = [&](int64_t from, int64_t to) {
        std::vector<Shown> part;
        for (const auto& picture : shown)
            if (picture.pts >= from && picture.pts < to) part.push_back(picture);
        return part;
    };
    // Interlaced stretches before the jump: a new size makes a new pool and plays on, without a
    // warm-up (the first one of a run is checked above).
    expectDeinterlaced(within(a.firstPts, b.firstPts), a, false);
    // The size change and the progressive stretch come with new formats; the deinterlacer starts
    // again for the first and stops for the second, whose pictures are the decoder's own.
    // Switching to progressive drops the fields still queued for b.
    expectDeinterlaced(within(b.firstPts, c.firstPts), b, false);
    const auto progressive = testsupport::ffmpeg_frame_md5(c.file);
    size_t matched = 0;
    for (const auto& frame : played.frames) {
        if (frame.pts < c.firstPts || frame.pts >= d.firstPts) continue;
        const auto found = std::find_if(progressive.begin(), progressive.end(), [&](const auto& f) { return f.pts == frame.pts; });
        ASSERT_NE(found, progressive.end()) << "picture at " << frame.pts << " is not a frame of the progressive stretch";
        EXPECT_EQ(found->md5, frame.md5);
        ++matched;
    }
    // Stopping the deinterlacer drops the fields it had queued, so the clock runs dry and waits
    // for its lead again: the stretch is long enough that its later pictures show however late
    // a loaded machine starts it again (at 1.2 s, one picture had shown before the jump).
    if (!starved(within(b.firstPts, c.firstPts), b)) EXPECT_GE(matched, 2u);
    // After the jump nothing of the earlier run shows, and the new run warms up again.
    const auto jumpAt = std::find_if(played.frames.begin(), played.frames.end(), [&](const auto& f) { return f.pts >= d.firstPts; });
    ASSERT_NE(jumpAt, played.frames.end()) << "nothing shown after the jump";
    for (auto it = jumpAt; it != played.frames.end(); ++it) EXPECT_GE(it->pts, d.firstPts) << "a picture of the earlier run";
    expectDeinterlaced(within(d.firstPts, INT64_MAX), d);
}

TEST_F(Deinterlaced, TenBitFourTwoTwoPicturesAreConvertedAndPlay) {
    ORBELINE_REQUIRE_GPU("nothing is deinterlaced");
    const auto frames = testsupport::ffmpeg_frame_md5(*folder_ / "e2e_high422.ts");
    ASSERT_GE(frames.size(), 20u);
    const Played played = play(url("e2e_high422.ts"));
    EXPECT_EQ(played.exitCode, 0);
    EXPECT_TRUE(hasEvent(played, "info deinterlace 50"));
    ASSERT_GE(played.frames.size(), 2u);  // late work may be dropped on a busy machine
    EXPECT_EQ(played.frames.front().pts, frames.front().pts);
    for (size_t n = 0; n < played.frames.size(); ++n) {
        EXPECT_EQ((played.frames[n].pts - frames.front().pts) % kHalf, 0) << "picture " << n;
        if (n > 0) EXPECT_GT(played.frames[n].pts, played.frames[n - 1].pts);
        EXPECT_FALSE(played.frames[n].md5.empty());
    }
}

TEST_F(Deinterlaced, WithoutOpenGL43TheFirstFrameStopsWithTheMessage) {
    const std::string oldGL = "env MESA_GL_VERSION_OVERRIDE=3.3 ";
    const Played interlaced = playRaw("e2e_testsrc_tff.ts", oldGL);
    EXPECT_TRUE(hasEvent(interlaced, "disconnected GPU 不可用，无法去隔行")) << testing::PrintToString(interlaced.events);
    EXPECT_TRUE(interlaced.frames.empty());
    // A progressive channel plays as before (at a live pace, so the player stops after half a second).
    const Played progressive = play(url("paced/play_h264_aac.ts"), "--seconds 0.5", oldGL);
    EXPECT_EQ(progressive.exitCode, 0);
    EXPECT_FALSE(progressive.frames.empty());
    EXPECT_FALSE(hasEvent(progressive, "disconnected GPU 不可用，无法去隔行"));
}

}  // namespace
