// TSEngine with HLS and DASH input that is too large, of the wrong kind, addressed by a scheme the
// player may not open, cut off, redirected elsewhere, or carrying a huge subtitle track: obplay
// plays it headless from a local server, and each run ends as the engine promises, never hangs,
// and shows only pictures ffmpeg decodes from the segments it was allowed to fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include <QUrl>

#include "ServedStreams.h"
#include "test_hooks_required.h"
#include "bridge/RuleFile.h"
#include "stream_server.h"
#include "stream_servers.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

bool has(const Played& played, const std::string& line) {
    return std::find(played.events.begin(), played.events.end(), line) != played.events.end();
}

std::string eventsOf(const Played& played) { return testing::PrintToString(played.events); }

// Four one-second transport-stream segments of 3 Mbit/s (over 100 000 bytes in the first third of
// each) and a small DASH stream, made once per build tree aside and renamed into place whole, as test programs run side
// by side.
fs::path segmentsFolder() {
    const fs::path done = testsupport::work_dir("engine_adaptive_input") / "segments";
    if (fs::exists(done)) return done;
    const fs::path aside = testsupport::work_dir("engine_adaptive_input") / ("segments.part" + std::to_string(::getpid()));
    fs::remove_all(aside);
    fs::create_directories(aside);
    if (testsupport::run("cd " + testsupport::shell_quote(aside) +
                         " && ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
                         "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p "
                         "-b:v 3M -minrate 3M -maxrate 3M -bufsize 1M -x264-params nal-hrd=cbr -c:a aac -b:a 64k -bitexact "
                         "-muxdelay 0 -muxpreload 0 -f hls -hls_time 1 -hls_playlist_type vod "
                         "-hls_segment_filename 'seg%d.ts' index.m3u8 && mkdir dash && cd dash && "
                         "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=192x108:rate=25 -t 4 -c:v libx264 -g 25 "
                         "-pix_fmt yuv420p -bitexact -f dash -seg_duration 1 manifest.mpd") != 0)
        return {};
    std::error_code taken;
    fs::rename(aside, done, taken);
    if (taken) fs::remove_all(aside);
    return done;
}

std::string vodPlaylist(const std::vector<std::string>& segments) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (const auto& segment : segments) text += "#EXTINF:1.000000,\n" + segment + "\n";
    return text + "#EXT-X-ENDLIST\n";
}

class AdaptiveInput : public Served {
protected:
    static void SetUpTestSuite() {
        Served::SetUpTestSuite();
        if (HasFatalFailure()) return;
        const fs::path made = segmentsFolder();
        ASSERT_FALSE(made.empty());
        fs::copy(made, *folder_ / "segs", fs::copy_options::recursive | fs::copy_options::skip_existing);
        // The server's fault and redirect paths serve files from the top of its folder.
        for (int n = 0; n < 4; ++n)
            fs::copy_file(made / ("seg" + std::to_string(n) + ".ts"), *folder_ / ("segs_" + std::to_string(n) + ".ts"),
                          fs::copy_options::skip_existing);
        references_ = new std::vector<std::vector<testsupport::FrameLine>>();
        for (int n = 0; n < 4; ++n)
            references_->push_back(testsupport::ffmpeg_frame_md5(made / ("seg" + std::to_string(n) + ".ts")));
        fs::create_directories(*folder_ / "bad");
        // A second server over the same folder: another origin for redirected fetches.
        other_ = new testsupport::ChildProcess();
        otherPort_ = testsupport::start_stream_server(*other_, *folder_, *folder_ / "other.log");
        ASSERT_NE(otherPort_, 0);
    }
    static void TearDownTestSuite() {
        delete other_;
        delete references_;
        Served::TearDownTestSuite();
    }

    // Which segments (0 to 3) the played pictures came from; a picture that is no segment's
    // picture in ffmpeg's decode fails the test.
    static std::vector<bool> segmentsShown(const Played& played) {
        std::vector<bool> shown(references_->size(), false);
        for (const auto& frame : played.frames) {
            bool known = false;
            for (size_t n = 0; n < references_->size(); ++n)
                for (const auto& line : (*references_)[n])
                    if (line.md5 == frame.md5) known = shown[n] = true;
            EXPECT_TRUE(known) << "picture at " << frame.pts << " is not ffmpeg's";
        }
        return shown;
    }

