// The subtitle step of DASH sessions: TTML and WebVTT samples of the subtitle lane become text
// cues and placed, trimmed pictures on the media timeline, each delivered once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptive/dash_subtitles.h"
#include "api/session.h"
#include "orbeline/ffi.h"
#include "pull/rtsp.h"
#include "subtitle_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a session whose subtitle lane reads the given text format, with times counted in
// timescale units per second from the origin. The default of 1000 makes sample times plain
// milliseconds, and a timescale of 0 is used below to check that the lane yields nothing.
dash::Session session_with_lane(uint8_t format, uint32_t timescale = 1000, int64_t origin = 0) {
    dash::Session s;
    s.subtitles.emplace();
    s.subtitles->reader.text_format = format;
    s.subtitles->reader.timescale = timescale;
    s.subtitles->reader.origin_units = origin;
    return s;
}

// Appends one raw sample to the lane with its start and duration in milliseconds. parse_ttml
// consumes the queued samples, so every test pushes everything first and then parses.
void push(dash::Session& s, std::string_view bytes, int64_t startMs, uint64_t durationMs) {
    s.subtitles->text_samples.push_back({Bytes(bytes.begin(), bytes.end()), startMs, durationMs});
}

// Wraps body and head in a TTML root element. rootAttrs is pasted straight after the closing quote
// of the namespace, so it must begin with a space, as " tts:extent='1920px 1080px'" does below.
std::string doc(std::string_view body, std::string_view head = "", std::string_view rootAttrs = "") {
    return "<tt xmlns='http://www.w3.org/ns/ttml'" + std::string(rootAttrs) + "><head>" + std::string(head) +
           "</head><body>" + std::string(body) + "</body></tt>";
}

// Builds an ISO-style box: a 4-byte big-endian size that counts the 8-byte header, then the
// 4-character type, then the payload. For example, a 1-byte payload gives size 9, so the header
// bytes are 0 0 0 9. Only a type of exactly four characters keeps the header at 8 bytes.
Bytes box(std::string_view type, const Bytes& payload) {
    Bytes out;
    const uint32_t size = uint32_t(payload.size() + 8);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(size >> shift));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Takes the left operand by value so that box(...) + box(...) can append onto a temporary; the
// result is the two byte runs back to back.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A picture w x h, transparent but for the given opaque pixels.
Bytes picture_png(uint32_t w, uint32_t h, std::vector<std::pair<uint32_t, uint32_t>> opaque, uint8_t shade = 200) {
    // Every pixel starts at zero, so alpha is 0 and the whole picture is transparent. The size_t
    // casts keep w * h * 4 from wrapping in 32 bits for wide pictures such as 9000 x 1.
    Bytes rgba(size_t(w) * h * 4, 0);
    for (auto [x, y] : opaque) {
        // Each RGBA pixel takes 4 bytes in row-major order. For example, (7, 3) in a 200-wide
        // picture starts at byte (3 * 200 + 7) * 4 = 2428.
        uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
        p[0] = p[1] = p[2] = shade;
        p[3] = 255;
    }
    return testsupport::rgba_png(w, h, rgba);
}

std::string image_doc(const Bytes& png, std::string_view cueAttrs, std::string_view rootAttrs = "",
                      std::string_view regions = "") {
    // The PNG travels base64-encoded inside a metadata image with id 'i'. The single div points at
    // it through backgroundImage='#i', and cueAttrs supplies its begin, end and region. Any
    // regions go into the layout.
    const std::string b64 = rtsp::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    return doc("<div " + std::string(cueAttrs) + " backgroundImage='#i'/>",
               "<metadata><image xml:id='i' imagetype='PNG'>" + b64 + "</image></metadata><layout>" + std::string(regions) +
                   "</layout>",
               rootAttrs);
}

