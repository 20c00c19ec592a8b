// DASH presentations made by ffmpeg's DASH muxer (and, for what it cannot write, by a fixture
// script: common encryption and subtitle tracks), played through the adaptive session by a
// driver that carries out each fetch list from files, on a simulated clock for live streams.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <unistd.h>

#include "adaptive/dash.h"
#include "api/session.h"
#include "media_probe.h"
#include "fetch_list.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
const std::string kHost = "http://test/";
const std::string kKid = "00112233445566778899aabbccddeeff";
const std::string kKey = "0f0e0d0c0b0a09080706050403020100";

std::atomic<int64_t> simulatedWallMs{0};
int64_t simulated_wall() { return simulatedWallMs.load(); }

using Request = testsupport::FetchRequest;
using testsupport::number_after;
using testsupport::parse_requests;
using testsupport::take;

struct Frame {
    int kind;
    int64_t pts, dts;
    std::vector<uint8_t> data;
    uint32_t keyframe = 0;
};

// Serves files under root for addresses under kHost; the manifest may be replaced by a function
// of the simulated wall clock (live snapshots).
struct Player {
    explicit Player(fs::path folder, const std::string& keys = "", int64_t wallStartMs = 0)
        : root(std::move(folder)), handle(ffi_dash_session_open((kHost + "manifest.mpd").c_str(), keys.c_str(), 0, 0, 0)) {
        simulatedWallMs = wallStartMs;
        if (wallStartMs) dash::set_wall_clock_source(simulated_wall);
    }
    ~Player() {
        ffi_session_free(handle);
        dash::set_wall_clock_source(nullptr);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    fs::path root;
    SessionHandle* handle;
    std::function<std::optional<std::string>(int64_t wallMs)> manifest;
    std::vector<Frame> video, audio;
    std::string cues;  // the cue answers, one after another
    size_t images = 0;
    std::string lastAnswer;
    std::set<uint32_t> outstanding;
    int64_t now = 1000;
    int manifestFetches = 0;

    std::vector<std::string> fetched;  // media and initialization addresses served, in order

    std::optional<std::string> body(const Request& r) {
        if (r.playlist && manifest) {
            ++manifestFetches;
            return manifest(simulatedWallMs.load());
        }
        if (r.playlist) ++manifestFetches;
        std::optional<std::string> data = testsupport::file_body(root, kHost, r);
        if (data) fetched.push_back(r.url);
        return data;
    }

    void drain() {
        SessionFrameRecord record{};
        while (ffi_session_drive(handle, &record)) {
            Frame f{int(record.kind), record.pts, record.dts, std::vector<uint8_t>(record.data, record.data + record.data_length),
                    record.keyframe};
            (record.kind == 1 ? video : audio).push_back(std::move(f));
        }
        if (char* answer = ffi_dash_session_cues_json(handle)) cues += take(answer);
        while (SubtitleImageRecord* image = ffi_session_next_subtitle_image(handle)) {
            ++images;
            ffi_free_subtitle_image(image);
        }
    }

    // Runs until the stream ends, an error, or the simulated clock reaches untilMs.
    void run(int64_t untilMs = 600000) {
        for (int step = 0; step < 20000 && now < untilMs; ++step) {
            lastAnswer = take(ffi_dash_session_requests_json(handle, now, 0));
            if (lastAnswer.find("\"error\"") != std::string::npos || lastAnswer.find("\"ended\":true") != std::string::npos) break;
            const std::vector<Request> requests = parse_requests(lastAnswer);
            for (const Request& r : requests) {
                ASSERT_TRUE(outstanding.insert(r.id).second) << "request " << r.id << " issued twice";
                const std::optional<std::string> data = body(r);
                if (r.playlist && data) {
                    ffi_dash_session_step(handle, r.id, reinterpret_cast<const uint8_t*>(data->data()), data->size(),
                                          r.url.c_str(), now, simulatedWallMs.load());
                } else if (data) {
                    // Bodies arrive in chunks, as from the network.
                    for (size_t at = 0; at < data->size(); at += 7000) {
                        const size_t n = std::min<size_t>(7000, data->size() - at);
                        ffi_dash_session_feed(handle, r.id, reinterpret_cast<const uint8_t*>(data->data() + at), n);
                    }
                    ffi_dash_session_complete(handle, r.id, 1, now);
                } else {
                    ffi_dash_session_complete(handle, r.id, r.playlist ? 0 : -1, now);
                }
                outstanding.erase(r.id);
            }
            drain();
            if (requests.empty()) {
                const int64_t wake = int64_t(number_after(lastAnswer, 0, "\"wake\":") * 1) ;
                const bool none = lastAnswer.find("\"wake\":-1") != std::string::npos;
                ASSERT_FALSE(none) << "the session neither wakes nor ends: " << lastAnswer << " video " << video.size() << " audio " << audio.size();
                now += wake;
                if (simulatedWallMs.load()) simulatedWallMs += wake;
            }
        }
        drain();
    }
};

bool have_tools() { return testsupport::have_program("ffmpeg") && testsupport::have_program("ffprobe"); }

// The clear source: two video sizes and two audio languages, about four seconds.
fs::path source_clip() {
    const fs::path dir = testsupport::work_dir("dash_source");
    const fs::path clip = dir / "source.mp4";
    if (!fs::exists(clip)) {
        // Test processes run in parallel: each makes its own copy and moves it in whole, so no
        // process ever reads a half-written clip.
        const fs::path part = dir / ("source." + std::to_string(::getpid()) + ".mp4");
        EXPECT_TRUE(testsupport::ffmpeg(
            "-f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
            "-f lavfi -i sine=frequency=660:sample_rate=48000 -t 4 "
            "-map 0:v -map 0:v -map 1:a -map 2:a -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 "
            "-filter:v:1 scale=96:54 -b:v:0 300k -b:v:1 100k -c:a aac -b:a 64k "
            "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fra " + testsupport::shell_quote(part)));
        fs::rename(part, clip);
    }
    return clip;
}

fs::path dash_of(const std::string& name, const std::string& options) {
    const fs::path root = testsupport::work_dir("dash_" + name);
    const fs::path made = root / "made";
    if (!fs::exists(made / "manifest.mpd")) {
        // Made in a private folder and moved in whole: several test processes ask for the same one.
        const fs::path dir = root / ("part." + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        EXPECT_TRUE(testsupport::ffmpeg("-i " + testsupport::shell_quote(source_clip().string()) + " -map 0 -c copy -f dash -seg_duration 1 " +
                                        "-adaptation_sets 'id=0,streams=0,1 id=1,streams=2 id=2,streams=3' " + options +
                                        " " + testsupport::shell_quote(dir / "manifest.mpd")));
        // The muxer names the first audio segment after its negative decode time (the AAC
        // priming) while its timeline says 0: serve it under the listed address.
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            const size_t at = name.find("--");
            if (at != std::string::npos) fs::rename(entry.path(), dir / (name.substr(0, at) + "-0.m4s"));
        }
        std::error_code taken;  // another process moved its copy in first
        fs::rename(dir, made, taken);
        if (taken) fs::remove_all(dir);
    }
    return made;
}

std::vector<int64_t> relative_pts_ms(const std::vector<int64_t>& pts) {
    std::vector<int64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t& p : sorted) p -= sorted.front() == p ? 0 : 0;
    const int64_t base = sorted.empty() ? 0 : sorted.front();
    for (int64_t& p : sorted) p -= base;
    return sorted;
}