    // The requests a server saw, as its /headers answer lists them.
    static std::string seenBy(uint16_t port) {
        std::string seen;
        testsupport::run("curl -s http://127.0.0.1:" + std::to_string(port) + "/headers", &seen);
        return seen;
    }

    static inline std::vector<std::vector<testsupport::FrameLine>>* references_ = nullptr;
    static inline testsupport::ChildProcess* other_ = nullptr;
    static inline uint16_t otherPort_ = 0;
};

// A first manifest over 4 MiB is never handed to a session: the run fails with the DASH text
// (the HLS one is checked beside the other adaptive streams).
TEST_F(AdaptiveInput, FirstManifestOverFourMebibytesFails) {
    std::string text = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                       "mediaPresentationDuration=\"PT4S\" minBufferTime=\"PT1S\">\n";
    while (text.size() <= 4194304) text += "<!-- padding padding padding padding padding padding padding padding -->\n";
    testsupport::write_file(*folder_ / "bad" / "big.mpd", text);
    const Played played = play(url("bad/big.mpd"));
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_TRUE(has(played, "failed DASH 清单过大")) << eventsOf(played);
    EXPECT_TRUE(played.frames.empty());
}

// What plain HLS fetches but neither adaptive session can play goes to the system player: a
// segment that is a web page (shorter than the bytes a segment start is checked on, so checked
// at its end) and an AES-128 encrypted playlist.
struct HandOverCase {
    const char* name;
    const char* playlist;
};

void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

class AdaptiveHandOver : public AdaptiveInput, public testing::WithParamInterface<HandOverCase> {};

