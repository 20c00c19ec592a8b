// The plain HLS session: scheduling, reloads, failures, stalls, subtitles and the entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptive/hls.h"
#include "orbeline/ffi.h"

namespace {

// The stream address that every relative address in this file resolves against.
const std::string kStream = "http://h/live/index.m3u8";

std::string live_playlist(uint64_t sequence, int count, int target = 6, const std::string& extra = "") {
    // Any extra tags come before the segments. Each segment is named seg<sequence+i>.ts and lasts
    // exactly the target duration.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(sequence) + "\n" + extra;
    for (int i = 0; i < count; ++i) {
        text += "#EXTINF:" + std::to_string(target) + ".0,\nseg" + std::to_string(sequence + uint64_t(i)) + ".ts\n";
    }
    return text;
}

std::string vod_playlist(int count, int target = 6) {
    // An ended playlist of count segments, numbered from seg0.
    return live_playlist(0, count, target) + "#EXT-X-ENDLIST\n";
}

// Finds the id of the first request in an answer whose url ends with the given text.
std::optional<uint32_t> request_id(const std::string& answer, const std::string& urlEnd) {
    // Matching the closing quote too ties the text to the end of a url value.
    const size_t at = answer.find(urlEnd + "\"");
    if (at == std::string::npos) return std::nullopt;
    // The nearest id key before the url belongs to the same request object. stoul then stops at
    // the comma after the number.
    const size_t id = answer.rfind("{\"id\":", at);
    return uint32_t(std::stoul(answer.substr(id + 6)));
}

int64_t wake_of(const std::string& answer) {
    const size_t at = answer.find("\"wake\":");
    return std::stoll(answer.substr(at + 7));
}

// Starts a session and delivers its first playlist.
hls::Session started(const std::string& playlist, bool onDemand = false, int64_t now = 0) {
    // The first poll yields the stream's playlist request. Its body and then a 200 answer are
    // delivered at the same time.
    hls::Session s = hls::new_session(kStream, 0, onDemand, 0);
    const std::string answer = hls::requests_json(s, now, 0);
    const auto id = request_id(answer, "index.m3u8");
    EXPECT_TRUE(id);
    hls::on_playlist(s, *id, playlist, kStream, now);
    hls::on_response(s, *id, 200, now);
    return s;
}

TEST(HlsSession, FirstPollRequestsTheStreamOnce) {
    hls::Session s = hls::new_session(kStream, 0, false, 0);
    // The first request gets id 1, is marked as a playlist, and has length 0. While it is
    // outstanding, a second poll asks for nothing.
    EXPECT_EQ(hls::requests_json(s, 1000, 0),
              "{\"requests\":[{\"id\":1,\"playlist\":true,\"url\":\"http://h/live/index.m3u8\",\"offset\":0,"
              "\"length\":0,\"discontinuity\":false}],\"wake\":-1}");
    EXPECT_EQ(hls::requests_json(s, 1100, 0), "{\"requests\":[],\"wake\":-1}");
}

TEST(HlsSession, LiveStartIndex) {
    // Three segments from sequence 10 start at index 1, giving seg11; two segments start at index
    // 0.
    EXPECT_EQ(started(live_playlist(10, 3)).queue.front().url, "http://h/live/seg11.ts");
    EXPECT_EQ(started(live_playlist(10, 2)).queue.front().url, "http://h/live/seg10.ts");
    const hls::Session s = started(live_playlist(0, 8, 6, "#EXT-X-SERVER-CONTROL:HOLD-BACK=30\n"));
    EXPECT_EQ(s.liveDistanceMs, 30000);
    EXPECT_EQ(s.queue.front().url, "http://h/live/seg3.ts");  // the fifth from the end
}

TEST(HlsSession, ReloadIntervalFollowsGrowth) {
    hls::Session s = started(live_playlist(0, 4));
    // The first reload is due one target duration (6000 ms) after loading.
    EXPECT_EQ(s.nextReloadAt, 6000);
    auto answer = hls::requests_json(s, 6000, 20000);
    auto id = request_id(answer, "index.m3u8");
    ASSERT_TRUE(id);
    hls::on_playlist(s, *id, live_playlist(1, 4), kStream, 6000);
    // A playlist that moved forward schedules the next reload a full target later: 6000 + 6000.
    EXPECT_EQ(s.nextReloadAt, 12000);
    answer = hls::requests_json(s, 12000, 20000);
    id = request_id(answer, "index.m3u8");
    hls::on_playlist(s, *id, live_playlist(1, 4), kStream, 12000);
    // An unchanged playlist schedules the next reload half a target later: 12000 + 3000.
    EXPECT_EQ(s.nextReloadAt, 15000);
}

TEST(HlsSession, LiveJumpMarksDiscontinuity) {
    hls::Session s = started(live_playlist(0, 4));
    const auto answer = hls::requests_json(s, 6000, 20000);
    // A jump from sequence 0 to 100 restarts at the live start, index 2 of four, or seg102. Only
    // that first queued segment is marked as a discontinuity.
    hls::on_playlist(s, *request_id(answer, "index.m3u8"), live_playlist(100, 4), kStream, 6000);
    ASSERT_FALSE(s.queue.empty());
    EXPECT_EQ(s.queue.front().url, "http://h/live/seg102.ts");
    EXPECT_TRUE(s.queue.front().discontinuity);
    EXPECT_FALSE(s.queue.back().discontinuity);
}

TEST(HlsSession, FillThreshold) {
    hls::Session s = started(live_playlist(0, 4));
    // With 9000 as the third argument no segment is requested and a wake time comes back. With
    // 5000, seg2 is requested. With a 20 s target, 9999 already brings a request, so the threshold
    // grows with the target duration.
    std::string answer = hls::requests_json(s, 100, 9000);
    EXPECT_EQ(answer.find("seg"), std::string::npos);
    EXPECT_EQ(wake_of(answer), 3050);
    answer = hls::requests_json(s, 100, 5000);
    EXPECT_NE(answer.find("\"url\":\"http://h/live/seg2.ts\""), std::string::npos);

    hls::Session slow = started(live_playlist(0, 4, 20));
    answer = hls::requests_json(slow, 100, 9999);
    EXPECT_NE(answer.find("seg"), std::string::npos);
}

TEST(HlsSession, VariantFailuresFallBackToTheStreamAddress) {
    hls::Session s = hls::new_session(kStream, 0, false, 0);
    auto answer = hls::requests_json(s, 0, 0);
    // The variant's relative address resolves against the stream address and becomes the current
    // address.
    hls::on_playlist(s, *request_id(answer, "index.m3u8"),
                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100\nlow/v.m3u8\n", kStream, 0);
    EXPECT_EQ(s.currentUrl, "http://h/live/low/v.m3u8");
    int64_t now = 0;
    // The clock moves forward between failures so each retry is due when the next poll comes. A
    // status of 0 counts as a failed playlist fetch.
    for (int failure = 1; failure <= 2; ++failure) {
        answer = hls::requests_json(s, now, 0);
        const auto id = request_id(answer, "v.m3u8");
        ASSERT_TRUE(id) << failure << answer;
        hls::on_response(s, *id, 0, now);
        now += 5000;
    }
    EXPECT_EQ(s.currentUrl, kStream);
    EXPECT_EQ(s.masterDepth, 0u);
    // After falling back, four more failures of the stream address end the session with an error.
    for (int failure = 3; failure <= 6; ++failure) {
        answer = hls::requests_json(s, now, 0);
        const auto id = request_id(answer, "index.m3u8");
        ASSERT_TRUE(id) << failure << answer;
        hls::on_response(s, *id, 0, now);
        now += 10000;
    }
    EXPECT_EQ(hls::requests_json(s, now, 0), "{\"requests\":[],\"wake\":-1,\"error\":\"HLS 连续拉取失败\"}");
}

TEST(HlsSession, StallStopsTheSession) {
    hls::Session s = started(live_playlist(0, 4));
    int64_t now = 0;
    std::string answer;
    // Each reload returns the same four segments. Reloads fall at 6000 and then every 3000 ms, so
    // the stall error comes at 21000.
    for (int reload = 0; reload < 10 && !s.error; ++reload) {
        now = s.nextReloadAt;
        answer = hls::requests_json(s, now, 60000);
        hls::on_playlist(s, *request_id(answer, "index.m3u8"), live_playlist(0, 4), kStream, now);
    }
    ASSERT_TRUE(s.error);
    EXPECT_EQ(now, 21000);
    EXPECT_EQ(*s.error, "HLS 直播源连续 21 秒无新分片");
}

TEST(HlsSession, EndedPlaylistReportsDurationAndEnd) {
    hls::Session s = started(vod_playlist(2), true);
    // The first segment poll already reports duration 12000 (2 × 6000) and start 0. "ended"
    // appears only after both segments have been answered with 200.
    std::string answer = hls::requests_json(s, 0, 0);
    EXPECT_NE(answer.find("\"duration_ms\":12000,\"start_ms\":0"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("ended"), std::string::npos);
    hls::on_response(s, *request_id(answer, "seg0.ts"), 200, 100);
    answer = hls::requests_json(s, 100, 0);
    hls::on_response(s, *request_id(answer, "seg1.ts"), 200, 200);
    answer = hls::requests_json(s, 200, 0);
    EXPECT_EQ(answer, "{\"requests\":[],\"wake\":-1,\"ended\":true,\"duration_ms\":12000,\"start_ms\":0}");
}

TEST(HlsSession, RequestedStartPicksTheSegment) {
    // A start of 13000 ms falls inside segment 2 (12000–18000 ms), and the session start moves
    // back to that segment's start.
    hls::Session s = hls::new_session(kStream, 0, true, 13000);
    auto answer = hls::requests_json(s, 0, 0);
    hls::on_playlist(s, *request_id(answer, "index.m3u8"), vod_playlist(5), kStream, 0);
    EXPECT_EQ(s.queue.front().url, "http://h/live/seg2.ts");
    EXPECT_EQ(s.start, 12000u);
}

// A long on-demand playlist is queued without reading its segments into records: fetching
// from a start in the middle hands out every later segment exactly as the playlist has it
// (address, sub-range carried over the segments passed by, discontinuity), skipping one whose
// range cannot be asked for, and the queue counts them all the while.
TEST(HlsSession, LongOnDemandPlaylistQueuesEverySegmentInOrder) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n";
    for (int i = 0; i < 300; ++i) {
        // Every 37th segment is marked as a discontinuity. Segment 250's range overflows.
        if (i % 37 == 0) text += "#EXT-X-DISCONTINUITY\n";
        if (i == 250) text += "#EXT-X-BYTERANGE:18446744073709551615@5\n";
        else text += "#EXT-X-BYTERANGE:" + std::to_string(1000 + i) + (i % 50 == 0 ? "@0" : "") + "\n";
        // Every third duration is 3.5. Addresses alternate between relative and absolute, repeat
        // for ten segments running and vary by query.
        text += "#EXTINF:" + std::string(i % 3 ? "4.0" : "3.5") + ",\n" + (i % 2 ? "../part" : "/abs/part") +
                std::to_string(i / 10) + ".ts?k=" + std::to_string(i % 7) + "\n";
    }
    text += "#EXT-X-ENDLIST\n";
    const hls::Playlist pl = hls::parse_playlist(text);
    const std::vector<hls::TimelineEntry> timeline = hls::segment_timeline(pl.media.segments);
    const size_t startAt = 100;
    // Ten ms past segment 100's start still lands in segment 100.
    hls::Session s = hls::new_session(kStream, 0, true, timeline[startAt].startMs + 10);
    const auto first = hls::requests_json(s, 0, 0);
    hls::on_playlist(s, *request_id(first, "index.m3u8"), text, kStream, 0);
    hls::on_response(s, *request_id(first, "index.m3u8"), 200, 0);
    // The queue holds 300 − 100 − 1 = 199.
    EXPECT_EQ(s.queue.size(), 300 - startAt - 1);  // segment 250 is never fetched
    int64_t now = 0;
    for (size_t i = startAt; i < pl.media.segments.size(); ++i) {
        const hls::Segment& segment = pl.media.segments[i];
        if (segment.rangeUnreadable) continue;
        EXPECT_EQ(s.queue.front().remainingMs, timeline[i].remainingMs);
        const std::string answer = hls::requests_json(s, now, 0);
        const std::string url = hls::resolve_url(kStream, segment.uri);
        const std::string expected = "\"playlist\":false,\"url\":\"" + url + "\",\"offset\":" +
                                     std::to_string(segment.range->offset) + ",\"length\":" +
                                     std::to_string(segment.range->length) + ",\"discontinuity\":" +
                                     (segment.discontinuity ? "true" : "false") + "}";
        ASSERT_NE(answer.find(expected), std::string::npos) << i << ": " << answer;
        // The request is found by file name and query. The clock moves 1 ms per answer.
        hls::on_response(s, *request_id(answer, url.substr(url.rfind('/') + 1)), 200, ++now);
    }
    EXPECT_TRUE(s.queue.empty());
    EXPECT_NE(hls::requests_json(s, now, 0).find("\"ended\":true"), std::string::npos);
}

TEST(HlsSession, CutShortOnDemandSegmentsRetryThenFail) {
    hls::Session s = started(vod_playlist(3), true);
    int64_t now = 0;
    for (int failure = 1; failure <= 5; ++failure) {
        const std::string answer = hls::requests_json(s, now, 0);
        const auto id = request_id(answer, "seg0.ts");
        ASSERT_TRUE(id) << answer;
        hls::on_response(s, *id, -1, now);
        // A status of -1 marks a cut-short body. The retry delay grows by 1000 ms per failure up
        // to 4000 and then stays at 5000. The sixth failure ends the session.
        EXPECT_EQ(s.retryAt - now, failure <= 4 ? failure * 1000 : 5000);
        now = s.retryAt;
    }
    const std::string answer = hls::requests_json(s, now, 0);
    hls::on_response(s, *request_id(answer, "seg0.ts"), -1, now);
    EXPECT_EQ(s.error, "HLS 分片连续拉取失败");
}

TEST(HlsSession, CutShortLiveSegmentRetriesTwice) {
    hls::Session s = started(live_playlist(0, 5));
    int64_t now = 0;
    // A live segment is retried after 300 ms and then 1000 ms.
    for (int64_t delay : {300, 1000}) {
        const std::string answer = hls::requests_json(s, now, 0);
        const auto id = request_id(answer, "seg3.ts");
        ASSERT_TRUE(id) << answer;
        hls::on_response(s, *id, -1, now);
        EXPECT_EQ(s.retryAt - now, delay);
        now = s.retryAt;
    }
    const std::string answer = hls::requests_json(s, now, 0);
    hls::on_response(s, *request_id(answer, "seg3.ts"), -1, now);
    // The third failure drops the segment and brings the next reload within 500 ms.
    EXPECT_EQ(s.segmentFailures, 3u);
    EXPECT_EQ(s.queue.front().url, "http://h/live/seg4.ts");  // the failed segment is not fetched again
    EXPECT_LE(s.nextReloadAt, now + 500);
}

TEST(HlsSession, HandOvers) {
    hls::Session encrypted = started("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:6,\na.ts\n");
    // Encrypted and fMP4 playlists, and masters with separate audio, are handed off through the
    // system field with no requests. fMP4 and separate audio also set lanes.
    EXPECT_EQ(hls::requests_json(encrypted, 0, 0), "{\"requests\":[],\"wake\":-1,\"system\":\"加密的 HLS\"}");
    hls::Session fmp4 = started("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:6,\na.m4s\n");
    EXPECT_EQ(hls::requests_json(fmp4, 0, 0), "{\"requests\":[],\"wake\":-1,\"lanes\":true,\"system\":\"fMP4 分片\"}");
    hls::Session lanes = started(
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"en.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n");
    EXPECT_EQ(hls::requests_json(lanes, 0, 0),
              "{\"requests\":[],\"wake\":-1,\"lanes\":true,\"system\":\"音轨单独的 HLS\"}");
    hls::Session notPlaylist = started("<html></html>");
    EXPECT_EQ(notPlaylist.error, "非 HLS 清单");
    hls::Session empty = started("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n");
    EXPECT_FALSE(empty.error);  // a master without a variant line is an empty media playlist
}

// Each master points to another master at next.m3u8, resolved against the current address. The
// fourth level ends the session.
TEST(HlsSession, NestedMastersStop) {
    hls::Session s = hls::new_session(kStream, 0, false, 0);
    for (int depth = 1; depth <= 4; ++depth) {
        const std::string answer = hls::requests_json(s, 0, 0);
        const auto id = request_id(answer, ".m3u8");
        ASSERT_TRUE(id) << answer;
        hls::on_playlist(s, *id, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nnext.m3u8\n", s.currentUrl, 0);
    }
    EXPECT_EQ(s.error, "主清单嵌套过深");
}

// The master has two subtitle renditions and two variants, and every variant refers to the
// subtitle group.
const std::string kMasterWithSubs =
    "#EXTM3U\n"
    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"English\",LANGUAGE=\"en\",URI=\"subs/en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"中文\",LANGUAGE=\"zh\",URI=\"subs/zh.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=1280x720,SUBTITLES=\"s\"\nv720.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,SUBTITLES=\"s\"\nv360.m3u8\n";

TEST(HlsSession, SubtitleRenditionFollowsPlayback) {
    hls::Session s = hls::new_session(kStream, 0, true, 0);
    auto answer = hls::requests_json(s, 0, 0);
    hls::on_playlist(s, *request_id(answer, "index.m3u8"), kMasterWithSubs, kStream, 0);
    ASSERT_EQ(s.subtitleRenditions.size(), 2u);
    EXPECT_EQ(s.videoTracks.size(), 2u);
    EXPECT_EQ(s.videoSelected, 0u);
    answer = hls::requests_json(s, 0, 0);
    hls::on_playlist(s, *request_id(answer, "v720.m3u8"), vod_playlist(3), "http://h/live/v720.m3u8", 0);

    // -1 is refused, and choosing the rendition already chosen reports no change.
    EXPECT_FALSE(hls::select_subtitle(s, -1));
    EXPECT_TRUE(hls::select_subtitle(s, 1));
    EXPECT_FALSE(hls::select_subtitle(s, 1));
    // One poll asks for both the zh subtitle playlist and the first video segment.
    answer = hls::requests_json(s, 0, 0);
    const auto subsPlaylist = request_id(answer, "subs/zh.m3u8");
    ASSERT_TRUE(subsPlaylist) << answer;
    const auto segment = request_id(answer, "seg0.ts");
    ASSERT_TRUE(segment);
    hls::on_playlist(s, *subsPlaylist,
                     "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\nzh0.vtt\n#EXTINF:6,\nzh1.vtt\n#EXT-X-ENDLIST\n",
                     "http://h/live/subs/zh.m3u8", 0);
    // With the subtitle playlist loaded, the next poll asks for its first segment.
    answer = hls::requests_json(s, 10, 0);
    const auto vtt = request_id(answer, "subs/zh0.vtt");
    ASSERT_TRUE(vtt) << answer;
    const std::string cue = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n你好\n\n00:00:03.000 --> 00:00:04.000\n再见\n";
    hls::on_playlist(s, *vtt, cue, "http://h/live/subs/zh0.vtt", 20);
    hls::on_response(s, *vtt, 200, 20);
    EXPECT_EQ(s.subtitleOutput.cues.size(), 2u);
    // The same cues again are taken once.
    answer = hls::requests_json(s, 30, 0);
    const auto vtt1 = request_id(answer, "subs/zh1.vtt");
    ASSERT_TRUE(vtt1) << answer;
    hls::on_playlist(s, *vtt1, cue, "http://h/live/subs/zh1.vtt", 40);
    EXPECT_EQ(s.subtitleOutput.cues.size(), 2u);

    // The master again with the renditions at new addresses keeps the choice and moves the tracker.
    s.subtitleTracker.pendingPlaylist.reset();
    s.pendingPlaylist = 999;
    // The first "subs/zh" (seven characters) becomes "subs2/zh".
    const std::string moved = std::string(kMasterWithSubs).replace(kMasterWithSubs.find("subs/zh"), 7, "subs2/zh");
    hls::on_playlist(s, 999, moved, kStream, 50);
    EXPECT_EQ(s.subtitleSelected, 1u);
    EXPECT_EQ(s.subtitleTracker.url, "http://h/live/subs2/zh.m3u8");
}

TEST(HlsSession, TooManyCuesKeepTheNewest) {
    hls::Session s = hls::new_session(kStream, 0, true, 0);
    // Marking the tracker as fetching with id 77 makes that body read as a subtitle segment.
    s.subtitleRenditions.push_back({"http://h/s.m3u8", "x", "en", false});
    ASSERT_TRUE(hls::select_subtitle(s, 0));
    s.subtitleTracker.pendingSegment = 77;
    s.subtitleTracker.state = hls::SubtitleTracker::State::Fetching;
    std::string text = "WEBVTT\n\n";
    for (int i = 0; i < 600; ++i) text += "00:00:01.000 --> 00:00:02.000\ncue " + std::to_string(i) + "\n\n";
    hls::on_playlist(s, 77, text, "", 0);
    // Of the 600 cues only the newest 500 remain.
    ASSERT_EQ(s.subtitleOutput.cues.size(), 500u);
    EXPECT_EQ(s.subtitleOutput.cues.back().text, "cue 599");
}

TEST(HlsEntries, NullSessionsAndAnswers) {
    // Entries that return text send back an error object or an empty list for a null session. Null
    // cues and selection give null and 0, and the entries that return nothing accept null.
    char* text = ffi_hls_requests_json(nullptr, 0, 0);
    EXPECT_STREQ(text, "{\"error\":\"空句柄\"}");
    ffi_free_string(text);
    text = ffi_hls_subtitle_tracks_json(nullptr);
    EXPECT_STREQ(text, "{\"error\":\"空句柄\"}");
    ffi_free_string(text);
    text = ffi_hls_video_tracks_json(nullptr);
    EXPECT_STREQ(text, "{\"tracks\":[]}");
    ffi_free_string(text);
    EXPECT_EQ(ffi_hls_cues_json(nullptr, 0), nullptr);
    EXPECT_EQ(ffi_hls_select_subtitle(nullptr, 0), 0);
    ffi_hls_free(nullptr);
    ffi_hls_on_response(nullptr, 1, 1, 0);
    ffi_hls_session_step(nullptr, 1, nullptr, 0, nullptr, 0);
    ffi_hls_set_video_key(nullptr, "x");
}

TEST(HlsEntries, CuesNearTheReference) {
    // The session is opened with negative numbers for the arguments after the address.
    HlsSession* session = ffi_hls_session_open("http://h/a.m3u8", -5, 1, -7);
    char* answer = ffi_hls_requests_json(session, 0, 0);
    ASSERT_NE(answer, nullptr);
    ffi_free_string(answer);
    const std::string master = kMasterWithSubs;
    // Request 1 is the first playlist request, and its body here is the master.
    ffi_hls_session_step(session, 1, reinterpret_cast<const uint8_t*>(master.data()), master.size(), "http://h/a.m3u8", 0);
    EXPECT_EQ(ffi_hls_select_subtitle(session, 0), 1);
    char* tracks = ffi_hls_subtitle_tracks_json(session);
    EXPECT_EQ(std::string(tracks).rfind("{\"selected\":0,\"tracks\":[{\"label\":", 0), 0u) << tracks;
    ffi_free_string(tracks);
    char* video = ffi_hls_video_tracks_json(session);
    // Without CODECS the key's codec part is empty. The 500000 bandwidth shows as 0.50 Mbps.
    EXPECT_STREQ(video,
                 "{\"tracks\":[{\"key\":\"720:1000000:\",\"label\":\"1280×720，1.00 Mbps\"},"
                 "{\"key\":\"360:500000:\",\"label\":\"640×360，0.50 Mbps\"}],\"selected\":0}");
    ffi_free_string(video);

    // Hand a subtitle segment in directly through the session's state.
    EXPECT_EQ(ffi_hls_cues_json(session, 0), nullptr);
    const std::string vtt = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n00:00:00.000 --> 00:00:01.000\n<b>a\"b</b>\n";
    answer = ffi_hls_requests_json(session, 0, 0);
    const auto id = request_id(answer, "subs/en.m3u8");
    const auto media = request_id(answer, "v720.m3u8");
    ffi_free_string(answer);
    ASSERT_TRUE(id);
    ASSERT_TRUE(media);
    const std::string subs = "#EXTM3U\n#EXTINF:6,\nen0.vtt\n#EXT-X-ENDLIST\n";
    ffi_hls_session_step(session, *id, reinterpret_cast<const uint8_t*>(subs.data()), subs.size(),
                         "http://h/subs/en.m3u8", 0);
    ffi_hls_on_response(session, *id, 200, 0);
    // The media playlist gives the tracker a position to follow.
    const std::string vod = vod_playlist(2);
    ffi_hls_session_step(session, *media, reinterpret_cast<const uint8_t*>(vod.data()), vod.size(), "http://h/v720.m3u8", 0);
    answer = ffi_hls_requests_json(session, 0, 0);
    const auto vttId = request_id(answer, "en0.vtt");
    ffi_free_string(answer);
    ASSERT_TRUE(vttId);
    ffi_hls_session_step(session, *vttId, reinterpret_cast<const uint8_t*>(vtt.data()), vtt.size(), "", 0);
    // The cue starts at MPEGTS 0, and the reference lies just past 2^33. The cue therefore comes
    // out at 2^33 and ends 90000 ticks, one second, later. Markup is stripped and the quote is
    // escaped.
    const int64_t reference = (int64_t{1} << 33) + 100;
    char* cues = ffi_hls_cues_json(session, reference);
    ASSERT_NE(cues, nullptr);
    EXPECT_STREQ(cues, "[{\"start\":8589934592,\"end\":8590024592,\"text\":\"a\\\"b\"}]");
    ffi_free_string(cues);
    // Cues already handed out are not returned again.
    EXPECT_EQ(ffi_hls_cues_json(session, reference), nullptr);
    ffi_hls_free(session);
}

TEST(HlsEntries, ProbePreview) {
    // A byte that is not valid text is replaced in the JSON, and with no base address the segment
    // address stays as written.
    char* answer = ffi_hls_probe_preview("#EXTM3U\n#EXTINF:4,\n\xC3(a.ts\n", nullptr);
    EXPECT_STREQ(answer, "{\"segment\":\"\xEF\xBF\xBD(a.ts\",\"offset\":0,\"length\":2097152}");
    ffi_free_string(answer);
    // A null playlist reads as not HLS.
    answer = ffi_hls_probe_preview(nullptr, nullptr);
    EXPECT_STREQ(answer, "{\"error\":\"非 HLS 清单\"}");
    ffi_free_string(answer);
}

}  // namespace
