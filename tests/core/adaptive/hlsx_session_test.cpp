// HLS with separate renditions: master and media playlists applied to lanes, start positions,
// reloads, failures, switches, the poll's buffer rule and the cue list, on hand-made playlists.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adaptive/dash.h"
#include "adaptive/hlsx.h"
#include "fetch_list.h"

namespace {

const std::string kBase = "http://h/";

std::string media(uint64_t sequence, int count, int seconds, bool ended, const std::string& prefix = "s") {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds) + "\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(sequence) + "\n";
    for (int i = 0; i < count; ++i)
        text += "#EXTINF:" + std::to_string(seconds) + ",\n" + prefix + std::to_string(sequence + uint64_t(i)) + ".ts\n";
    if (ended) text += "#EXT-X-ENDLIST\n";
    return text;
}

hls::MediaPlaylist parsed(const std::string& text) { return hls::parse_playlist(text).media; }

std::string master(const std::string& codecs, const std::string& audioGroup) {
    std::string text = "#EXTM3U\n";
    if (!audioGroup.empty()) text += audioGroup;
    text += "#EXT-X-STREAM-INF:BANDWIDTH=100000,CODECS=\"" + codecs + "\"" + (audioGroup.empty() ? "" : ",AUDIO=\"a\"") +
            "\nvideo.m3u8\n";
    return text;
}

const std::string kThreeAudio =
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"English\",LANGUAGE=\"en\",URI=\"en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Deutsch\",LANGUAGE=\"DEU\",DEFAULT=YES,URI=\"de.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"US English\",LANGUAGE=\"en-US\",URI=\"us.m3u8\"\n";

hlsx::Session loaded(const std::string& text, bool vod = false, int64_t start = 0) {
    hlsx::Session s = hlsx::new_session(kBase + "master.m3u8", 0, vod, start, 1);
    hlsx::load_master(s, text, kBase + "master.m3u8", 0);
    return s;
}

TEST(HlsxMaster, AudioOnlyVariantWithSeparateAudioHasNoMainLane) {
    const hlsx::Session s = loaded(master("mp4a.40.2", kThreeAudio));
    EXPECT_FALSE(s.main);
    ASSERT_TRUE(s.audio);
    EXPECT_EQ(s.audio->playlist_url, kBase + "en.m3u8");
    const hlsx::Session muxed = loaded(master("avc1.64001f,mp4a.40.2", ""));
    ASSERT_TRUE(muxed.main);
    EXPECT_TRUE(muxed.main->carries_audio);
    EXPECT_FALSE(muxed.audio);
}

TEST(HlsxMaster, AudioTrackLanguagesAndTheDefaultRendition) {
    hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio));
    ASSERT_EQ(s.audio_tracks.size(), 3u);
    EXPECT_EQ(s.audio_tracks[0].language, "en");
    EXPECT_EQ(s.audio_tracks[1].language, "deu");
    EXPECT_EQ(s.audio_tracks[2].language, "us english");
    EXPECT_EQ(s.audio_index, 0u) << "the first rendition plays although another is DEFAULT";
    hlsx::Session remembered = hlsx::new_session(kBase + "master.m3u8", 0, false, 0, 1);
    hlsx::select_audio(remembered, 7);
    hlsx::load_master(remembered, master("avc1.64001f,mp4a.40.2", kThreeAudio), kBase + "master.m3u8", 0);
    EXPECT_EQ(remembered.audio_index, 1u) << "an index beyond the list falls back to the DEFAULT one";
    EXPECT_EQ(remembered.audio->playlist_url, kBase + "de.m3u8");
}

