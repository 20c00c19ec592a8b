// The bitmap subtitle and caption entries over every session kind: image records, caption cue
// answers, the caption menu entry and its choice, and captions kept across a rebuild.
#include <gtest/gtest.h>

#include <string>

#include "adaptive/dash.h"
#include "api/session.h"
#include "orbeline/ffi.h"
#include "ts_packets.h"

namespace {

using tspackets::Bytes;

// The PMT PID and the bitmap subtitle PID shared by every programme built here.
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kPgsPid = 0x300;

// Frees the returned text after copying it; null, which several entries return when nothing is
// waiting, becomes the empty string.
std::string take_text(char* answer) {
    std::string text = answer ? answer : "";
    ffi_free_string(answer);
    return text;
}

void feed(SessionHandle* h, const Bytes& bytes) { ffi_session_feed(h, bytes.data(), bytes.size()); }

// A PGS display set: composition 1920 x 1080 with object 1 at (10, 20), palette 0 with index 1
// opaque white, a 2 x 1 object of index 1, end.
Bytes pgs_display_set() {
    return {0x16, 0x00, 0x13, 0x07, 0x80, 0x04, 0x38, 0x10, 0x00, 0x01, 0x80, 0x00, 0x00, 0x01,
            0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x14,
            0x14, 0x00, 0x07, 0x00, 0x00, 0x01, 0xEB, 0x80, 0x80, 0xFF,
            0x15, 0x00, 0x0F, 0x00, 0x01, 0x00, 0xC0, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00,
            0x80, 0x00, 0x00};
}

// Returns a session the caller must free with ffi_session_free. Its PMT holds one stream of type
// 0x90 with English language, which becomes subtitle track 0.
SessionHandle* ts_with_pgs_track(tspackets::Writer& w) {
    SessionHandle* h = ffi_ts_session_new();
    feed(h, w.pat(kPmtPid));
    feed(h, w.pmt(kPmtPid, 0, {{0x90, kPgsPid, tspackets::language_descriptor("eng")}}));
    return h;
}

TEST(SubtitleImageEntry, ImagesOfTheSelectedTrackComeOutAsRecords) {
    tspackets::Writer w;
    SessionHandle* h = ts_with_pgs_track(w);
    // Nothing comes out until a track is selected, and selecting index 0 returns 1.
    EXPECT_EQ(ffi_session_next_subtitle_image(h), nullptr);  // no track selected
    ASSERT_EQ(ffi_session_select_subtitle(h, 0), 1);
    feed(h, w.pes(kPgsPid, 0xBD, 90000, -1, pgs_display_set()));
    SubtitleImageRecord* image = ffi_session_next_subtitle_image(h);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pts, 90000);
    EXPECT_EQ(image->x, 10u);
    EXPECT_EQ(image->y, 20u);
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->display_width, 1920u);
    EXPECT_EQ(image->display_height, 1080u);
    // Pixels take four bytes each, so 2 x 1 x 4 = 8, all 0xFF. They are kept in the record's own
    // storage, whose capacity equals the length.
    ASSERT_EQ(image->pixel_length, 8u);
    EXPECT_EQ(image->pixels, image->pixel_storage);
    EXPECT_EQ(image->pixel_capacity, 8u);
    EXPECT_EQ(Bytes(image->pixels, image->pixels + 8), Bytes(8, 0xFF));
    ffi_free_subtitle_image(image);
    // After the record is freed, asking again returns null, so each image comes out once.
    EXPECT_EQ(ffi_session_next_subtitle_image(h), nullptr);
    ffi_session_free(h);

    EXPECT_EQ(ffi_session_next_subtitle_image(nullptr), nullptr);
    // A kind 3 session gives no images.
    SessionHandle* flv = ffi_session_new(3);
    EXPECT_EQ(ffi_session_next_subtitle_image(flv), nullptr);
    ffi_session_free(flv);
}

