// Bitmap subtitles and captions through the session entries, checked against the ffmpeg
// program's own decoders: pgssub and dvbsub rendered by its overlay filter on the same frame,
// ccaption_dec (through the movie source's subcc output) for caption texts and times.
//
// PGS has no encoder in ffmpeg, so its display sets are written by hand (tests/support, segment
// layout in pgs_test.cpp) twice: as a .sup file for ffmpeg and as PES packets (private stream 1,
// stream type 0x90) in a transport stream for the core. The DVB stream is ffmpeg's dvbsub
// encoding of the same .sup. The caption stream is an x264 encoding into which one SEI per
// picture is inserted before the slice, each carrying one field-1 byte pair (layout in
// cc608_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/json.h"
#include "media_probe.h"
#include "orbeline/ffi.h"
#include "pgs_fixtures.h"
#include "subtitle_fixtures.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBackground[3] = {0x20, 0x40, 0x60};
constexpr int kTolerance = 3;

using testsupport::pgs_sets;
using testsupport::pgs_transport_stream;
using testsupport::sup_file;

struct Session {
    SessionHandle* handle = ffi_ts_session_new();
    ~Session() { ffi_session_free(handle); }
};

std::string take_text(char* answer) {
    std::string text = answer ? answer : "";
    ffi_free_string(answer);
    return text;
}

// Feeds packet by packet and selects the first subtitle track as soon as the menu lists one.
void feed_selecting_first_track(SessionHandle* handle, const Bytes& stream) {
    bool selected = false;
    for (size_t at = 0; at < stream.size(); at += 188) {
        ffi_session_feed(handle, stream.data() + at, std::min<size_t>(188, stream.size() - at));
        if (!selected && take_text(ffi_ts_subtitle_tracks_json(handle)).find("label") != std::string::npos) {
            EXPECT_EQ(ffi_session_select_subtitle(handle, 0), 1);
            selected = true;
        }
    }
    ffi_session_finish_input(handle);
    EXPECT_TRUE(selected);
}

struct Image {
    int64_t pts;
    uint32_t x, y, width, height, displayWidth, displayHeight;
    Bytes pixels;
};

std::vector<Image> drain_images(SessionHandle* handle) {
    std::vector<Image> images;
    while (SubtitleImageRecord* r = ffi_session_next_subtitle_image(handle)) {
        images.push_back({r->pts, r->x, r->y, r->width, r->height, r->display_width, r->display_height,
                          Bytes(r->pixels, r->pixels + r->pixel_length)});
        ffi_free_subtitle_image(r);
    }
    return images;
}

// A text as one token of ffmpeg's option or filter-graph syntax: its special characters escaped.
std::string ffmpeg_escaped(const std::string& text, std::string_view special) {
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// ffmpeg's rendering of the subtitle input over the background at `seconds` (absolute time).
Bytes ffmpeg_overlay(const std::string& input, uint32_t width, uint32_t height, double seconds, const fs::path& out) {
    const std::string command = "-copyts -f lavfi -i color=c=0x204060:s=" + std::to_string(width) + "x" +
                                std::to_string(height) + ":r=25:d=" + std::to_string(seconds + 1) + " " + input +
                                " -filter_complex \"[0:v][1:s]overlay=format=rgb,trim=start=" +
                                std::to_string(seconds) + "\" -frames:v 1 -f rawvideo -pix_fmt rgb24 " + testsupport::shell_quote(out);
    if (!testsupport::ffmpeg(command)) return {};
    return testsupport::read_file(out);
}

// The image placed on its display over the background, premultiplied colours blended.
Bytes composite(const Image& image) {
    Bytes frame(size_t(image.displayWidth) * image.displayHeight * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = kBackground[i % 3];
    for (uint32_t r = 0; r < image.height; ++r) {
        for (uint32_t c = 0; c < image.width; ++c) {
            const uint8_t* p = image.pixels.data() + (size_t(r) * image.width + c) * 4;
            uint8_t* q = frame.data() + ((size_t(image.y) + r) * image.displayWidth + image.x + c) * 3;
            for (int k = 0; k < 3; ++k) q[k] = uint8_t(p[k] + (kBackground[k] * (255 - p[3]) + 127) / 255);
        }
    }
    return frame;
}

void expect_same_picture(const Bytes& ours, const Bytes& theirs, uint32_t width) {
    ASSERT_EQ(ours.size(), theirs.size());
    size_t differing = 0;
    int worst = 0;
    size_t firstAt = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(int(ours[i]) - int(theirs[i]));
        if (d > kTolerance && differing++ == 0) firstAt = i;
        worst = std::max(worst, d);
    }
    EXPECT_EQ(differing, 0u) << "worst difference " << worst << ", first at x " << (firstAt / 3) % width << " y "
                             << (firstAt / 3) / width;
}

bool is_clearing(const Image& image) {
    return image.pixels.empty() && image.x == 0 && image.y == 0 && image.width == 0 && image.height == 0;
}

class SubtitleOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        dir = testsupport::work_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    fs::path dir;
};