TEST(HlsxMaster, MessagesBeforeAndAfterTheFirstFrames) {
    hlsx::Session s = loaded("not a playlist");
    EXPECT_EQ(s.system, "非 HLS 清单");
    EXPECT_FALSE(s.error);
    hlsx::Session started = loaded(media(0, 3, 6, false));
    started.started = true;
    hls::MediaPlaylist encrypted = parsed(media(0, 3, 6, false) + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n");
    encrypted.encrypted = true;
    hlsx::apply_playlist(started, hlsx::LaneId::Main, encrypted, kBase + "v.m3u8", 0);
    EXPECT_EQ(started.error, "加密的 HLS");
}

TEST(HlsxStart, LiveAndOnDemandStartPositions) {
    hlsx::Session live = loaded(media(100, 6, 6, false));
    EXPECT_EQ(live.main->next_sequence, 106u);
    ASSERT_EQ(live.main->queue.size(), 2u) << "starts at the fifth segment";
    hlsx::Session vod = loaded(media(100, 6, 6, true), false, 13000);
    ASSERT_EQ(vod.main->queue.size(), 4u) << "starts at the third segment";
    EXPECT_EQ(vod.vod_start_ms, 12000);
    EXPECT_EQ(vod.vod_duration_ms, 36000);
    const std::string answer = hlsx::requests_json(vod, 0, 0);
    EXPECT_NE(answer.find("\"duration_ms\":36000,\"start_ms\":12000"), std::string::npos) << answer;
}

TEST(HlsxStart, AudioWaitsForTheMainLaneAndAlignsToIt) {
    hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio));
    hls::MediaPlaylist audio = parsed(media(50, 6, 6, false, "a"));
    hlsx::apply_playlist(s, hlsx::LaneId::Audio, audio, kBase + "en.m3u8", 0);
    EXPECT_FALSE(s.audio->started);
    EXPECT_TRUE(s.audio->stash);
    hls::MediaPlaylist video = parsed(media(10, 6, 6, false, "v"));
    hlsx::apply_playlist(s, hlsx::LaneId::Main, video, kBase + "video.m3u8", 0);
    ASSERT_TRUE(s.audio->started);
    EXPECT_EQ(s.audio->next_sequence, 56u);
    EXPECT_EQ(s.audio->queue.front().url.resolved(), kBase + "a54.ts") << "the same distance from the live edge";
}

TEST(HlsxStart, ARenditionReplacedBeforeTheMainLaneStartsCanComeBack) {
    // The first rendition's playlist waits for the main lane; the user picks another and then the
    // first again. The first must still start and fetch, or the session waits for ever.
    hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio), true);
    hls::MediaPlaylist audio = parsed(media(0, 3, 6, true, "a"));
    hlsx::apply_playlist(s, hlsx::LaneId::Audio, audio, kBase + "en.m3u8", 0);
    hlsx::select_audio(s, 2);
    hls::MediaPlaylist video = parsed(media(0, 3, 6, true, "v"));
    hlsx::apply_playlist(s, hlsx::LaneId::Main, video, kBase + "video.m3u8", 0);
    ASSERT_TRUE(s.previous_audio);
    EXPECT_TRUE(s.previous_audio->started);
    hlsx::select_audio(s, 0);
    ASSERT_TRUE(s.audio->started);
    std::string last;
    for (int poll = 0; poll < 20; ++poll) {
        last = hlsx::requests_json(s, poll, 0);
        const auto requests = testsupport::parse_requests(last);
        if (requests.empty() && last.find("\"ended\":true") == std::string::npos) {
            ASSERT_EQ(last.find("\"wake\":-1"), std::string::npos) << "no request, no wake, no end: " << last;
        }
        for (const auto& r : requests) hlsx::complete(s, r.id, 1, poll);
        if (last.find("\"ended\":true") != std::string::npos) break;
    }
    EXPECT_NE(last.find("\"ended\":true"), std::string::npos) << last;
}

// A rendition chosen once the whole on-demand stream has been fetched: the last reported queue
// depth (9 s, from a poll long ago) is stale. With the caller's playback position the new
// audio starts at the segment holding it; without one, where the stale depth says.
TEST(HlsxSwitch, ANewRenditionStartsWherePlaybackStands) {
    struct Case {
        std::optional<int64_t> position90k;
        std::string first;
    };
    for (const Case& c : {Case{7300 * 90, "a3.ts"}, Case{6100 * 90, "a2.ts"}, Case{std::nullopt, "a1.ts"}}) {
        hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio), true);
        hls::MediaPlaylist video = parsed(media(0, 6, 2, true, "v"));
        hlsx::apply_playlist(s, hlsx::LaneId::Main, video, kBase + "video.m3u8", 0);
        s.main->queue.clear();
        s.main->fetch_point = hlsx::TimePoint{12000, 0, 0};
        s.main->last_pts_90k = 11960 * 90;
        s.buffered_ms = 9000;
        hlsx::select_audio(s, 2, c.position90k);
        hls::MediaPlaylist audio = parsed(media(0, 6, 2, true, "a"));
        hlsx::apply_playlist(s, hlsx::LaneId::Audio, audio, kBase + "us.m3u8", 0);
        ASSERT_TRUE(s.audio && s.audio->started);
        ASSERT_FALSE(s.audio->queue.empty());
        EXPECT_EQ(s.audio->queue.front().url.resolved(), kBase + c.first) << c.position90k.value_or(-1);
        EXPECT_EQ(s.audio_from_90k, c.position90k);
    }
}