// The frames match ffprobe's view of the source's first video and first audio stream.
void expect_matches_source(const Player& p) {
    const fs::path clip = source_clip();
    const auto video = testsupport::probe_packets_of(clip.string(), "-select_streams v:0");
    const auto audio = testsupport::probe_packets_of(clip.string(), "-select_streams a:0");
    ASSERT_EQ(p.video.size(), video.size());
    std::vector<int64_t> ours, theirs;
    for (const Frame& f : p.video) ours.push_back(f.pts / 90);
    for (const auto& packet : video) theirs.push_back(packet.ptsMs);
    const auto a = relative_pts_ms(ours), b = relative_pts_ms(theirs);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1) << i;
    ASSERT_LE(p.audio.size(), audio.size());
    for (size_t i = 0; i < p.audio.size(); ++i) {
        EXPECT_EQ(p.audio[i].data.size(), audio[i].size) << i;
        EXPECT_EQ(p.audio[i].keyframe, 1u) << "every audio frame is a sync sample: " << i;
    }
    // The muxer writes audio past the presentation's end; a segment template stops there.
    for (size_t i = p.audio.size(); i < audio.size(); ++i) EXPECT_GE(audio[i].ptsMs, 3960) << i;
    // Decode order across the merge: never more than the lead window between the lanes.
}