// HLS with renditions hands its frames out less its time base; the pictures and captions of its
// transport-stream main lane follow them.
TEST(SubtitleImageEntry, RenditionsMainLaneImagesAndCaptionsShareTheTimeBaseOfTheFrames) {
    SessionHandle* h = ffi_dash_session_open("http://test/master.m3u8", "", 0, 1, 0);
    ASSERT_NE(h, nullptr);
    // Installs an HLS session by hand with a transport stream main lane and a time base of 90000.
    // The lane is then fed directly, not through the handle.
    h->adaptive->hlsx = std::make_unique<hlsx::Session>(hlsx::new_session("http://test/master.m3u8", 0, true, 0, 1));
    hlsx::Session& hx = *h->adaptive->hlsx;
    hx.main.emplace();
    hx.main->ts = std::make_unique<ts::TsDemuxer>(ts::new_demuxer());
    hx.time_base = 90000;
    ts::TsDemuxer& lane = *hx.main->ts;
    tspackets::Writer w;
    const auto feed_lane = [&](const Bytes& bytes) { ts::feed(lane, ts::Bytes(bytes.data(), bytes.size())); };
    feed_lane(w.pat(kPmtPid));
    feed_lane(w.pmt(kPmtPid, 0, {{0x90, kPgsPid, tspackets::language_descriptor("eng")}}));
    ASSERT_EQ(ffi_session_select_subtitle(h, 0), 1);
    feed_lane(w.pes(kPgsPid, 0xBD, 270000, -1, pgs_display_set()));
    SubtitleImageRecord* image = ffi_session_next_subtitle_image(h);
    ASSERT_NE(image, nullptr);
    // The image PTS loses the time base: 270000 - 90000 = 180000.
    EXPECT_EQ(image->pts, 180000);
    ffi_free_subtitle_image(image);

    ffi_session_set_subtitle_language(h, "闭路字幕");
    ASSERT_TRUE(lane.videoBuilder.captionDecoder);
    lane.videoBuilder.captionDecoder->cues.push_back({900000, "HI"});
    // The cue at 900000 also loses the time base and starts at 810000. It ends 1440000 later,
    // sixteen seconds at 90 kHz: 810000 + 1440000 = 2250000.
    EXPECT_EQ(take_text(ffi_session_captions_json(h)), "[{\"start\":810000,\"end\":2250000,\"text\":\"HI\"}]");
    ffi_session_free(h);
}

TEST(CaptionEntries, WaitingCuesAreAnsweredOnceWithTheirSixteenSecondEnd) {
    SessionHandle* h = ffi_ts_session_new();
    // Captions are off until the caption label is chosen as the subtitle language, and even then
    // the answer is null while no cues wait.
    EXPECT_EQ(ffi_session_captions_json(h), nullptr);
    ffi_session_set_subtitle_language(h, "闭路字幕");
    video::AccessUnitBuilder& builder = *session::video_builder_of(*h);
    ASSERT_TRUE(builder.captionsSelected);
    ASSERT_TRUE(builder.captionDecoder);
    EXPECT_EQ(ffi_session_captions_json(h), nullptr);
    builder.captionDecoder->cues.push_back({900000, "SAY \"HI\"\nTWO"});
    builder.captionDecoder->cues.push_back({1000000, ""});
    // Waiting cues are answered together in order, each ending 1440000 after its start (900000 +
    // 1440000 = 2340000). Quotes and the newline are JSON-escaped, and an empty text still counts.
    EXPECT_EQ(take_text(ffi_session_captions_json(h)),
              "[{\"start\":900000,\"end\":2340000,\"text\":\"SAY \\\"HI\\\"\\nTWO\"},"
              "{\"start\":1000000,\"end\":2440000,\"text\":\"\"}]");
    // The previous call took the cues, so the next answer is null, as is the answer for a null
    // handle.
    EXPECT_EQ(ffi_session_captions_json(h), nullptr);
    EXPECT_EQ(ffi_session_captions_json(nullptr), nullptr);
    ffi_session_free(h);
}