TEST(DashSubtitles, TextCuesOnTheMediaTimeline) {
    dash::Session s = session_with_lane(0);
    // The p times add to the div's begin of 10 s, giving 11 s to 13 s. Since the sample starts at
    // 0, that is 11000 * 90 = 990000 to 13000 * 90 = 1170000 in 90 kHz units.
    push(s, doc("<div begin='10s'><p begin='00:00:01.000' end='00:00:03.000'>one</p></div>"), 0, 2000);
    push(s, doc("<p begin='20s'>open</p>"), 20000, 2000);
    subs::parse_ttml(s);
    EXPECT_TRUE(s.subtitles->text_samples.empty());
    ASSERT_EQ(s.subtitle_output.cues.size(), 2u);
    EXPECT_EQ(s.subtitle_output.cues[0].start, 990000);
    EXPECT_EQ(s.subtitle_output.cues[0].end, 1170000);
    EXPECT_EQ(s.subtitle_output.cues[1].end, 22000 * 90);  // an open end stops with its sample

    // Timescale and origin of the lane: 90 kHz units from the origin.
    EXPECT_EQ(subs::media_time_90k(1000, 48000, 24000), 45000);
    EXPECT_EQ(subs::media_time_90k(1, 3, 0), 0);
    // With a timescale of 0 the lane produces no cues, yet its samples are still consumed rather
    // than left queued.
    dash::Session none = session_with_lane(0, 0);
    push(none, doc("<p begin='1s' end='2s'>x</p>"), 0, 2000);
    subs::parse_ttml(none);
    EXPECT_TRUE(none.subtitle_output.cues.empty());
    EXPECT_TRUE(none.subtitles->text_samples.empty());
}

TEST(DashSubtitles, RepeatsAcrossSegmentsAreDeliveredOnce) {
    dash::Session s = session_with_lane(0);
    const std::string repeated = doc("<p begin='1s' end='3s'>again</p>");
    push(s, repeated, 0, 2000);
    // Both copies carry the same cue from 1 s to 3 s, which spans both samples, and only one cue
    // comes out.
    push(s, repeated, 2000, 2000);
    subs::parse_ttml(s);
    EXPECT_EQ(s.subtitle_output.cues.size(), 1u);
    std::string many;
    // 64 distinct cues, c0 to c63, beginning at 10 s to 73 s and all ending at 80 s.
    for (int i = 0; i < 64; ++i) many += "<p begin='" + std::to_string(10 + i) + "s' end='80s'>c" + std::to_string(i) + "</p>";
    push(s, doc(many), 4000, 2000);
    push(s, repeated, 6000, 2000);
    subs::parse_ttml(s);
    // 66 = 1 + 64 + 1. After 64 other cues have been delivered, the third copy of the repeated
    // document comes out again, and it is the last cue.
    EXPECT_EQ(s.subtitle_output.cues.size(), 66u);
    EXPECT_EQ(s.subtitle_output.cues.back().text, "again");
}

TEST(DashSubtitles, DocumentsTimedFromTheirSample) {
    dash::Session s = session_with_lane(0);
    push(s, doc("<p begin='1s' end='2s'>relative</p><p begin='1.5s'>open</p>"), 600000, 2000);
    // Both documents share the 600 s sample start. The second differs only in also holding a cue
    // at 598 s, close to that start. For it, the test expects every time, including 1 s, to be
    // used as it stands instead of being added to 600 s.
    push(s, doc("<p begin='1s' end='2s'>absolute</p><p begin='598s' end='599s'>near</p>"), 600000, 2000);
    subs::parse_ttml(s);
    ASSERT_EQ(s.subtitle_output.cues.size(), 4u);
    EXPECT_EQ(s.subtitle_output.cues[0].start, 601000 * 90);
    EXPECT_EQ(s.subtitle_output.cues[1].start, 601500 * 90);
    EXPECT_EQ(s.subtitle_output.cues[1].end, 602000 * 90);  // open: the sample's end
    EXPECT_EQ(s.subtitle_output.cues[2].start, 1000 * 90);
    EXPECT_EQ(s.subtitle_output.cues[3].start, 598000 * 90);
}