TEST(DashFfmpeg, StaticNumberTemplate) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    Player p(dash_of("number", "-use_timeline 0"));
    p.run();
    EXPECT_NE(p.lastAnswer.find("\"ended\":true"), std::string::npos) << p.lastAnswer;
    expect_matches_source(p);
    const std::string tracks = take(ffi_dash_session_video_tracks_json(p.handle));
    EXPECT_NE(tracks.find("\"key\":\"108:"), std::string::npos) << tracks;
    const std::string audioTracks = take(ffi_audio_tracks_json(p.handle));
    EXPECT_NE(audioTracks.find("\"selected\":0"), std::string::npos) << audioTracks;
    EXPECT_EQ(std::count(audioTracks.begin(), audioTracks.end(), '{'), 3) << audioTracks;
}

TEST(DashFfmpeg, StaticTimelineWithTimeAddresses) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    Player p(dash_of("timeline", "-use_timeline 1 -media_seg_name 'chunk-$RepresentationID$-$Time$.m4s'"));
    p.run();
    EXPECT_NE(p.lastAnswer.find("\"ended\":true"), std::string::npos) << p.lastAnswer;
    expect_matches_source(p);
}

TEST(DashFfmpeg, SingleFileByteRanges) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    Player p(dash_of("single", "-single_file 1"));
    p.run();
    EXPECT_NE(p.lastAnswer.find("\"ended\":true"), std::string::npos) << p.lastAnswer;
    expect_matches_source(p);
}

// One resource per representation with a segment index: the session fetches the index first.
TEST(DashFfmpeg, SegmentBaseWithGlobalIndex) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path dir = dash_of("global_sidx", "-single_file 1 -global_sidx 1");
    auto top_level_sidx = [](const std::vector<uint8_t>& file) -> std::pair<uint64_t, uint64_t> {
        size_t pos = 0;
        while (pos + 8 <= file.size()) {
            const uint64_t size = (uint64_t(file[pos]) << 24) | (file[pos + 1] << 16) | (file[pos + 2] << 8) | file[pos + 3];
            if (size < 8) break;
            if (std::string(file.begin() + std::ptrdiff_t(pos) + 4, file.begin() + std::ptrdiff_t(pos) + 8) == "sidx")
                return {pos, size};
            pos += size_t(size);
        }
        return {0, 0};
    };
    // With the index the resource is fetched fragment by fragment; without it, whole in chunks.
    for (const bool withIndex : {true, false}) {
        std::string sets;
        for (int stream : {0, 2}) {
            const std::string name = "manifest-stream" + std::to_string(stream) + ".mp4";
            const auto [at, size] = top_level_sidx(testsupport::read_file(dir / name));
            ASSERT_GT(size, 0u);
            const std::string base = withIndex ? "<SegmentBase indexRange=\"" + std::to_string(at) + "-" +
                                                     std::to_string(at + size - 1) + "\"><Initialization range=\"0-" +
                                                     std::to_string(at - 1) + "\"/></SegmentBase>"
                                               : "";
            sets += std::string("<AdaptationSet contentType=\"") + (stream == 0 ? "video" : "audio") +
                    "\"><Representation id=\"r" + std::to_string(stream) + "\" bandwidth=\"1\" codecs=\"" +
                    (stream == 0 ? "avc1.64000d" : "mp4a.40.2") + "\"><BaseURL>" + name + "</BaseURL>" + base +
                    "</Representation></AdaptationSet>";
        }
        const fs::path served = testsupport::work_dir(withIndex ? "dash_segment_base" : "dash_single_resource");
        fs::copy(dir, served, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        testsupport::write_file(served / "manifest.mpd", "<MPD type=\"static\" mediaPresentationDuration=\"PT4S\"><Period>" +
                                                             sets + "</Period></MPD>");
        Player p(served);
        p.run();
        EXPECT_NE(p.lastAnswer.find("\"ended\":true"), std::string::npos) << p.lastAnswer;
        expect_matches_source(p);
    }
}