TEST(CaptionEntries, TheEntryAfterTheTracksSwitchesFromTheBitmapTrackToCaptions) {
    tspackets::Writer w;
    SessionHandle* h = ts_with_pgs_track(w);
    ASSERT_EQ(ffi_session_select_subtitle(h, 0), 1);
    // The one track is labelled from its language; the caption entry is listed only after captions
    // are found.
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(h)), "{\"selected\":0,\"tracks\":[{\"label\":\"英文\"}]}");
    EXPECT_EQ(ffi_session_select_subtitle(h, 1), 1);  // captions not seen: the track goes, nothing else
    session::video_builder_of(*h)->captionsFound = true;
    EXPECT_EQ(ffi_session_select_subtitle(h, 0), 1);
    EXPECT_EQ(ffi_session_select_subtitle(h, 1), 1);
    // With captions found, index 1, past the tracks, drops the bitmap decoder and creates a
    // caption decoder. The menu then lists the caption entry last and marks it selected.
    EXPECT_FALSE(h->tsDemuxer->subtitleDecoder);
    EXPECT_TRUE(session::video_builder_of(*h)->captionDecoder);
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(h)),
              "{\"selected\":1,\"tracks\":[{\"label\":\"英文\"},{\"label\":\"闭路字幕\"}]}");
    // Selecting the current entry again reports no change; -1 turns everything off and removes the
    // caption decoder.
    EXPECT_EQ(ffi_session_select_subtitle(h, 1), 0);
    EXPECT_EQ(ffi_session_select_subtitle(h, -1), 1);
    EXPECT_FALSE(session::video_builder_of(*h)->captionDecoder);
    ffi_session_free(h);
}

TEST(CaptionEntries, FlvAndRtmpSessionsOfferTheirCaptionsAlone) {
    SessionHandle* flv = ffi_session_new(3);
    // A kind 3 session has no tracks of its own, so once captions are found they are its only
    // entry, index 0.
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(flv)), "{\"selected\":-1,\"tracks\":[]}");
    session::video_builder_of(*flv)->captionsFound = true;
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(flv)), "{\"selected\":-1,\"tracks\":[{\"label\":\"闭路字幕\"}]}");
    EXPECT_EQ(ffi_session_select_subtitle(flv, 0), 1);
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(flv)), "{\"selected\":0,\"tracks\":[{\"label\":\"闭路字幕\"}]}");
    ffi_session_free(flv);

    SessionHandle* rtmp = ffi_pull_open("rtmp://example.com/live/stream");
    ASSERT_NE(rtmp, nullptr);
    // A language starting "@auto:" does not select captions on an RTMP session; the caption label
    // turns them on and creates the decoder.
    ffi_session_set_subtitle_language(rtmp, "@auto:en");
    EXPECT_FALSE(rtmp->rtmpSession->media.builder.captionsSelected);
    ffi_session_set_subtitle_language(rtmp, "闭路字幕");
    EXPECT_TRUE(rtmp->rtmpSession->media.builder.captionsSelected);
    EXPECT_TRUE(rtmp->rtmpSession->media.builder.captionDecoder);
    ffi_session_free(rtmp);
}

TEST(CaptionEntries, ARebuiltEngineKeepsCaptionsOn) {
    SessionHandle* ts = ffi_ts_session_new();
    ffi_session_set_subtitle_language(ts, "闭路字幕");
    session::video_builder_of(*ts)->captionDecoder->cues.push_back({1, "OLD"});
    // The rebuild keeps captions selected but with a new decoder, so the old cue is gone.
    session::reset(*ts);
    ASSERT_TRUE(session::video_builder_of(*ts)->captionsSelected);
    ASSERT_TRUE(session::video_builder_of(*ts)->captionDecoder);
    EXPECT_EQ(ffi_session_captions_json(ts), nullptr);  // a fresh decoder
    ffi_session_free(ts);

    for (const char* address : {"rtmp://example.com/live/stream", "rtsp://example.com/stream"}) {
        SessionHandle* pull = ffi_pull_open(address);
        ASSERT_NE(pull, nullptr);
        ffi_session_set_subtitle_language(pull, "闭路字幕");
        session::reset(*pull);
        // After a reset, the RTMP and RTSP pull sessions report state -1 and still carry a caption
        // decoder.
        EXPECT_EQ(ffi_pull_state(pull), -1) << address;
        ASSERT_TRUE(session::video_builder_of(*pull)) << address;
        EXPECT_TRUE(session::video_builder_of(*pull)->captionDecoder) << address;
        ffi_session_free(pull);
    }

    SessionHandle* plain = ffi_ts_session_new();
    session::reset(*plain);
    // A session that never chose captions does not have them after a reset.
    EXPECT_FALSE(session::video_builder_of(*plain)->captionsSelected);
    ffi_session_free(plain);
}

}  // namespace