struct ReloadCase {
    uint64_t sequence;
    int count;
    bool error;
    size_t queued;
};

TEST(HlsxReload, SequenceJumpsAndReordering) {
    for (const ReloadCase c : {ReloadCase{200, 6, false, 6}, ReloadCase{93, 6, true, 2}, ReloadCase{94, 6, false, 2}}) {
        hlsx::Session s = loaded(media(100, 6, 6, false));  // next sequence 106, two queued
        hls::MediaPlaylist reload = parsed(media(c.sequence, c.count, 6, false));
        hlsx::apply_playlist(s, hlsx::LaneId::Main, reload, kBase + "master.m3u8", 1000);
        EXPECT_EQ(s.error.has_value(), c.error) << c.sequence;
        if (c.error) {
            EXPECT_EQ(*s.error, "HLS 直播源序号重排，连续中断");
        }
        EXPECT_EQ(s.main->queue.size(), c.queued) << c.sequence;
    }
}

TEST(HlsxReload, StallEndsAfterThreeIntervals) {
    hlsx::Session s = loaded(media(100, 6, 6, false));
    int64_t now = 0;
    for (int i = 0; i < 8 && !s.error; ++i) {
        now += 3000;
        hls::MediaPlaylist same = parsed(media(100, 6, 6, false));
        hlsx::apply_playlist(s, hlsx::LaneId::Main, same, kBase + "master.m3u8", now);
        if (!s.error) {
            EXPECT_EQ(s.main->reload_at, now + 3000) << "half the interval without new segments";
        }
    }
    EXPECT_EQ(s.error, "HLS 直播源连续 21 秒无新分片");
}

TEST(HlsxFailures, SegmentRetriesThenTheEnd) {
    hlsx::Session s = loaded(media(100, 6, 6, true));
    for (int i = 1; i <= 5; ++i) {
        hlsx::lane_failed(s, hlsx::LaneId::Main, 0, hlsx::FailureKind::Segment);
        EXPECT_EQ(s.main->retry_at, std::min(i, 5) * 1000);
        EXPECT_FALSE(s.error);
    }
    hlsx::lane_failed(s, hlsx::LaneId::Main, 0, hlsx::FailureKind::Segment);
    EXPECT_EQ(s.error, "HLS 分片连续拉取失败");
}

TEST(HlsxFailures, AFailingNewAudioRenditionRestoresThePreviousOne) {
    hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio));
    hlsx::select_audio(s, 2);
    ASSERT_TRUE(s.previous_audio);
    for (int i = 0; i < 6; ++i) hlsx::lane_failed(s, hlsx::LaneId::Audio, 0, hlsx::FailureKind::Playlist);
    EXPECT_FALSE(s.previous_audio);
    EXPECT_EQ(s.audio_index, 0u);
    EXPECT_EQ(s.audio->playlist_url, kBase + "en.m3u8");
    EXPECT_FALSE(s.error);
}

// The rendition being replaced fails for good before it ever started.
hlsx::Session previous_gave_up() {
    hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio), true);
    hlsx::select_audio(s, 2);
    for (int i = 0; i < 6; ++i) hlsx::lane_failed(s, hlsx::LaneId::PreviousAudio, 0, hlsx::FailureKind::Playlist);
    return s;
}

TEST(HlsxFailures, ARenditionThatGaveUpIsLoadedAfreshWhenChosenAgain) {
    hlsx::Session s = previous_gave_up();
    hlsx::select_audio(s, 0);
    ASSERT_TRUE(s.audio);
    EXPECT_FALSE(s.audio->ended);
    EXPECT_EQ(s.audio->playlist_url, kBase + "en.m3u8");
    ASSERT_TRUE(s.previous_audio);
    EXPECT_EQ(s.previous_audio->playlist_url, kBase + "us.m3u8") << "the playing rendition plays on meanwhile";
}

