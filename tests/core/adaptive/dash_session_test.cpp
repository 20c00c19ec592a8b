// The DASH session's rules on small hand-made manifests: segment lists, start position, the
// poll's schedule, outcomes, caps on held bodies and the manifest refusals.
#include <gtest/gtest.h>

#include "adaptive/dash.h"
#include "api/session.h"
#include "fetch_list.h"
#include "orbeline/ffi.h"

namespace {

// Read by fixed_wall, which WallClock installs as the session's wall clock source, so every
// wall-clock read during a test sees one fixed instant in milliseconds.
int64_t fixedWall = 0;
int64_t fixed_wall() { return fixedWall; }

// Sets the fixed instant and installs it on construction, and removes the source again on
// destruction; a test must keep it alive for as long as its session reads the wall clock.
struct WallClock {
    explicit WallClock(int64_t ms) {
        fixedWall = ms;
        dash::set_wall_clock_source(fixed_wall);
    }
    ~WallClock() { dash::set_wall_clock_source(nullptr); }
};

// Builds a lane for the representation inside a period that starts at periodStart ms and, when
// periodEnd is given, ends there; the other arguments to new_lane stay the same in every test
// here.
dash::Lane lane_for(const mpd::Representation& rep, int64_t periodStart = 0, std::optional<int64_t> periodEnd = std::nullopt) {
    dash::Place place;
    place.period_start_ms = periodStart;
    place.period_end_ms = periodEnd;
    return dash::new_lane(true, {}, rep, place);
}

// Wraps a segment template in a representation with id "v" that is addressed by that template.
mpd::Representation templated(mpd::SegmentTemplate t) {
    mpd::Representation rep;
    rep.id = "v";
    rep.addressing = std::move(t);
    return rep;
}

TEST(DashSegments, TimelineRepeatsUpToTheNextStart) {
    mpd::SegmentTemplate t;
    t.timescale = 1000;
    // An entry whose repeat is -1 repeats up to the next entry's start: the starts 0, 100, …, 900
    // give ten segments, and the entry at 1000 adds an eleventh, numbered 11 because numbering
    // starts at 1.
    t.timeline = {{0, 100, -1}, {1000, 100, 0}};
    mpd::Manifest m;
    const auto list = dash::segment_list(m, lane_for(templated(t)), 0, std::nullopt);
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list[9].time, 900u);
    EXPECT_EQ(list[10].time, 1000u);
    EXPECT_EQ(list[10].number, 11u);
}

TEST(DashSegments, OpenRepeatInDynamicAndStaticManifests) {
    mpd::SegmentTemplate t;
    t.timescale = 1;
    // The first entry's open repeat is followed by an entry with no start time. The expected five
    // in the dynamic case match 2-tick segments at timescale 1 (2 s each) with starts at 0, 2, 4,
    // 6 and 8 s, all ended by the 10000 ms passed in. The static manifest keeps just one.
    t.timeline = {{0, 2, -1}, {std::nullopt, 0, 5}};
    mpd::Manifest live;
    live.dynamic = true;
    EXPECT_EQ(dash::segment_list(live, lane_for(templated(t)), 10000, std::nullopt).size(), 5u);
    mpd::Manifest vod;
    EXPECT_EQ(dash::segment_list(vod, lane_for(templated(t)), 10000, std::nullopt).size(), 1u);
}

TEST(DashSegments, NumberedTemplates) {
    mpd::SegmentTemplate t;
    t.timescale = 1;
    t.duration = 2;
    mpd::Manifest live;
    live.dynamic = true;
    live.time_shift_buffer_depth_ms = 30000;
    // At 100000 ms with 2 s segments, the newest complete one is index 49 (98–100 s), number 50.
    // The 30 s time-shift depth reaches back to 70 s, which the segment at index 34 (68–70 s)
    // still reaches, so 16 are listed.
    const auto list = dash::segment_list(live, lane_for(templated(t)), 100000, std::nullopt);
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front().number, 35u);  // index 34, start number 1
    EXPECT_EQ(list.back().number, 50u);
    mpd::SegmentTemplate four;
    four.timescale = 1;
    four.duration = 4;
    mpd::Manifest vod;
    // A period that ends at 10000 ms holds 4 s segments at 0–4, 4–8 and 8–10 s: three, the last
    // one cut short by the period's end.
    EXPECT_EQ(dash::segment_list(vod, lane_for(templated(four), 0, 10000), 0, std::nullopt).size(), 3u);
}