TEST_F(SubtitleOracle, PgsImagesMatchFfmpegsRendering) {
    // 1080 lines are coded with BT.709, 576 lines with BT.601.
    for (auto [width, height] : {std::pair{1920u, 1080u}, std::pair{720u, 576u}}) {
        SCOPED_TRACE(height);
        const auto sets = pgs_sets(width, height);
        const fs::path sup = dir / ("pgs" + std::to_string(height) + ".sup");
        const Bytes supBytes = sup_file(sets);
        testsupport::write_file(sup, std::string_view(reinterpret_cast<const char*>(supBytes.data()), supBytes.size()));

        Session s;
        feed_selecting_first_track(s.handle, pgs_transport_stream(sets));
        const std::vector<Image> images = drain_images(s.handle);
        ASSERT_EQ(images.size(), 2u);
        EXPECT_EQ(images[0].pts, 45000);
        EXPECT_EQ(images[0].displayWidth, width);
        EXPECT_EQ(images[0].displayHeight, height);
        EXPECT_EQ(images[0].x, 100u);
        EXPECT_EQ(images[0].width, 380u);
        EXPECT_TRUE(is_clearing(images[1]));
        EXPECT_EQ(images[1].pts, 180000);

        const Bytes theirs = ffmpeg_overlay("-i " + testsupport::shell_quote(sup), width, height, 1.0, dir / "pgs.rgb");
        expect_same_picture(composite(images[0]), theirs, width);
    }
}

TEST_F(SubtitleOracle, DvbImagesOfFfmpegsEncoderMatchItsDecoder) {
    const fs::path dvb = dir / "dvb.ts";
    ASSERT_TRUE(testsupport::dvb_transport_stream(pgs_sets(1920, 1080), dvb));

    Session s;
    feed_selecting_first_track(s.handle, testsupport::read_file(dvb));
    // The page, the clearing image of its time-out, and the empty page that ends it 1.5 s later.
    const std::vector<Image> images = drain_images(s.handle);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].displayWidth, 1920u);
    EXPECT_EQ(images[0].displayHeight, 1080u);
    EXPECT_EQ(images[0].x, 100u);
    EXPECT_EQ(images[0].width, 380u);
    EXPECT_TRUE(is_clearing(images[1]));
    EXPECT_GT(images[1].pts, images[0].pts);
    EXPECT_TRUE(is_clearing(images[2]));
    EXPECT_EQ(images[2].pts - images[0].pts, 135000);

    const double shownAt = double(images[0].pts) / 90000 + 0.2;
    const Bytes theirs = ffmpeg_overlay("-i " + testsupport::shell_quote(dvb), 1920, 1080, shownAt, dir / "dvb.rgb");
    expect_same_picture(composite(images[0]), theirs, 1920);
}

// ---- Captions -----------------------------------------------------------------------

using Pair = testsupport::CaptionPair;

std::vector<Pair> twice(Pair p) { return {p, p}; }
Pair control(uint8_t b1, uint8_t b2) { return testsupport::caption_code(b1, b2); }
std::vector<Pair> text(std::string_view s) { return testsupport::caption_text(s); }

// One byte pair per picture: two pop-on captions, the second on two rows, then erased.
std::vector<Pair> caption_pairs() {
    std::vector<Pair> pairs(5, {0x80, 0x80});
    auto add = [&](const std::vector<Pair>& more) { pairs.insert(pairs.end(), more.begin(), more.end()); };
    add(twice(control(0x14, 0x20)));  // resume caption loading
    add(twice(control(0x14, 0x60)));  // row 15
    add(text("HELLO WORLD"));
    add(twice(control(0x14, 0x2F)));  // end of caption
    add(std::vector<Pair>(10, {0x80, 0x80}));
    add(twice(control(0x14, 0x20)));
    add(twice(control(0x14, 0x2E)));  // erase non-displayed memory
    add(twice(control(0x14, 0x40)));  // row 14
    add(text("SECOND"));
    add(twice(control(0x14, 0x60)));
    add(text("LINE TWO"));
    add(twice(control(0x14, 0x2F)));
    add(std::vector<Pair>(12, {0x80, 0x80}));
    add(twice(control(0x14, 0x2C)));  // erase displayed memory
    return pairs;
}