TEST(HlsxFailures, ARestoredRenditionThatGaveUpDoesNotHoldTheEnd) {
    // The new rendition fails too, so the lane restored is the one that gave up; an on-demand
    // stream still ends once the video has been fetched.
    hlsx::Session s = previous_gave_up();
    for (int i = 0; i < 6; ++i) hlsx::lane_failed(s, hlsx::LaneId::Audio, 0, hlsx::FailureKind::Playlist);
    ASSERT_TRUE(s.audio && s.audio->ended);
    hls::MediaPlaylist video = parsed(media(0, 2, 2, true, "v"));
    hlsx::apply_playlist(s, hlsx::LaneId::Main, video, kBase + "video.m3u8", 0);
    std::string last;
    for (int poll = 0; poll < 10 && last.find("\"ended\":true") == std::string::npos; ++poll) {
        last = hlsx::requests_json(s, poll, 0);
        for (const auto& r : testsupport::parse_requests(last)) hlsx::complete(s, r.id, 1, poll);
    }
    EXPECT_NE(last.find("\"ended\":true"), std::string::npos) << last;
}

TEST(HlsxFailures, ASegmentWaitingForAnInitialisationThatGaveUpHoldsNothing) {
    // Audio only, fragmented MP4: the segment arrives before its initialisation, which then fails
    // for good on the rendition being replaced; the new one fails too and the old one comes back.
    hlsx::Session s = loaded(master("mp4a.40.2", kThreeAudio), true);
    ASSERT_FALSE(s.main);
    hls::MediaPlaylist audio = parsed("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\na0.m4s\n#EXT-X-ENDLIST\n");
    hlsx::apply_playlist(s, hlsx::LaneId::Audio, audio, kBase + "en.m3u8", 0);
    hlsx::select_audio(s, 2);
    const auto requests = testsupport::parse_requests(hlsx::requests_json(s, 0, 0));
    std::optional<uint32_t> init, segment;
    for (const auto& r : requests) {
        if (r.url == kBase + "init.mp4") init = r.id;
        if (r.url == kBase + "a0.m4s") segment = r.id;
    }
    ASSERT_TRUE(init && segment);
    const uint8_t bytes[] = {0, 0, 0, 8, 'm', 'o', 'o', 'f'};
    hlsx::feed(s, *segment, bytes);
    hlsx::complete(s, *segment, 1, 0);
    hlsx::complete(s, *init, -1, 0);
    for (int i = 0; i < 5; ++i) hlsx::lane_failed(s, hlsx::LaneId::PreviousAudio, 0, hlsx::FailureKind::Segment);
    for (int i = 0; i < 6; ++i) hlsx::lane_failed(s, hlsx::LaneId::Audio, 0, hlsx::FailureKind::Playlist);
    ASSERT_TRUE(s.audio && s.audio->ended);
    EXPECT_NE(hlsx::requests_json(s, 1, 0).find("\"ended\":true"), std::string::npos);
}

TEST(HlsxFailures, RetryTest) {
    EXPECT_FALSE(hlsx::retry_allowed(std::nullopt, 2, 0, 0, 0).retry);
    EXPECT_EQ(hlsx::retry_allowed(std::nullopt, 0, 0, 0, 0).delay_ms, 300);
    EXPECT_EQ(hlsx::retry_allowed(std::nullopt, 1, 0, 0, 0).delay_ms, 1000);
    // Segment 6 s long starting 5 s ahead of playback, last download 1 s: time to retry.
    EXPECT_TRUE(hlsx::retry_allowed(10000, 0, 21000, 1000, 6000).retry);
    EXPECT_FALSE(hlsx::retry_allowed(10000, 0, 17000, 1000, 6000).retry);
}

TEST(HlsxSubtitles, SelectionAnswers) {
    const std::string withSubs =
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"English\",LANGUAGE=\"en\",URI=\"sub.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.64001f,mp4a.40.2\",SUBTITLES=\"s\"\nvideo.m3u8\n";
    hlsx::Session s = hlsx::new_session(kBase + "master.m3u8", 0, false, 0, 1);
    EXPECT_FALSE(hlsx::select_subtitle(s, 0)) << "remembered before the master";
    hlsx::load_master(s, withSubs, kBase + "master.m3u8", 0);
    EXPECT_TRUE(s.subtitle_on);
    EXPECT_EQ(s.subtitles.url, kBase + "sub.m3u8");
    EXPECT_FALSE(hlsx::select_subtitle(s, 0));
    subs::add_text_cue(s.cues, "x", 1, 2);
    EXPECT_TRUE(hlsx::select_subtitle(s, -1));
    EXPECT_TRUE(s.cues.cues.empty());
    EXPECT_FALSE(hlsx::select_subtitle(s, -1));
}