// Start index of a live stream with 2-second segments for several list lengths.
size_t live_start(size_t segments) {
    // The session reads wall time 100000 ms. The manifest's availability start keeps its default
    // value but is marked known below.
    WallClock clock(100000);
    dash::Session s = dash::session_new("http://h/m.mpd", "", 0, false, 0);
    mpd::Manifest m;
    m.dynamic = true;
    mpd::Period period;
    period.start_ms = 0;
    mpd::AdaptationSet set;
    set.kind = mpd::ContentKind::Video;
    mpd::SegmentTemplate t;
    t.timescale = 1000;
    t.media = "$Time$";
    // Only the first entry carries a start time, so each later one follows on: segment i starts at
    // 2000 × i ms.
    for (size_t i = 0; i < segments; ++i) t.timeline.push_back({i == 0 ? std::optional<uint64_t>(0) : std::nullopt, 2000, 0});
    set.representations.push_back(templated(t));
    period.adaptation_sets.push_back(set);
    m.periods.push_back(period);
    m.availability_start_known = true;
    s.manifest = m;
    dash::apply_manifest(s, 0);
    // The index of the first segment the lane keeps is its start divided by the 2000 ms segment
    // length.
    return size_t(s.video->segments.front().start_ms / 2000);
}

TEST(DashSegments, LiveStartKeepsTheDelayBehindTheEdge) {
    // Of five 2 s segments (0–10 s), playback starts at the third, 6 s behind the end of the list.
    // With only two, it starts at the first.
    EXPECT_EQ(live_start(5), 2u);
    EXPECT_EQ(live_start(4), 1u);
    EXPECT_EQ(live_start(3), 1u);
    EXPECT_EQ(live_start(2), 0u);
}

TEST(DashSegments, RetryGate) {
    // The first and third calls differ only in their fourth argument, and that argument alone
    // turns the retry off. The allowed retry waits 300 ms.
    EXPECT_TRUE(dash::may_retry_segment(1, 1000, 0, 5000, 2000).retry);
    EXPECT_EQ(dash::may_retry_segment(1, 1000, 0, 5000, 2000).delay_ms, 300);
    EXPECT_FALSE(dash::may_retry_segment(1, 1000, 0, 1000, 2000).retry);
    EXPECT_FALSE(dash::may_retry_segment(3, 0, std::nullopt, 0, 0).retry);
}

TEST(DashSession, KeyListSkipsPiecesThatDoNotRead) {
    // Pieces are comma-separated KID:key pairs. Spaces around them are tolerated, a piece without
    // a colon is dropped, and a KID written as a dashed UUID still reads, so two of the three
    // pieces are kept.
    const auto keys = dash::parse_key_list(
        " 00112233445566778899aabbccddeeff : 0f0e0d0c0b0a09080706050403020100 , nocolon ,"
        "10000000-1000-1000-1000-100000000001:20000000200020002000200000000002");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].first[0], 0x00);
    EXPECT_EQ(keys[1].second[0], 0x20);
}

TEST(DashSession, AudioCodecTestIgnoresCase) {
    std::vector<mpd::AdaptationSet> sets(4);
    // The opus set yields no entry. Both spellings of mp4a.6b map to MP3, because the codec test
    // ignores letter case.
    const char* codecs[] = {"mp4a.40.2", "mp4a.6b", "MP4A.6B", "opus"};
    for (size_t i = 0; i < 4; ++i) {
        sets[i].kind = mpd::ContentKind::Audio;
        mpd::Representation rep;
        rep.codecs = codecs[i];
        sets[i].representations.push_back(rep);
    }
    const auto entries = dash::audio_tracks(sets);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].codec, CodecKind::Aac);
    EXPECT_EQ(entries[1].codec, CodecKind::Mp3);
    EXPECT_EQ(entries[2].codec, CodecKind::Mp3);  // "mp4a.6B" is MPEG audio too
}