TEST_P(AdaptiveHandOver, GoesToTheSystemPlayer) {
    testsupport::write_file(*folder_ / "bad" / (std::string(GetParam().name) + ".m3u8"), GetParam().playlist);
    const Played played = play(url("bad/" + std::string(GetParam().name) + ".m3u8"));
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_TRUE(has(played, "notTS 2")) << eventsOf(played);
    EXPECT_TRUE(played.frames.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptiveHandOver,
    testing::Values(HandOverCase{"webpage", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n/page.html\n#EXT-X-ENDLIST\n"},
                    HandOverCase{"encrypted", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"/key\"\n"
                                              "#EXTINF:1.0,\n/segs/seg0.ts\n#EXT-X-ENDLIST\n"}),
    [](const testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

// Segment addresses from a playlist or manifest in schemes other than http and https are never
// opened, even when they name real segments on this machine or this server: they count as
// unusable addresses. Plain HLS passes over them and ends with the http segment's pictures only;
// the DASH session retries them until it gives up. (An inline "data:" address has no "//" and
// resolves against the playlist like a relative path, so it never reaches the engine as one.)
struct SchemeCase {
    const char* name;
    const char* address;
    const char* end;
    std::vector<bool> shown;  // which of the four transport-stream segments showed
};

void PrintTo(const SchemeCase& c, std::ostream* out) { *out << c.name; }

class AdaptiveSchemes : public AdaptiveInput, public testing::WithParamInterface<SchemeCase> {};

TEST_P(AdaptiveSchemes, SegmentsInOtherSchemesAreNeverOpened) {
    const fs::path local = *folder_ / "segs";
    // Percent-encoded: a raw space of the build tree's path would make it no address at all.
    const auto fileUrl = [](const fs::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded).toStdString();
    };
    const std::string server = "127.0.0.1:" + std::to_string(port_);
    testsupport::write_file(*folder_ / "bad" / "schemes.m3u8",
                            vodPlaylist({"/segs/seg0.ts", fileUrl(local / "seg1.ts"), "smb://" + server + "/segs/seg2.ts",
                                         "ftp://" + server + "/segs/seg3.ts", "data://" + server + "/segs/seg1.ts"}));
    const auto bytes = testsupport::read_file(local / "dash" / "manifest.mpd");
    std::string manifest(bytes.begin(), bytes.end());
    const auto period = manifest.find("<Period");
    ASSERT_NE(period, std::string::npos);
    manifest.insert(period, "<BaseURL>" + fileUrl(local / "dash") + "/</BaseURL>\n");
    testsupport::write_file(*folder_ / "bad" / "schemes.mpd", manifest);
    const Played played = play(url(GetParam().address));
    ASSERT_NE(played.exitCode, 124) << "obplay hung: " << eventsOf(played);
    EXPECT_TRUE(has(played, GetParam().end)) << eventsOf(played);
    EXPECT_EQ(segmentsShown(played), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptiveSchemes,
    testing::Values(SchemeCase{"hls", "bad/schemes.m3u8", "ended", {true, false, false, false}},
                    SchemeCase{"dash", "bad/schemes.mpd", "disconnected DASH 分片连续拉取失败", {false, false, false, false}}),
    [](const testing::TestParamInfo<SchemeCase>& info) { return std::string(info.param.name); });

// A live fragmented-MP4 playlist (played by the renditions session) whose refreshes grow beyond
// 4 MiB: each refresh is cut off and reported as failed before any of it was used, the segments
// of the first answer still play, and the session's repeated-failure text ends the run. (The
// same for plain HLS is checked beside the other adaptive streams.)
TEST_F(AdaptiveInput, RefreshedFragmentedPlaylistOverFourMebibytesEndsAsRepeatedFailures) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                       "#EXT-X-MAP:URI=\"/segs/dash/init-stream0.m4s\"\n";
    for (int n = 1; n <= 4; ++n) text += "#EXTINF:1.000000,\n/segs/dash/chunk-stream0-0000" + std::to_string(n) + ".m4s\n";
    testsupport::write_file(*folder_ / "growing_fmp4.m3u8", text);
    const Played played = play(url("grows/growing_fmp4.m3u8"));
    ASSERT_NE(played.exitCode, 124) << "obplay hung: " << eventsOf(played);
    EXPECT_TRUE(has(played, "disconnected HLS 连续拉取失败")) << eventsOf(played);
    EXPECT_TRUE(has(played, "info engine NativeMedia · HLS（fMP4 分片）")) << eventsOf(played);
    EXPECT_FALSE(played.frames.empty());
    const std::string seen = seenBy(port_);
    size_t fetched = 0;
    for (size_t at = 0; (at = seen.find("('/grows/growing_fmp4.m3u8'", at)) != std::string::npos; ++at) ++fetched;
    EXPECT_GE(fetched, 2u);
}

// A segment whose connection drops after more than 100 000 of its bytes reached the demuxer is
// reported as partly played: it is not fetched again, the next segment follows it as one after
// a break, and the stream plays to its end with ffmpeg's pictures only.
TEST_F(AdaptiveInput, SegmentCutOffAfterItsStartIsPassedOver) {
    ASSERT_GT(fs::file_size(*folder_ / "segs_2.ts") / 3, 100000u);
    testsupport::write_file(*folder_ / "bad" / "cut.m3u8",
                            vodPlaylist({"/segs/seg0.ts", "/segs/seg1.ts", "/reset/segs_2.ts", "/segs/seg3.ts"}));
    const Played played = play(url("bad/cut.m3u8"));
    ASSERT_NE(played.exitCode, 124) << "obplay hung: " << eventsOf(played);
    EXPECT_TRUE(has(played, "ended")) << eventsOf(played);
    const std::vector<bool> shown = segmentsShown(played);
    EXPECT_TRUE(shown[0] && shown[1] && shown[3]) << testing::PrintToString(shown);
    const std::string seen = seenBy(port_);
    size_t fetched = 0;
    for (size_t at = 0; (at = seen.find("('/reset/segs_2.ts'", at)) != std::string::npos; ++at) ++fetched;
    EXPECT_EQ(fetched, 1u) << "a partly played segment is not fetched again";
}

// A segment redirected to another origin (another host name, or from https to http) loses the
// channel's headers and the header rule of the first host; the User-Agent stays and the new
// host's header rule applies afresh.
struct RedirectCase {
    const char* name;
    bool tls;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class AdaptiveRedirect : public AdaptiveInput, public testing::WithParamInterface<RedirectCase> {};

TEST_P(AdaptiveRedirect, ChannelHeadersStayWithTheirOrigin) {
    if (GetParam().tls)
        ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
    streamservers::TlsFront tls;
    std::string address = url("bad/" + std::string(GetParam().name) + ".m3u8"), prefix;
    if (GetParam().tls) {
        ASSERT_TRUE(tls.start("adaptive-redirect-tls", port_)) << "stunnel did not start";
        address = "https://localhost:" + std::to_string(tls.port) + "/bad/" + GetParam().name + ".m3u8";
        prefix = "OB_TEST_CA=" + testsupport::shell_quote(tls.caPem) + " ";
    }
    const std::string target = "localhost:" + std::to_string(otherPort_);
    const std::string name = std::string(GetParam().name) + "_seg1.ts";
    fs::copy_file(*folder_ / "segs_1.ts", *folder_ / name, fs::copy_options::skip_existing);
    testsupport::write_file(*folder_ / "bad" / (std::string(GetParam().name) + ".m3u8"),
                            vodPlaylist({"/segs/seg0.ts", "/redirect/" + target + "/" + name}));
    ASSERT_EQ(ob::RuleFile::headers().save("127.0.0.1 X-Rule: first\nlocalhost X-Rule: second\n")["rules"], 2);
    const Played played = play(address, "--header 'X-Token: s3cret'", prefix);
    ob::RuleFile::headers().save("");
    EXPECT_TRUE(has(played, "ended")) << eventsOf(played);
    EXPECT_EQ(segmentsShown(played), (std::vector<bool>{true, true, false, false}));
    // The other server's own record holds exactly the redirected fetch.
    const std::string seen = seenBy(otherPort_);
    const auto at = seen.find("('/" + name + "'");
    ASSERT_NE(at, std::string::npos) << seen;
    const std::string fetch = seen.substr(at, seen.find(')', at) - at);
    EXPECT_EQ(fetch.find("s3cret"), std::string::npos) << fetch;
    EXPECT_EQ(fetch.find("'first'"), std::string::npos) << fetch;
    EXPECT_NE(fetch.find("'X-Rule': 'second'"), std::string::npos) << fetch;
    EXPECT_NE(fetch.find("'User-Agent': 'Orbeline'"), std::string::npos) << fetch;
    // The playlist's own origin got the channel's header.
    if (!GetParam().tls) {
        EXPECT_NE(seenBy(port_).find("s3cret"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveRedirect,
                         testing::Values(RedirectCase{"otherhost", false}, RedirectCase{"tohttp", true}),
                         [](const testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

// A WebVTT subtitle rendition of 10 000 cues in four one-second documents of 2 500 each. Each
// document gives its first 1 000 cues (999 fillers long past, then the second's cue, its markup
// gone); the session passes on its newest 500 and the engine keeps 512 of all it collected. The
// cues beyond the first 1 000 of a document never show, nothing hangs, and each second's cue
// reaches the owner within 100 ms after its time, its end likewise.
TEST_F(AdaptiveInput, AWebVttTrackOfTenThousandCuesShowsTheCuesItKeepsOnTime) {
    const fs::path dir = *folder_ / "manycues";
    fs::create_directories(dir);
    std::string subs = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int k = 0; k < 4; ++k) {
        std::string vtt = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";
        for (int i = 0; i < 999; ++i) vtt += "00:00:00.000 --> 00:00:00.001\nfiller " + std::to_string(k) + " " + std::to_string(i) + "\n\n";
        const std::string second = "00:00:0" + std::to_string(k);
        vtt += second + ".500 --> " + second + ".900\n<b>cue</b> <i>" + std::to_string(k) + "</i> &amp; <c.yellow>more</c>\n\n";
        for (int i = 0; i < 1500; ++i) vtt += second + ".300 --> " + second + ".400\nbeyond " + std::to_string(i) + "\n\n";
        testsupport::write_file(dir / ("cues" + std::to_string(k) + ".vtt"), vtt);
        subs += "#EXTINF:1.0,\ncues" + std::to_string(k) + ".vtt\n";
    }
    testsupport::write_file(dir / "subs.m3u8", subs + "#EXT-X-ENDLIST\n");
    testsupport::write_file(dir / "index.m3u8", vodPlaylist({"/segs/seg0.ts", "/segs/seg1.ts", "/segs/seg2.ts", "/segs/seg3.ts"}));
    testsupport::write_file(dir / "master.m3u8",
                            "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"English\",LANGUAGE=\"eng\",URI=\"subs.m3u8\"\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=640x360,SUBTITLES=\"s\"\nindex.m3u8\n");
    const Played played = play(url("manycues/master.m3u8"), "--select subtitle:0@0");
    ASSERT_NE(played.exitCode, 124) << "obplay hung: " << eventsOf(played);
    EXPECT_TRUE(has(played, "ended")) << eventsOf(played);
    std::vector<std::pair<std::string, int64_t>> events;
    const std::regex line("^subtitle (.*) @ (-?[0-9]+)$");
    for (const auto& event : played.events) {
        std::smatch match;
        if (std::regex_match(event, match, line)) events.emplace_back(match[1].str(), std::stoll(match[2].str()));
    }
    std::vector<std::pair<std::string, int64_t>> expected;
    for (int k = 0; k < 4; ++k) {
        expected.emplace_back("cue " + std::to_string(k) + " & more", k * 90000 + 45000);
        expected.emplace_back("", k * 90000 + 81000);
    }
    ASSERT_EQ(events.size(), expected.size()) << eventsOf(played);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, expected[i].first) << i;
        EXPECT_GE(events[i].second, expected[i].second) << i;
        // The cue timer fires 5 ms after a cue's time; on a loaded machine its thread waits for a
        // core (beside a two-job build on the same two cores it woke up to 200 ms late).
        EXPECT_LE(events[i].second, expected[i].second + 22500) << i;
    }
}

}  // namespace

// Segments that are byte ranges of one file are fetched with a "Range" header naming their first
// and last byte; the playlist, a whole answer, without one.
TEST_F(AdaptiveInput, ByteRangeSegmentsAskForTheirBytes) {
    const auto first = testsupport::read_file(*folder_ / "segs" / "seg0.ts");
    const auto second = testsupport::read_file(*folder_ / "segs" / "seg1.ts");
    std::string joined(first.begin(), first.end());
    joined.append(second.begin(), second.end());
    testsupport::write_file(*folder_ / "bad" / "ranged.ts", joined);
    const std::string a = std::to_string(first.size()), b = std::to_string(second.size());
    testsupport::write_file(*folder_ / "bad" / "ranged.m3u8",
                            "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1.000000,\n#EXT-X-BYTERANGE:" + a + "@0\nranged.ts\n"
                            "#EXTINF:1.000000,\n#EXT-X-BYTERANGE:" + b + "@" + a + "\nranged.ts\n#EXT-X-ENDLIST\n");
    const Played played = play(url("bad/ranged.m3u8"));
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "ended")) << eventsOf(played);
    EXPECT_EQ(segmentsShown(played), (std::vector<bool>{true, true, false, false}));

    std::set<std::string> ranges;
    bool playlistRanged = true;
    const auto log = testsupport::read_file(*folder_ / "requests.log");
    std::istringstream lines(std::string(log.begin(), log.end()));
    for (std::string line; std::getline(lines, line);) {
        const auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_object()) continue;
        const std::string path = request.value("path", "");
        const auto& headers = request["headers"];
        if (path == "/bad/ranged.m3u8") playlistRanged = headers.contains("Range");
        if (path == "/bad/ranged.ts") ranges.insert(headers.value("Range", "none"));
    }
    EXPECT_FALSE(playlistRanged);
    const std::string firstLast = std::to_string(first.size() - 1), secondLast = std::to_string(joined.size() - 1);
    EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-" + firstLast, "bytes=" + a + "-" + secondLast}));
}