TEST(DashSubtitles, PicturesArePlacedAndTrimmed) {
    dash::Session s = session_with_lane(0);
    // 200 x 50 without root extent or region: a 200 x 112.5 canvas, the picture at (0, 56.875).
    push(s, image_doc(picture_png(200, 50, {{7, 3}}), "begin='1s' end='2s'"), 0, 2000);
    // One picture gives two images: the picture at its begin and an empty clearing image at its
    // end.
    subs::parse_ttml(s);
    ASSERT_EQ(s.subtitle_output.images.size(), 2u);
    const pgs::SubtitleImage& image = s.subtitle_output.images[0];
    // 90000 is 1 s at 90 kHz. The canvas height of 112.5 is rounded up to 113, while the offset of
    // 56.875 is cut to 56. The picture is then trimmed to its single opaque pixel, which moves it
    // to x 7 and y 56 + 3 with a size of 1 x 1.
    EXPECT_EQ(image.pts, 90000);
    EXPECT_EQ(image.displayWidth, 200u);
    EXPECT_EQ(image.displayHeight, 113u);
    EXPECT_EQ(image.x, 7u);
    EXPECT_EQ(image.y, 56u + 3u);
    EXPECT_EQ(image.width, 1u);
    EXPECT_EQ(image.height, 1u);
    EXPECT_EQ(image.pixels, (Bytes{200, 200, 200, 255}));
    const pgs::SubtitleImage& clearing = s.subtitle_output.images[1];
    EXPECT_EQ(clearing.pts, 180000);
    EXPECT_TRUE(clearing.pixels.empty());
    EXPECT_EQ(clearing.displayWidth + clearing.displayHeight + clearing.width, 0u);

    // Root extent 1920 x 1080 and the origin 10% 80%.
    dash::Session placed = session_with_lane(0);
    // Opaque pixels in two opposite corners keep the trimmed width at the full 100. The position
    // is 10% of 1920 = 192 and 80% of 1080 = 864.
    push(placed,
         image_doc(picture_png(100, 20, {{0, 0}, {99, 19}}), "begin='1s' end='2s' region='r'", " tts:extent='1920px 1080px'",
                   "<region xml:id='r' tts:origin='10% 80%' tts:extent='80% 15%'/>"),
         0, 2000);
    subs::parse_ttml(placed);
    ASSERT_EQ(placed.subtitle_output.images.size(), 2u);
    EXPECT_EQ(placed.subtitle_output.images[0].x, 192u);
    EXPECT_EQ(placed.subtitle_output.images[0].y, 864u);
    EXPECT_EQ(placed.subtitle_output.images[0].width, 100u);
    EXPECT_EQ(placed.subtitle_output.images[0].displayWidth, 1920u);
    EXPECT_EQ(placed.subtitle_output.images[0].displayHeight, 1080u);
}

TEST(DashSubtitles, PlacementRules) {
    subs::TtmlImageCue cue;
    cue.origin = {subs::LengthUnit::Pixels, 30, subs::LengthUnit::Pixels, 400};
    // With pixel origins and no extent, the canvas grows to the origin plus the picture: 30 + 100
    // = 130 and 400 + 20 = 420.
    subs::Placement p = subs::place_picture(cue, 100, 20);
    EXPECT_EQ(p.canvas_width, 130);
    EXPECT_EQ(p.canvas_height, 420);
    EXPECT_EQ(p.x, 30);
    cue.origin = {subs::LengthUnit::Percent, 10, subs::LengthUnit::Percent, 80};
    cue.extent = {subs::LengthUnit::Percent, 80, subs::LengthUnit::Percent, 10};
    // A 160-wide picture filling an 80% extent implies a canvas width of 200, and 20 high at 10%
    // implies a height of 200. The origin of 10% and 80% then gives x 20 and y 160.
    p = subs::place_picture(cue, 160, 20);
    EXPECT_EQ(p.canvas_width, 200);
    EXPECT_EQ(p.canvas_height, 200);
    EXPECT_EQ(p.x, 20);
    EXPECT_EQ(p.y, 160);
    cue.root_extent = {true, 640, 480};
    cue.origin = {};
    // With a 640 x 480 root extent and the origin cleared, the 160 x 20 picture lands at x 0 and y
    // 460, which is 480 minus its height of 20.
    p = subs::place_picture(cue, 160, 20);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 460);
}

TEST(DashSubtitles, PicturesThatGiveNothing) {
    dash::Session s = session_with_lane(0);
    push(s, image_doc(picture_png(20, 10, {}), "begin='1s' end='2s'"), 0, 2000);  // fully transparent
    push(s, image_doc(Bytes{1, 2, 3}, "begin='1s' end='2s'"), 0, 2000);            // not a PNG
    push(s, image_doc(picture_png(9000, 1, {{0, 0}}), "begin='1s' end='2s'"), 0, 2000);  // canvas too wide
    // None of the three cases yields an image, and none leaves anything in recent.
    subs::parse_ttml(s);
    EXPECT_TRUE(s.subtitle_output.images.empty());
    EXPECT_TRUE(s.subtitle_output.recent.empty());
}