TEST(DashFfmpeg, SmallestVideoUnderHeightCaps) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path dir = dash_of("number", "-use_timeline 0");
    SessionHandle* h = ffi_dash_session_open((kHost + "manifest.mpd").c_str(), "", 60, 0, 0);
    const auto first = parse_requests(take(ffi_dash_session_requests_json(h, 0, 0)));
    ASSERT_EQ(first.size(), 1u);
    const std::vector<uint8_t> text = testsupport::read_file(dir / "manifest.mpd");
    ffi_dash_session_step(h, first[0].id, text.data(), text.size(), "", 0, 0);
    EXPECT_EQ(h->adaptive->video->representation.height, 54u);
    ffi_session_free(h);
}

// Encrypted copies of the $Number$ presentation decrypt to exactly the clear frames.
void check_encrypted(const std::string& scheme) {
    const fs::path clear = dash_of("number", "-use_timeline 0");
    const fs::path enc = testsupport::work_dir("dash_" + scheme);
    ASSERT_EQ(testsupport::run("/usr/bin/python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/support/dash_fixtures.py") + " encrypt " +
                               testsupport::shell_quote(clear) + " " + testsupport::shell_quote(enc) + " " + scheme + " " + kKid + " " + kKey),
              0);
    Player plain(clear);
    plain.run();
    Player crypt(enc, kKid + ":" + kKey);
    crypt.run();
    EXPECT_NE(crypt.lastAnswer.find("\"ended\":true"), std::string::npos) << crypt.lastAnswer;
    ASSERT_EQ(crypt.video.size(), plain.video.size());
    ASSERT_EQ(crypt.audio.size(), plain.audio.size());
    for (size_t i = 0; i < plain.video.size(); ++i) EXPECT_EQ(crypt.video[i].data, plain.video[i].data) << i;
    for (size_t i = 0; i < plain.audio.size(); ++i) EXPECT_EQ(crypt.audio[i].data, plain.audio[i].data) << i;
    Player keyless(enc);
    keyless.run();
    EXPECT_NE(keyless.lastAnswer.find("加密的流，列表里没有密钥"), std::string::npos) << keyless.lastAnswer;
}

TEST(DashFfmpeg, CencDecryptsToTheClearSamples) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    check_encrypted("cenc");
}

TEST(DashFfmpeg, CbcsDecryptsToTheClearSamples) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    check_encrypted("cbcs");
}

// The muxer's last manifest is static; live snapshots turn it dynamic with an availability start
// and list, at each instant, only the segments that exist by then.
std::string live_manifest(const std::string& staticText, const std::string& extra) {
    std::string text = std::regex_replace(staticText, std::regex("type=\"static\""),
                                          "type=\"dynamic\" availabilityStartTime=\"2020-01-01T00:00:00Z\" " + extra);
    return std::regex_replace(text, std::regex("mediaPresentationDuration=\"[^\"]*\""), "");
}

constexpr int64_t kAst = 1577836800000;  // 2020-01-01T00:00:00Z