using testsupport::take;

// Opens a session and hands it a manifest text; answers the handle.
SessionHandle* opened_with(const std::string& manifest, int64_t now = 0) {
    SessionHandle* h = ffi_dash_session_open("http://h/m.mpd", "", 0, 0, 0);
    // Before any manifest exists, the only request is for the manifest itself, under id 1, with no
    // wake time. The step call below answers that id with the text.
    const std::string first = take(ffi_dash_session_requests_json(h, now, 0));
    EXPECT_EQ(first, "{\"requests\":[{\"id\":1,\"playlist\":true,\"url\":\"http://h/m.mpd\",\"offset\":0,\"length\":0}],\"wake\":-1}");
    ffi_dash_session_step(h, 1, reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size(), "", now, 0);
    return h;
}

TEST(DashSession, LiveNumberedTemplateNeedsAnAvailabilityStart) {
    SessionHandle* h = opened_with(
        "<MPD type=\"dynamic\"><Period><AdaptationSet contentType=\"video\"><Representation id=\"v\">"
        "<SegmentTemplate duration=\"2\" media=\"$Number$\"/></Representation></AdaptationSet></Period></MPD>");
    // Without availabilityStartTime, a numbered live template has no instant to count segments
    // from, so the next poll carries the error instead of requests.
    EXPECT_NE(take(ffi_dash_session_requests_json(h, 0, 0)).find("DASH 直播清单里没有可用的开始时间"), std::string::npos);
    ffi_session_free(h);
}

TEST(DashSession, FirstTextThatIsNoManifestStops) {
    SessionHandle* h = opened_with("not a manifest");
    // Text that does not parse as an MPD ends the session at the next poll with an error.
    EXPECT_NE(take(ffi_dash_session_requests_json(h, 0, 0)).find("非 DASH 清单"), std::string::npos);
    ffi_session_free(h);
}

// Four seconds of 2-tick segments at timescale 1 give s1.m4s and s2.m4s after init.mp4.
const std::string kStatic =
    "<MPD type=\"static\" mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet contentType=\"video\">"
    "<Representation id=\"v\" codecs=\"avc1.64001f\"><SegmentTemplate timescale=\"1\" duration=\"2\" "
    "initialization=\"init.mp4\" media=\"s$Number$.m4s\"/></Representation></AdaptationSet></Period></MPD>";

TEST(DashSession, EarlyBodyOverflowDiscardsTheWholeBodyAndFailsTheRequest) {
    SessionHandle* h = opened_with(kStatic);
    const std::string answer = take(ffi_dash_session_requests_json(h, 0, 0));
    // The initialization and the first segment are asked for together.
    ASSERT_NE(answer.find("init.mp4"), std::string::npos) << answer;
    ASSERT_NE(answer.find("s1.m4s"), std::string::npos) << answer;
    dash::Lane& lane = *h->adaptive->video;
    // Of the two requests, in_flight_id names the media segment's request; that request's early
    // body is the one watched here.
    const uint32_t segmentId = lane.in_flight_id;
    // Each chunk is one byte over half the cap. The first fits, and the second brings the held
    // total to kMaxEarlyBody + 2, past the cap.
    std::vector<uint8_t> chunk(dash::kMaxEarlyBody / 2 + 1, 0);
    ffi_dash_session_feed(h, segmentId, chunk.data(), chunk.size());
    ASSERT_TRUE(lane.early_body);
    EXPECT_EQ(lane.early_body->size(), chunk.size());
    ffi_dash_session_feed(h, segmentId, chunk.data(), chunk.size());
    // The overflow empties the whole held body, not just the excess, and the state drops to 0.
    EXPECT_TRUE(lane.early_body->empty());
    EXPECT_EQ(lane.early_body_state, 0);
    // A later chunk of the same request is not taken either.
    ffi_dash_session_feed(h, segmentId, chunk.data(), 10);
    EXPECT_TRUE(lane.early_body->empty());
    // Completing with success afterwards does not bring back the discarded body or change the
    // state.
    ffi_dash_session_complete(h, segmentId, 1, 0);
    EXPECT_EQ(lane.early_body_state, 0);
    ffi_session_free(h);
}