TEST(HlsxSubtitles, RepeatedCuesOnceAndTheNewestFiveHundred) {
    hlsx::Session s = loaded(media(0, 3, 6, true));
    s.subtitles.state = hls::SubtitleTracker::State::Fetching;
    s.subtitles.pendingSegment = 77;
    std::string doc = "WEBVTT\n\n", tail = doc;
    for (int i = 0; i < 520; ++i) {
        const int ms = i * 100;
        char line[64];
        std::snprintf(line, sizeof line, "00:%02d:%02d.%03d --> 00:%02d:%02d.%03d\n", ms / 60000, ms / 1000 % 60, ms % 1000,
                      (ms + 50) / 60000, (ms + 50) / 1000 % 60, (ms + 50) % 1000);
        doc += line + std::string("cue ") + std::to_string(i) + "\n\n";
        if (i >= 510) tail += line + std::string("cue ") + std::to_string(i) + "\n\n";
    }
    tail += "01:00:00.000 --> 01:00:01.000\nnew cue\n";
    hlsx::on_text(s, 77, doc, kBase + "sub0.vtt", 0);
    ASSERT_EQ(s.cues.cues.size(), 500u);
    EXPECT_EQ(s.cues.cues.back().text, "cue 519");
    EXPECT_EQ(s.cues.recent.size(), 128u);
    s.subtitles.pendingSegment = 78;
    hlsx::on_text(s, 78, tail, kBase + "sub1.vtt", 0);
    EXPECT_EQ(s.cues.cues.size(), 500u);
    EXPECT_EQ(s.cues.cues.back().text, "new cue") << "repeats of known cues are dropped";
    EXPECT_EQ(s.cues.cues[s.cues.cues.size() - 2].text, "cue 519");
    EXPECT_FALSE(hlsx::take_cues(s)) << "no cues before the first frame fixes the time line";
    s.time_base = 0;
    EXPECT_EQ(hlsx::take_cues(s)->size(), 500u);
}

// The first subtitle segment asked for once the main lane fetched 8 s of 1 s segments: the window
// opens a second before where playback stands, which is where the caller's queue ends (the
// earlier of the two lanes it takes from) less the depth it reports; the frames the session
// still holds back from the caller lie beyond that, not behind it.
TEST(HlsxSubtitles, SegmentsAreAskedForFromWherePlaybackStands) {
    struct Case {
        const char* name;
        std::optional<int64_t> mainTaken, audioTaken;  // 90 kHz
        int64_t heldFrom, heldTo;                      // video frames still in the main lane; -1 none
        int64_t buffered;                              // ms
        const char* first;
    } cases[] = {
        {"the video held back while the audio lane lags", 180000, 180000, 183600, 716400, 1000, "sub0.vtt"},
        {"nothing taken yet", std::nullopt, std::nullopt, 0, 716400, 0, "sub0.vtt"},
        {"the caller's sound ends before its pictures", 540000, 360000, 543600, 716400, 1500, "sub1.vtt"},
        {"everything taken", 716400, 716400, -1, -1, 3000, "sub3.vtt"},
    };
    std::string subtitles = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int i = 0; i < 8; ++i) subtitles += "#EXTINF:1,\nsub" + std::to_string(i) + ".vtt\n";
    subtitles += "#EXT-X-ENDLIST\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio), true);
        ASSERT_TRUE(s.main && s.audio);
        s.main->fetch_point = hlsx::TimePoint{8000, 0, 0};
        s.main->last_pts_90k = c.mainTaken;
        s.audio->last_pts_90k = c.audioTaken;
        for (int64_t pts = c.heldFrom; c.heldFrom >= 0 && pts <= c.heldTo; pts += 3600) {
            EsFrame frame;
            frame.kind = 1;
            frame.pts = frame.dts = pts;
            s.main->frames.push_back(std::move(frame));
        }
        hls::restart_subtitles(s.subtitles, kBase + "sub.m3u8");
        hls::take_subtitle_playlist(s.subtitles, subtitles, kBase + "sub.m3u8", 0, true);
        const std::string answer = hlsx::requests_json(s, 10, c.buffered);
        std::string first;
        for (const auto& request : testsupport::parse_requests(answer))
            if (request.url.ends_with(".vtt")) first = request.url;
        EXPECT_EQ(first, kBase + c.first) << answer;
    }
}