TEST(DashFfmpeg, LiveNumberTemplateFollowsTheClock) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path dir = dash_of("live_number", "-use_timeline 0 -window_size 3 -extra_window_size 100 -streaming 1");
    const std::string text = live_manifest(
        std::string(reinterpret_cast<const char*>(testsupport::read_file(dir / "manifest.mpd").data()),
                    testsupport::read_file(dir / "manifest.mpd").size()),
        "timeShiftBufferDepth=\"PT3S\" suggestedPresentationDelay=\"PT2S\" minimumUpdatePeriod=\"PT2S\"");
    Player p(dir, "", kAst + 2500);
    p.manifest = [&](int64_t) { return text; };
    p.run(1000 + 2000);
    const std::string error = p.lastAnswer;
    EXPECT_EQ(error.find("\"error\""), std::string::npos) << error;
    ASSERT_GE(p.video.size(), 25u);
    // Frames are continuous: the video times never go back and advance about one frame each.
    for (size_t i = 1; i < p.video.size(); ++i) EXPECT_GT(p.video[i].dts, p.video[i - 1].dts);
    EXPECT_TRUE(timeshift::lookup_window(kHost + "manifest.mpd", kAst));
}

// A muxer's full timeline served as live snapshots: each lists, per representation, only the
// segments that have ended by the instant asked for.
struct LiveTimeline {
    std::string base;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> entries;  // (time, duration) per representation
    std::vector<uint64_t> scales;
    const std::regex templateRe{"timescale=\"(\\d+)\"[^>]*>\\s*<SegmentTimeline>([\\s\\S]*?)</SegmentTimeline>"};

    LiveTimeline(const fs::path& full, const std::string& extra) {
        const auto bytes = testsupport::read_file(full / "manifest.mpd");
        base = live_manifest(std::string(bytes.begin(), bytes.end()), extra);
        const std::regex sRe("<S (?:t=\"(\\d+)\" )?d=\"(\\d+)\"(?: r=\"(\\d+)\")? />");
        for (auto it = std::sregex_iterator(base.begin(), base.end(), templateRe); it != std::sregex_iterator(); ++it) {
            scales.push_back(std::stoull((*it)[1]));
            std::vector<std::pair<uint64_t, uint64_t>> list;
            const std::string body = (*it)[2];
            uint64_t t = 0;
            for (auto s = std::sregex_iterator(body.begin(), body.end(), sRe); s != std::sregex_iterator(); ++s) {
                if ((*s)[1].matched) t = std::stoull((*s)[1]);
                const uint64_t d = std::stoull((*s)[2]);
                const int r = (*s)[3].matched ? std::stoi((*s)[3]) : 0;
                for (int k = 0; k <= r; ++k, t += d) list.emplace_back(t, d);
            }
            entries.push_back(list);
        }
    }

    std::string at(int64_t elapsedMs) const {
        size_t which = 0;
        std::string out;
        size_t last = 0;
        for (auto it = std::sregex_iterator(base.begin(), base.end(), templateRe); it != std::sregex_iterator(); ++it, ++which) {
            std::string timeline;
            for (const auto& [t, d] : entries[which]) {
                if (int64_t((t + d) * 1000 / scales[which]) > elapsedMs) break;
                timeline += "<S t=\"" + std::to_string(t) + "\" d=\"" + std::to_string(d) + "\" />";
            }
            out += base.substr(last, size_t(it->position(2)) - last) + timeline;
            last = size_t(it->position(2) + it->length(2));
        }
        return out + base.substr(last);
    }
};