TEST(DashSession, ManifestTextOverflowFailsTheFetch) {
    SessionHandle* h = ffi_dash_session_open("http://h/m.mpd", "", 0, 0, 0);
    take(ffi_dash_session_requests_json(h, 0, 0));
    // Two 600000-byte chunks make 1200000 bytes, more than the manifest text is allowed to hold,
    // so the held text is emptied.
    std::vector<uint8_t> chunk(600000, 'x');
    ffi_dash_session_feed(h, 1, chunk.data(), chunk.size());
    ffi_dash_session_feed(h, 1, chunk.data(), chunk.size());
    EXPECT_TRUE(h->adaptive->manifest_text.empty());
    // Stepping the manifest request with no body then counts one manifest failure and schedules
    // the next try 1000 ms after now, which here is 0.
    ffi_dash_session_step(h, 1, nullptr, 0, "", 0, 0);
    EXPECT_EQ(h->adaptive->manifest_failures, 1u);
    EXPECT_EQ(h->adaptive->manifest_retry_at_ms, 1000);
    ffi_session_free(h);
}

// A live presentation whose only lane streams one whole resource: once the resource has run out,
// the session keeps asking for the manifest (a later period may follow) and reports the stall
// only when nothing new has come for the stall time after the resource's last bytes.
TEST(DashSession, LiveSingleResourceThatRunsOutKeepsAskingForTheManifest) {
    WallClock clock(100000);
    const std::string live =
        "<MPD type=\"dynamic\"><Period><AdaptationSet contentType=\"audio\"><Representation id=\"a\" "
        "codecs=\"mp4a.40.2\"><BaseURL>a.mp4</BaseURL></Representation></AdaptationSet></Period></MPD>";
    SessionHandle* h = opened_with(live);
    // A representation with only a BaseURL is streamed as one resource, fetched in ranges of
    // 2097152 bytes starting at offset 0.
    EXPECT_EQ(take(ffi_dash_session_requests_json(h, 0, 0)),
              "{\"requests\":[{\"id\":2,\"playlist\":false,\"url\":\"http://h/a.mp4\",\"offset\":0,\"length\":2097152}],"
              "\"wake\":-1}");
    // A 16-byte "free" box: the 32-bit big-endian size 16, the type, and eight zero bytes.
    const std::vector<uint8_t> free = {0, 0, 0, 16, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
    ffi_dash_session_feed(h, 2, free.data(), free.size());
    ffi_dash_session_complete(h, 2, 1, 20000);  // a short chunk: the resource ends here
    // The resource has run out, so the next poll asks for the manifest again, since a refresh may
    // bring more.
    const std::string ranOut = take(ffi_dash_session_requests_json(h, 20000, 0));
    EXPECT_NE(ranOut.find("{\"id\":3,\"playlist\":true,\"url\":\"http://h/m.mpd\""), std::string::npos) << ranOut;
    ffi_dash_session_step(h, 3, reinterpret_cast<const uint8_t*>(live.data()), live.size(), "", 21000, 0);
    // A refresh with nothing new leaves no request, only a wake in 1000 ms.
    EXPECT_EQ(take(ffi_dash_session_requests_json(h, 21000, 0)), "{\"requests\":[],\"wake\":1000}");
    const std::string again = take(ffi_dash_session_requests_json(h, 36000, 0));
    EXPECT_NE(again.find("{\"id\":4,\"playlist\":true"), std::string::npos) << again;
    ffi_dash_session_step(h, 4, reinterpret_cast<const uint8_t*>(live.data()), live.size(), "", 36000, 0);
    // The stall is counted from the resource's last bytes at 20000 ms. At 36000 ms that is 16
    // seconds, the figure the error reports.
    EXPECT_EQ(take(ffi_dash_session_requests_json(h, 36000, 0)),
              "{\"requests\":[],\"wake\":-1,\"error\":\"DASH 直播源连续 16 秒无新分片\"}");
    ffi_session_free(h);
}

// A refresh that describes a live lane's representation by segments while the lane streams it as
// one resource: the lane keeps fetching the way it was built, so it asks for the manifest again
// rather than holding segments it never fetches.
TEST(DashSession, LiveLaneKeepsItsWayOfFetchingWhenARefreshReaddressesItsRepresentation) {
    WallClock clock(100000);
    const std::string whole =
        "<MPD type=\"dynamic\"><Period><AdaptationSet contentType=\"video\"><Representation id=\"v\" "
        "codecs=\"avc1.64001f\"><BaseURL>v.mp4</BaseURL></Representation></AdaptationSet></Period></MPD>";
    const std::string listed =
        "<MPD type=\"dynamic\"><Period><AdaptationSet contentType=\"video\"><Representation id=\"v\" "
        "codecs=\"avc1.64001f\"><SegmentList duration=\"2\"><SegmentURL media=\"a.m4s\"/></SegmentList>"
        "</Representation></AdaptationSet></Period></MPD>";
    SessionHandle* h = opened_with(whole);
    EXPECT_NE(take(ffi_dash_session_requests_json(h, 0, 0)).find("{\"id\":2,\"playlist\":false,\"url\":\"http://h/v.mp4\""),
              std::string::npos);
    ffi_dash_session_complete(h, 2, 1, 1000);  // nothing came: the resource is empty
    EXPECT_NE(take(ffi_dash_session_requests_json(h, 1000, 0)).find("{\"id\":3,\"playlist\":true"), std::string::npos);
    ffi_dash_session_step(h, 3, reinterpret_cast<const uint8_t*>(listed.data()), listed.size(), "", 1000, 0);
    // The refresh lists a.m4s for the same representation, yet the lane built to stream v.mp4
    // whole takes none of those segments.
    EXPECT_TRUE(h->adaptive->video->segments.empty());
    const std::string next = take(ffi_dash_session_requests_json(h, 2000, 0));
    EXPECT_NE(next.find("{\"id\":4,\"playlist\":true"), std::string::npos) << next;
    ffi_session_free(h);
}

// A static presentation whose audio runs three segments past the end of its video: the audio lane
// is not held back by a video lane that has nothing left to fetch, and the stream ends.
TEST(DashSession, AudioThatOutlastsItsVideoIsFetchedToTheEnd) {
    SessionHandle* h = opened_with(
        "<MPD type=\"static\" mediaPresentationDuration=\"PT8S\"><Period><AdaptationSet contentType=\"video\">"
        "<Representation id=\"v\" codecs=\"avc1.64001f\"><SegmentList duration=\"2\"><SegmentURL media=\"v1.m4s\"/>"
        "</SegmentList></Representation></AdaptationSet><AdaptationSet contentType=\"audio\"><Representation id=\"a\" "
        "codecs=\"mp4a.40.2\"><SegmentList duration=\"2\"><SegmentURL media=\"a1.m4s\"/><SegmentURL media=\"a2.m4s\"/>"
        "<SegmentURL media=\"a3.m4s\"/><SegmentURL media=\"a4.m4s\"/></SegmentList></Representation></AdaptationSet>"
        "</Period></MPD>");
    std::vector<std::string> fetched;
    std::string answer = take(ffi_dash_session_requests_json(h, 0, 0));
    // Every request is completed as successful with no body. At most eight polls are made.
    for (int poll = 0; poll < 8 && answer.find("\"ended\":true") == std::string::npos; ++poll) {
        for (const testsupport::FetchRequest& r : testsupport::parse_requests(answer)) {
            fetched.push_back(r.url);
            ffi_dash_session_complete(h, r.id, 1, 0);
        }
        answer = take(ffi_dash_session_requests_json(h, 0, 0));
    }
    // The single video segment comes first; the audio lane then goes on through all four of its
    // segments.
    EXPECT_EQ(fetched, (std::vector<std::string>{"http://h/v1.m4s", "http://h/a1.m4s", "http://h/a2.m4s", "http://h/a3.m4s",
                                                 "http://h/a4.m4s"}));
    EXPECT_NE(answer.find("\"ended\":true"), std::string::npos) << answer;
    ffi_session_free(h);
}

TEST(DashSession, NeutralAnswersForOtherKinds) {
    SessionHandle* ts = ffi_ts_session_new();
    // A handle of another kind, or a null one, gets a JSON error or an empty list instead of a
    // DASH answer.
    EXPECT_EQ(take(ffi_dash_session_requests_json(ts, 0, 0)), "{\"error\":\"没有句柄\"}");
    EXPECT_EQ(take(ffi_dash_session_video_tracks_json(ts)), "{\"tracks\":[]}");
    EXPECT_EQ(take(ffi_dash_session_requests_json(nullptr, 0, 0)), "{\"error\":\"没有句柄\"}");
    ffi_session_free(ts);
}

TEST(DashSession, ResetLeavesAFailedSession) {
    SessionHandle* h = opened_with(kStatic);
    // After a reset, the session no longer holds DASH state, and its next poll reports an internal
    // error.
    session::reset(*h);
    EXPECT_NE(take(ffi_dash_session_requests_json(h, 0, 0)).find("DASH 内部错误"), std::string::npos);
    ffi_session_free(h);
}

TEST(DashSession, SegmentIndexVersionOne) {
    // The box header, with its size patched in below, then version 1 with zero flags, reference ID
    // 1 and timescale 1000 (0x03E8).
    std::vector<uint8_t> sidx = {0, 0, 0, 0, 's', 'i', 'd', 'x', 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x03, 0xE8};
    for (int i = 0; i < 8; ++i) sidx.push_back(0);                    // earliest presentation time
    for (int i = 0; i < 7; ++i) sidx.push_back(0);
    sidx.push_back(10);                                                // first offset
    sidx.insert(sidx.end(), {0, 0, 0, 3});                             // reserved, three references
    // Three references of 100, 200 and 50 bytes, each lasting 2000 ticks (0x07D0). The 0x90 byte
    // sets starts-with-SAP and SAP type 1.
    for (uint8_t size : {100, 200, 50}) sidx.insert(sidx.end(), {0, 0, 0, size, 0, 0, 0x07, 0xD0, 0x90, 0, 0, 0});
    // The size fits in the low byte: 20 header bytes, plus 16 for the version-1 time and offset,
    // plus 4 for the count, plus 3 × 12 for the references, gives 76.
    sidx[3] = uint8_t(sidx.size());
    const auto entries = dash::read_segment_index(sidx, 1000);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    // Offsets count from the byte after the box: the index's offset 1000, plus its 76 bytes, plus
    // the first offset 10, gives 1086.
    EXPECT_EQ((*entries)[0].offset, 1000 + sidx.size() + 10);
    EXPECT_EQ((*entries)[1].offset, (*entries)[0].offset + 100);
    // The third reference starts after two 2000-tick durations: 4000 ticks at timescale 1000 is
    // 4000 ms.
    EXPECT_EQ((*entries)[2].start_ms, 4000);
    sidx[sidx.size() - 12] |= 0x80;  // a reference to another index
    // The flipped bit is in the last of the three references, and that one reference makes the
    // whole index unreadable.
    EXPECT_FALSE(dash::read_segment_index(sidx, 0));
}

// An audio choice once the whole static stream has been fetched, the last reported queue depth
// (6 s, from a poll long ago) stale: with the caller's playback position the new rendition starts
// at the segment holding it; without one, where the stale depth says.
TEST(DashSession, ANewAudioRenditionStartsWherePlaybackStands) {
    struct Case {
        int64_t position90k;
        const char* first;
    };
    // 5100 ms falls in the third 2 s segment (4–6 s), so f3 comes first. With no position (-1),
    // the last picture at 7900 ms less the 6000 ms depth gives 1900 ms, inside the first segment,
    // f1.
    for (const Case& c : {Case{5100 * 90, "http://h/f3.m4s"}, Case{-1, "http://h/f1.m4s"}}) {
        SessionHandle* h = opened_with(
            "<MPD type=\"static\" mediaPresentationDuration=\"PT8S\"><Period><AdaptationSet contentType=\"video\">"
            "<Representation id=\"v\" codecs=\"avc1.64001f\"><SegmentList duration=\"2\"><SegmentURL media=\"v1.m4s\"/>"
            "<SegmentURL media=\"v2.m4s\"/><SegmentURL media=\"v3.m4s\"/><SegmentURL media=\"v4.m4s\"/></SegmentList>"
            "</Representation></AdaptationSet><AdaptationSet contentType=\"audio\" lang=\"en\"><Representation id=\"e\" "
            "codecs=\"mp4a.40.2\"><SegmentList duration=\"2\"><SegmentURL media=\"e1.m4s\"/><SegmentURL media=\"e2.m4s\"/>"
            "<SegmentURL media=\"e3.m4s\"/><SegmentURL media=\"e4.m4s\"/></SegmentList></Representation></AdaptationSet>"
            "<AdaptationSet contentType=\"audio\" lang=\"fr\"><Representation id=\"f\" codecs=\"mp4a.40.2\"><SegmentList "
            "duration=\"2\"><SegmentURL media=\"f1.m4s\"/><SegmentURL media=\"f2.m4s\"/><SegmentURL media=\"f3.m4s\"/>"
            "<SegmentURL media=\"f4.m4s\"/></SegmentList></Representation></AdaptationSet></Period></MPD>");
        std::string answer = take(ffi_dash_session_requests_json(h, 0, 0));
        for (int poll = 0; poll < 12 && answer.find("\"ended\":true") == std::string::npos; ++poll) {
            for (const testsupport::FetchRequest& r : testsupport::parse_requests(answer)) ffi_dash_session_complete(h, r.id, 1, 0);
            answer = take(ffi_dash_session_requests_json(h, 0, 0));
        }
        EXPECT_NE(answer.find("\"ended\":true"), std::string::npos) << answer;
        take(ffi_dash_session_requests_json(h, 0, 6000));  // the depth last reported, long before the choice
        dash::Session& s = *h->adaptive;
        // The bodies here were empty and delivered no frames, so the video's last handed-out time
        // is set by hand.
        if (s.video) s.video->last_pts_90k = 7900 * 90;  // the last picture handed out
        // Audio index 1 is the second audio set, the French representation whose segments are
        // named f.
        EXPECT_EQ(ffi_session_select_audio(h, 1, c.position90k), 0);
        std::vector<std::string> fetched;
        for (const testsupport::FetchRequest& r : testsupport::parse_requests(take(ffi_dash_session_requests_json(h, 0, 6000))))
            fetched.push_back(r.url);
        EXPECT_EQ(fetched.empty() ? "" : fetched.front(), c.first) << c.position90k;
        ffi_session_free(h);
    }
}

}  // namespace