struct Cue {
    int64_t startMs;
    std::string text;
    bool operator==(const Cue&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cue& cue) { return os << cue.startMs << " \"" << cue.text << "\""; }

int64_t srt_time_ms(const std::string& t) {
    return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 + std::stoll(t.substr(6, 2))) * 1000 +
           std::stoll(t.substr(9, 3));
}

// The SRT entries as (start, text) and (end, "") pairs, markup removed.
std::vector<Cue> srt_cues(const std::string& srt) {
    std::vector<Cue> cues;
    std::istringstream in(srt);
    std::string line;
    while (std::getline(in, line)) {
        const size_t arrow = line.find(" --> ");
        if (arrow == std::string::npos) continue;
        const int64_t start = srt_time_ms(line.substr(0, arrow)), end = srt_time_ms(line.substr(arrow + 5));
        std::string text;
        while (std::getline(in, line) && !line.empty()) {
            if (line.back() == '\r') line.pop_back();  // ffmpeg breaks rows inside an entry with CR LF
            std::string plain;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '<') i = line.find('>', i);
                else if (line[i] == '{') i = line.find('}', i);
                else plain += line[i];
                if (i == std::string::npos) break;
            }
            if (!text.empty()) text += '\n';
            text += plain;
        }
        // A caption replaced by the next one ends where that one starts; only a blank screen is a cue.
        if (!cues.empty() && cues.back().text.empty() && cues.back().startMs == start) cues.pop_back();
        cues.push_back({start, text});
        cues.push_back({end, ""});
    }
    return cues;
}

TEST_F(SubtitleOracle, CaptionCuesMatchFfmpegsCaptionDecoder) {
    struct Codec {
        const char* name;
        const char* encoder;
        const char* format;
        bool h265;
    };
    for (const Codec& codec : {Codec{"h264", "libx264 -bf 0", "h264", false},
                               Codec{"h265", "libx265 -x265-params bframes=0:log-level=none", "hevc", true}}) {
        SCOPED_TRACE(codec.name);
        const fs::path plain = dir / (std::string(codec.name) + ".es");
        ASSERT_TRUE(testsupport::ffmpeg("-f lavfi -i testsrc2=s=320x240:r=25:d=4 -c:v " + std::string(codec.encoder) +
                                        " -preset ultrafast -g 25 -f " + codec.format + " " + testsupport::shell_quote(plain)));
        const Bytes annexB = testsupport::with_caption_seis(testsupport::read_file(plain), caption_pairs(), codec.h265);
        const fs::path withCaptions = dir / (std::string(codec.name) + "-captions.es");
        testsupport::write_file(withCaptions,
                                std::string_view(reinterpret_cast<const char*>(annexB.data()), annexB.size()));
        const fs::path ts = dir / (std::string(codec.name) + ".ts");
        ASSERT_TRUE(testsupport::ffmpeg("-r 25 -f " + std::string(codec.format) + " -i " + testsupport::shell_quote(withCaptions) +
                                        " -c copy -f mpegts " + testsupport::shell_quote(ts)));
        const fs::path srt = dir / (std::string(codec.name) + ".srt");
        // The file name is escaped for the movie filter's option and then for the filter graph.
        const std::string movie = "movie=" + ffmpeg_escaped(ffmpeg_escaped(ts.string(), "\\':"), "\\'[],;") + "[out0+subcc]";
        ASSERT_TRUE(testsupport::ffmpeg("-copyts -f lavfi -i " + testsupport::shell_quote(movie) + " -map 0:s -f srt " +
                                        testsupport::shell_quote(srt)));
        const Bytes srtBytes = testsupport::read_file(srt);
        const std::vector<Cue> theirs = srt_cues(std::string(srtBytes.begin(), srtBytes.end()));
        ASSERT_EQ(theirs.size(), 3u);

        Session s;
        ffi_session_set_subtitle_language(s.handle, "闭路字幕");
        const Bytes stream = testsupport::read_file(ts);
        ffi_session_feed(s.handle, stream.data(), stream.size());
        ffi_session_finish_input(s.handle);
        const std::string answer = take_text(ffi_session_captions_json(s.handle));
        json::Cursor cursor = json::cursor_over(answer);
        const json::Value cues = json::parse_value(cursor);
        std::vector<Cue> ours;
        for (const json::Value& cue : cues.items) {
            const int64_t start = *json::as_i64(*json::object_get(cue, "start"));
            EXPECT_EQ(*json::as_i64(*json::object_get(cue, "end")), start + 1440000);
            ours.push_back({start / 90, std::string(json::object_get(cue, "text")->str())});
        }
        EXPECT_EQ(ours, theirs);
        // The menu lists the captions once they were seen, selected.
        EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(s.handle)),
                  "{\"selected\":0,\"tracks\":[{\"label\":\"闭路字幕\"}]}");
    }
}

}  // namespace