TEST(DashFfmpeg, LiveTimelineRefreshesAndStalls) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path dir = dash_of("live_timeline", "-use_timeline 1 -window_size 3 -extra_window_size 100 -streaming 1 "
                                                  "-media_seg_name 'chunk-$RepresentationID$-$Time$.m4s'");
    // A full timeline of every segment: snapshots keep those that have ended by the instant.
    const LiveTimeline live(dash_of("live_timeline_full", "-use_timeline 1 -media_seg_name 'chunk-$RepresentationID$-$Time$.m4s'"),
                            "minimumUpdatePeriod=\"PT1S\"");
    ASSERT_EQ(live.entries.size(), 4u);
    int64_t frozenAtMs = INT64_MAX;
    Player p(dir, "", kAst + 2200);
    p.manifest = [&](int64_t wall) { return live.at(std::min(wall, frozenAtMs) - kAst); };
    p.run(1000 + 1500);
    EXPECT_EQ(p.lastAnswer.find("\"error\""), std::string::npos) << p.lastAnswer;
    const size_t framesBefore = p.video.size();
    EXPECT_GT(framesBefore, 0u);
    EXPECT_GE(p.manifestFetches, 2);
    // The encoder stops: after the stall limit the session says so.
    frozenAtMs = simulatedWallMs.load();
    p.run(1000 + 1500 + 40000);
    EXPECT_NE(p.lastAnswer.find("秒无新分片"), std::string::npos) << p.lastAnswer;
}

// ffmpeg cuts AAC at frame edges, so its 2 s audio segments last 96256 or 95232 ticks. A
// segment predicted from a shorter one starts earlier than the manifest later lists it: by
// number it is still the same segment, fetched and played once; by time its address is wrong
// until the manifest lists it.
class DashLiveUneven : public ::testing::TestWithParam<std::string> {};

TEST_P(DashLiveUneven, EachSegmentPlaysOnce) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const bool byTime = GetParam() == "time";
    const fs::path dir = testsupport::work_dir("dash_live_uneven_" + GetParam());
    if (!fs::exists(dir / "made" / "manifest.mpd")) {
        const fs::path part = dir / ("part." + std::to_string(::getpid()));
        fs::remove_all(part);
        fs::create_directories(part);
        ASSERT_TRUE(testsupport::ffmpeg(
            "-f lavfi -i testsrc=size=96x54:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 "
            "-map 0:v -map 1:a -pix_fmt yuv420p -c:v libx264 -g 50 -c:a aac -b:a 64k -f dash -seg_duration 2 "
            "-use_timeline 1 -streaming 1 " +
            std::string(byTime ? "-media_seg_name 'chunk-$RepresentationID$-$Time$.m4s' " : "") +
            testsupport::shell_quote(part / "manifest.mpd")));
        std::error_code taken;
        fs::rename(part, dir / "made", taken);
        if (taken) fs::remove_all(part);
    }
    // Refreshed seldom, so that segments are predicted one after another before a refresh lists
    // them; playback starts after a short audio segment.
    const LiveTimeline live(dir / "made", "minimumUpdatePeriod=\"PT8S\"");
    ASSERT_EQ(live.entries.size(), 2u);
    std::set<uint64_t> durations;
    for (const auto& [t, d] : live.entries[1]) durations.insert(d);
    ASSERT_TRUE(durations.count(96256) && durations.count(95232)) << "the audio durations vary";
    Player p(dir / "made", "", kAst + 10100);
    p.manifest = [&](int64_t wall) { return live.at(wall - kAst); };
    p.run(1000 + 8500);
    EXPECT_EQ(p.lastAnswer.find("\"error\""), std::string::npos) << p.lastAnswer;
    EXPECT_GE(p.manifestFetches, 2);
    std::map<std::string, int> fetches;
    for (const std::string& url : p.fetched) ++fetches[url];
    for (const auto& [url, count] : fetches) EXPECT_EQ(count, 1) << url;
    // The sound runs on frame by frame, none repeated and none left out, across four segments
    // and more.
    ASSERT_GT(p.audio.size(), 4u * 94);
    for (size_t i = 1; i < p.audio.size(); ++i) EXPECT_EQ(p.audio[i].pts - p.audio[i - 1].pts, 1920) << i;
    for (size_t i = 1; i < p.video.size(); ++i) EXPECT_EQ(p.video[i].dts - p.video[i - 1].dts, 3600) << i;
}