// Two subtitle sets of one language are told apart by their place in the list, and a remembered
// label finds the set it was taken from; a set of its own language keeps its bare label.
TEST(DashSession, RepeatedSubtitleLabelsAreNumbered) {
    // Builds one text set per language, with a representation id that includes the language so the
    // sets stay distinct.
    auto text = [](const char* lang) {
        return std::string("<AdaptationSet contentType=\"text\" lang=\"") + lang +
               "\"><Representation id=\"t" + lang + "\" codecs=\"stpp\"><SegmentTemplate timescale=\"1\" duration=\"2\" "
               "initialization=\"i.mp4\" media=\"t$Number$.m4s\"/></Representation></AdaptationSet>";
    };
    std::string manifest = kStatic;
    // Two English sets and a Chinese one go in before the period's end, after the video set of
    // kStatic.
    manifest.insert(manifest.find("</Period>"), text("en") + text("zh") + text("en"));
    SessionHandle* h = opened_with(manifest);
    const std::string tracks = take(ffi_dash_session_subtitle_tracks_json(h));
    // The English labels carry their places among the subtitle sets, 1 and 3, while the only
    // Chinese set keeps its bare label. Nothing is selected yet, so selected is -1.
    EXPECT_EQ(tracks, "{\"selected\":-1,\"tracks\":[{\"label\":\"英文（字幕 1）\"},{\"label\":\"中文\"},"
                      "{\"label\":\"英文（字幕 3）\"}]}");
    // A remembered label finds the set at index 2, the third in the list, among the labels joined
    // by newlines.
    EXPECT_EQ(ffi_pick_subtitle_language("英文（字幕 1）\n中文\n英文（字幕 3）", "英文（字幕 3）"), 2);
    ffi_session_free(h);
}