TEST(DashSubtitles, EqualLengthPicturesStartingTogetherAreBothShown) {
    dash::Session s = session_with_lane(0);
    // The two pictures differ only in shade (10 against 20) and have equal byte sizes. Matching
    // timing and size therefore must not make b count as a repeat of a.
    const Bytes a = picture_png(8, 8, {{1, 1}}, 10), b = picture_png(8, 8, {{1, 1}}, 20);
    ASSERT_EQ(a.size(), b.size());
    push(s, image_doc(a, "begin='1s' end='2s'"), 0, 2000);
    push(s, image_doc(b, "begin='1s' end='2s'"), 0, 2000);
    push(s, image_doc(a, "begin='1s' end='2s'"), 2000, 2000);  // a true repeat
    subs::parse_ttml(s);
    // Four images means a and b each come with their clearing image, and the third push is dropped
    // as a true repeat. That puts b's first pixel at index 2.
    ASSERT_EQ(s.subtitle_output.images.size(), 4u);
    EXPECT_EQ(s.subtitle_output.images[0].pixels[0], 10);
    EXPECT_EQ(s.subtitle_output.images[2].pixels[0], 20);
}

TEST(DashSubtitles, WebVttSamples) {
    // Format 1 selects the WebVTT box reader. Its cue times come from the sample, here 4 s to 6 s,
    // not from the payload.
    dash::Session s = session_with_lane(1);
    const std::string payload = "first <b>line</b>\r\nsecond &amp; last\n";
    // A vttc box holding only an sttg box and no payl box yields no cue.
    Bytes sample = box("vttc", box("sttg", Bytes{'x'}));
    const Bytes cue = box("vttc", box("iden", Bytes{'1'}) + box("payl", Bytes(payload.begin(), payload.end())));
    sample.insert(sample.end(), cue.begin(), cue.end());
    push(s, std::string_view(reinterpret_cast<const char*>(sample.data()), sample.size()), 4000, 2000);
    // An empty vtte box yields no cue.
    const Bytes empty = box("vtte", {});
    push(s, std::string_view(reinterpret_cast<const char*>(empty.data()), empty.size()), 6000, 2000);
    Bytes cut = cue;
    // Byte 3 is the low byte of the big-endian box size, so adding 40 claims more bytes than the
    // sample holds.
    cut[3] += 40;  // a size past the end stops the walk
    push(s, std::string_view(reinterpret_cast<const char*>(cut.data()), cut.size()), 8000, 2000);
    subs::parse_ttml(s);
    ASSERT_EQ(s.subtitle_output.cues.size(), 1u);
    // Tags are dropped, &amp; becomes &, CRLF becomes a newline and the trailing newline is
    // removed.
    EXPECT_EQ(s.subtitle_output.cues[0].text, "first line\nsecond & last");
    EXPECT_EQ(s.subtitle_output.cues[0].start, 4000 * 90);
    EXPECT_EQ(s.subtitle_output.cues[0].end, 6000 * 90);
}

TEST(DashSubtitles, EntriesTakeCuesAndPictures) {
    auto handle = session::new_adaptive_session("http://h/m.mpd", "", 0, false, 0);
    dash::Session& s = *handle->adaptive;
    // While the session has no subtitle lane, the cue call returns null.
    EXPECT_EQ(ffi_dash_session_cues_json(handle.get()), nullptr);
    s.subtitles.emplace();
    s.subtitles->reader.text_format = 0;
    s.subtitles->reader.timescale = 1000;
    push(s, doc("<p begin='1s' end='2s'>a \"quoted\" cue</p>"), 0, 2000);
    push(s, image_doc(picture_png(4, 4, {{0, 0}}), "begin='1s' end='2s'"), 0, 2000);
    subs::parse_ttml(s);
    char* cues = ffi_dash_session_cues_json(handle.get());
    ASSERT_NE(cues, nullptr);
    // Quotes in the text are escaped in the JSON. The string belongs to the caller and goes back
    // through ffi_free_string.
    EXPECT_STREQ(cues, "[{\"start\":90000,\"end\":180000,\"text\":\"a \\\"quoted\\\" cue\"}]");
    ffi_free_string(cues);
    // The cues were handed over by the first call, so a second call finds none.
    EXPECT_EQ(ffi_dash_session_cues_json(handle.get()), nullptr);
    SubtitleImageRecord* image = ffi_session_next_subtitle_image(handle.get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pts, 90000);
    // The 4 x 4 picture is trimmed to its one opaque pixel, giving 4 RGBA bytes; the next record
    // is its empty clearing image.
    EXPECT_EQ(image->pixel_length, 4u);
    ffi_free_subtitle_image(image);
    image = ffi_session_next_subtitle_image(handle.get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixel_length, 0u);
    ffi_free_subtitle_image(image);
    EXPECT_EQ(ffi_session_next_subtitle_image(handle.get()), nullptr);
    EXPECT_EQ(ffi_dash_session_cues_json(nullptr), nullptr);
}

}  // namespace