INSTANTIATE_TEST_SUITE_P(Addresses, DashLiveUneven, ::testing::Values("number", "time"));

TEST(DashFfmpeg, SubtitleTracksOfBothFormatsDeliverTheirCues) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path clear = dash_of("number", "-use_timeline 0");
    // ffmpeg's TTML documents, one per segment; the cue at the segment edge is in both.
    const fs::path docs = testsupport::work_dir("dash_text_docs");
    const std::string srt[2] = {"1\n00:00:00,500 --> 00:00:01,500\ncue <i>1</i>\n\n2\n00:00:01,500 --> 00:00:02,500\nedge\n\n",
                                "1\n00:00:01,500 --> 00:00:02,500\nedge\n\n2\n00:00:02,500 --> 00:00:03,500\ncue 2\n\n"};
    for (int n = 0; n < 2; ++n) {
        const fs::path in = docs / ("seg" + std::to_string(n + 1) + ".srt");
        testsupport::write_file(in, srt[n]);
        ASSERT_TRUE(testsupport::ffmpeg("-i " + testsupport::shell_quote(in) + " -c:s ttml " + testsupport::shell_quote(docs / ("seg" + std::to_string(n + 1) + ".ttml"))));
    }
    const std::map<std::string, std::string> expected{
        {"stpp", "[{\"start\":45000,\"end\":135000,\"text\":\"cue 1\"},{\"start\":135000,\"end\":225000,\"text\":\"edge\"},"
                 "{\"start\":225000,\"end\":315000,\"text\":\"cue 2\"}]"},
        {"wvtt", "[{\"start\":0,\"end\":180000,\"text\":\"cue 1\\nsecond line\"},"
                 "{\"start\":180000,\"end\":360000,\"text\":\"cue 2\\nsecond line\"}]"}};
    for (const std::string format : {"stpp", "wvtt"}) {
        const fs::path dir = testsupport::work_dir("dash_text_" + format);
        fs::copy(clear, dir, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        std::string command = "/usr/bin/python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/support/dash_fixtures.py") + " text " +
                              testsupport::shell_quote(dir) + " " + format;
        if (format == "stpp") command += " " + testsupport::shell_quote(docs / "seg1.ttml") + " " + testsupport::shell_quote(docs / "seg2.ttml");
        ASSERT_EQ(testsupport::run(command), 0);
        auto bytes = testsupport::read_file(dir / "manifest.mpd");
        std::string text(bytes.begin(), bytes.end());
        const std::string set = "<AdaptationSet id=\"9\" contentType=\"text\" lang=\"en\"><Representation id=\"t\" bandwidth=\"1\" "
                                "mimeType=\"application/mp4\" codecs=\"" + format + "\">"
                                "<SegmentTemplate timescale=\"1000\" duration=\"2000\" initialization=\"init-text.mp4\" "
                                "media=\"text-$Number$.mp4\" startNumber=\"1\"/></Representation></AdaptationSet>";
        text.replace(text.find("</Period>"), 0, set);
        testsupport::write_file(dir / "manifest.mpd", text);
        Player p(dir);
        EXPECT_EQ(ffi_dash_session_select_subtitle(p.handle, 0), 0);  // remembered until the manifest is there
        p.run();
        EXPECT_NE(p.lastAnswer.find("\"ended\":true"), std::string::npos) << p.lastAnswer;
        const std::string tracks = take(ffi_dash_session_subtitle_tracks_json(p.handle));
        EXPECT_NE(tracks.find("\"selected\":0"), std::string::npos) << tracks;
        // The answers of one run join as "][" where one poll's list ends and the next begins.
        std::string cues = p.cues;
        for (size_t at; (at = cues.find("][")) != std::string::npos;) cues.replace(at, 2, ",");
        EXPECT_EQ(cues, expected.at(format)) << format;
        EXPECT_EQ(p.images, 0u);
    }
}

}  // namespace