TEST(HlsxPoll, FullBufferWaitsWithTheWakeOfTheTarget) {
    hlsx::Session s = loaded(media(100, 6, 6, false) + "#EXT-X-SERVER-CONTROL:HOLD-BACK=8.0\n");
    EXPECT_EQ(s.live_distance_ms, 8000);
    const std::string first = hlsx::requests_json(s, 0, 0);
    ASSERT_EQ(testsupport::parse_requests(first).size(), 1u) << first;
    hlsx::complete(s, testsupport::parse_requests(first)[0].id, 1, 10);
    const std::string full = hlsx::requests_json(s, 20, 12000);
    EXPECT_EQ(full, "{\"requests\":[],\"wake\":4050}");
}

TEST(HlsxPoll, AFailedLiveSegmentThatMayNotBeRetriedIsSkipped) {
    hlsx::Session s = loaded(media(100, 6, 6, false));
    s.started = true;
    const auto requests = testsupport::parse_requests(hlsx::requests_json(s, 0, 0));
    ASSERT_EQ(requests.size(), 1u);
    s.main->segment_failures = 2;
    s.main->reload_at = 6000;
    hlsx::complete(s, requests[0].id, -1, 100);
    EXPECT_FALSE(s.main->segment_in_flight);
    EXPECT_EQ(s.main->queue.size(), 1u) << "the failed segment is dropped";
    EXPECT_EQ(s.main->reload_at, 600) << "the playlist is asked again within 500 ms";
}

TEST(HlsxPoll, LanesThatRanOutHoldNoOneBack) {
    // The audio rendition is shorter than the video: once it has fetched its last segment the
    // main lane goes on alone, and the other way round.
    for (const bool audioShorter : {true, false}) {
        hlsx::Session s = loaded(master("avc1.64001f,mp4a.40.2", kThreeAudio), true);
        hls::MediaPlaylist video = parsed(media(0, audioShorter ? 6 : 2, 2, true, "v"));
        hls::MediaPlaylist audio = parsed(media(0, audioShorter ? 2 : 6, 2, true, "a"));
        hlsx::apply_playlist(s, hlsx::LaneId::Main, video, kBase + "video.m3u8", 0);
        hlsx::apply_playlist(s, hlsx::LaneId::Audio, audio, kBase + "en.m3u8", 0);
        std::string last;
        for (int poll = 0; poll < 20; ++poll) {
            last = hlsx::requests_json(s, poll, 0);
            for (const auto& r : testsupport::parse_requests(last)) hlsx::complete(s, r.id, 1, poll);
            if (last.find("\"ended\":true") != std::string::npos) break;
        }
        EXPECT_NE(last.find("\"ended\":true"), std::string::npos) << last;
    }
}

TEST(HlsxHost, AnHlsPlaylistMakesTheAdaptiveSessionItsHost) {
    dash::Session d = dash::session_new(kBase + "master.m3u8", "", 0, false, 0);
    d.video_key = "key";
    d.ts_subtitle_label = "eng";
    const auto first = testsupport::parse_requests(dash::requests_json(d, 0, 0));
    ASSERT_EQ(first.size(), 1u);
    const std::string text = master("avc1.64001f,mp4a.40.2", kThreeAudio);
    dash::on_manifest(d, first[0].id, text, kBase + "master.m3u8", 0, 0);
    ASSERT_TRUE(d.hlsx);
    EXPECT_FALSE(d.manifest);
    EXPECT_EQ(d.hlsx->video_key, "key");
    EXPECT_EQ(d.hlsx->pending_subtitle_label, "eng");
    EXPECT_FALSE(d.ts_subtitle_label);
    const auto next = testsupport::parse_requests(dash::requests_json(d, 0, 0));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_GT(next[0].id, first[0].id) << "ids continue the host's counter";
    EXPECT_EQ(next[0].url, kBase + "video.m3u8");
    EXPECT_EQ(next[1].url, kBase + "en.m3u8");
}

}  // namespace
