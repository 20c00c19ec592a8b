// TSEngine with HLS and DASH, headless: obplay plays streams that ffmpeg's hls and dash muxers
// write, served over HTTP, and what reached the capture sinks is checked against ffmpeg's decode
// of the same segments; subtitle events against the cues ffmpeg wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <unistd.h>

#include "ServedStreams.h"
#include "ffmpeg_fixtures.h"
#include "media_probe.h"
#include "pgs_fixtures.h"
#include "subtitle_fixtures.h"
#include "platform/exec/Clock.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

constexpr const char* kKid = "00112233445566778899aabbccddeeff";
constexpr const char* kKey = "0f0e0d0c0b0a09080706050403020100";

const char* kSubtitles = "1\n00:00:00,500 --> 00:00:01,500\nfirst cue\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond cue\n";
const char* kSources =
    "-f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
    "-f lavfi -i sine=frequency=660:sample_rate=48000 -i subs.srt -t 4 ";
const char* kCodecs = "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 64k -bitexact ";

// A folder ffmpeg writes once per build tree (made aside and renamed into place whole, as test
// programs run side by side), copied into the served folder.
fs::path adaptiveFolder(const std::string& name, const std::string& arguments) {
    const fs::path done = testsupport::work_dir("engine_adaptive") / name;
    if (!fs::exists(done)) {
        const fs::path aside = testsupport::work_dir("engine_adaptive") / (name + ".part" + std::to_string(::getpid()));
        fs::remove_all(aside);
        fs::create_directories(aside);
        testsupport::write_file(aside / "subs.srt", kSubtitles);
        if (testsupport::run("cd " + testsupport::shell_quote(aside) + " && ffmpeg -loglevel error -y " + arguments) != 0) return {};
        std::error_code taken;
        fs::rename(aside, done, taken);
        if (taken) fs::remove_all(aside);
    }
    return done;
}

// The files of a folder matching a prefix, in name order, joined into one file.
fs::path joined(const fs::path& dir, const std::vector<std::string>& first, const std::string& prefix, const std::string& out) {
    std::vector<fs::path> parts;
    for (const auto& name : first) parts.push_back(dir / name);
    std::vector<fs::path> rest;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(prefix)) rest.push_back(entry.path());
    std::sort(rest.begin(), rest.end(), [](const fs::path& a, const fs::path& b) {
        const auto number = [](const fs::path& p) {
            const std::string stem = p.stem().string();
            const auto digits = stem.find_last_not_of("0123456789");
            return std::stol(stem.substr(digits + 1));
        };
        return number(a) < number(b);
    });
    parts.insert(parts.end(), rest.begin(), rest.end());
    const fs::path target = dir.parent_path() / (dir.filename().string() + "_" + out);
    // Tests of this program run side by side and join the same files: each writes its own copy
    // and renames it into place, so none reads a file another is still writing.
    const fs::path partial = target.string() + "." + std::to_string(::getpid());
    {
        std::ofstream file(partial, std::ios::binary);
        for (const auto& part : parts) {
            const auto bytes = testsupport::read_file(part);
            file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
    fs::rename(partial, target);
    return target;
}

bool has(const Played& played, const std::string& line) {
    return std::find(played.events.begin(), played.events.end(), line) != played.events.end();
}

size_t count(const Played& played, const std::string& prefix) {
    return size_t(std::count_if(played.events.begin(), played.events.end(),
                                [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Every presented picture is ffmpeg's picture, in order, with one constant offset between the
// two timelines (fMP4 tracks start where their fragments say, ffmpeg's decode where the joined
// file does).
void expectPicturesOf(const Played& played, const std::vector<testsupport::FrameLine>& reference) {
    ASSERT_FALSE(played.frames.empty());
    ASSERT_FALSE(reference.empty());
    const auto first = std::find_if(reference.begin(), reference.end(),
                                    [&](const auto& line) { return line.md5 == played.frames.front().md5; });
    ASSERT_NE(first, reference.end()) << "the first picture is not ffmpeg's";
    const int64_t offset = played.frames.front().pts - first->pts;
    size_t at = size_t(first - reference.begin());
    for (const auto& frame : played.frames) {
        while (at < reference.size() && reference[at].pts + offset < frame.pts) ++at;
        ASSERT_LT(at, reference.size()) << "picture at " << frame.pts << " is not in the reference";
        EXPECT_EQ(reference[at].pts + offset, frame.pts);
        EXPECT_EQ(reference[at].md5, frame.md5) << "picture at " << frame.pts;
        ++at;
    }
    // A loaded machine may show a picture too late, which the renderer counts as dropped.
    EXPECT_GE(played.frames.size() * 100, reference.size() * 90);
}

void expectPcmWithin(const std::vector<int16_t>& got, const std::vector<int16_t>& reference) {
    ASSERT_FALSE(got.empty());
    EXPECT_GE(testsupport::pcm_offset(reference, got, 1, 0), 0)
        << "the PCM is not a stretch of ffmpeg's: " << got.size() << " samples against " << reference.size();
}

// How far ffmpeg's AAC decode of a rendition started at a later frame may stray from its decode
// of the whole rendition, well after that start.
constexpr int kRestartedDecoderSteps = 4;

// The last half second of sound before the rendition's final two AAC frames (mono, 48 kHz).
// Those two stray further in a decoder started at a later frame: ffmpeg's own decode of the
// French rendition from 2.5 s on is 25 steps off its whole decode there, 1 step before.
std::vector<int16_t> soundBeforeTheLastFrames(const std::vector<int16_t>& pcm) {
    constexpr size_t kLastFrames = 2 * 1024, kLength = 24000;
    if (pcm.size() < kLength + kLastFrames) return {};
    return std::vector<int16_t>(pcm.end() - ptrdiff_t(kLength + kLastFrames), pcm.end() - ptrdiff_t(kLastFrames));
}

// The longest run of sound written at rate 1 before the media time `before`, each block going on
// where the last one ended, at most `most` samples (mono). A clock that starts with little queued
// runs at 0.92 at first, and the sound of that stretch is time-stretched, no longer ffmpeg's
// samples; on a loaded machine the renderer also skips what the clock passed to stay in step.
// The block after one at another rate is left out: its rate was read a moment after the write.
// Until the first flush the captured sound is the written blocks in order.
std::vector<int16_t> soundAtRateOne(const Played& played, int64_t before, size_t most) {
    size_t at = 0, bestFrom = 0, bestLength = 0, runFrom = 0, runLength = 0;
    int64_t runEnd = -1;
    bool settled = true;
    for (const auto& block : played.audioBlocks) {
        const int64_t end = block.pts + block.frames * 90000 / 48000;
        if (end > before) break;
        const bool plain = block.rate == 1.0 && settled;
        settled = block.rate == 1.0;
        if (!plain) {
            runEnd = -1;
        } else if (runEnd >= 0 && std::llabs(block.pts - runEnd) <= 2) {
            runLength += size_t(block.frames);
            runEnd = end;
        } else {
            runFrom = at;
            runLength = size_t(block.frames);
            runEnd = end;
        }
        if (runEnd >= 0 && runLength > bestLength) {
            bestFrom = runFrom;
            bestLength = runLength;
        }
        at += size_t(block.frames);
    }
    if (bestFrom >= played.pcm.size()) return {};
    const size_t length = std::min({bestLength, most, played.pcm.size() - bestFrom});
    return std::vector<int16_t>(played.pcm.begin() + ptrdiff_t(bestFrom), played.pcm.begin() + ptrdiff_t(bestFrom + length));
}

// The sound between samples `from` and `to` against ffmpeg's decode: what was played unaltered
// there, at least half a second of it.
void expectUnalteredSound(const Played& played, const std::vector<int16_t>& reference, size_t from, size_t to) {
    const auto stretch = obtest::unalteredSound(played, from, to);
    EXPECT_GE(stretch.length, size_t(24000)) << "less than half a second of sound played unchanged";
    expectPcmWithin(std::vector<int16_t>(played.pcm.begin() + ptrdiff_t(stretch.first),
                                         played.pcm.begin() + ptrdiff_t(stretch.first + stretch.length)),
                    reference);
}

// How late after its time on the render clock a caption may reach the owner: the engine's cue
// timer fires 5 ms after it, but on a loaded machine its thread waits for a core (beside a
// two-job build on the same two cores it woke up to 150 ms late).
constexpr int64_t kCaptionLate = 22500;  // 250 ms

// Whether the samples are a stretch of the reference, each within the given steps of it.
bool stretchOf(const std::vector<int16_t>& reference, const std::vector<int16_t>& got, int steps) {
    if (got.empty() || got.size() > reference.size()) return false;
    for (size_t at = 0; at + got.size() <= reference.size(); ++at) {
        size_t i = 0;
        while (i < got.size() && std::abs(int(reference[at + i]) - int(got[i])) <= steps) ++i;
        if (i == got.size()) return true;
    }
    return false;
}

// "subtitle TEXT @ CLOCK" lines as (text, clock).
std::vector<std::pair<std::string, int64_t>> subtitleEvents(const Played& played) {
    std::vector<std::pair<std::string, int64_t>> events;
    const std::regex line("^subtitle (.*) @ (-?[0-9]+)$");
    for (const auto& event : played.events) {
        std::smatch match;
        if (std::regex_match(event, match, line)) events.emplace_back(match[1].str(), std::stoll(match[2].str()));
    }
    return events;
}

// Every "subtitle…" and "subtitleImage…" line as (event, clock).
std::vector<std::pair<std::string, int64_t>> captionEvents(const Played& played) {
    std::vector<std::pair<std::string, int64_t>> captions;
    const std::regex line("^(subtitle.*) @ (-?[0-9]+)$");
    for (const auto& event : played.events) {
        std::smatch match;
        if (std::regex_match(event, match, line)) captions.emplace_back(match[1].str(), std::stoll(match[2].str()));
    }
    return captions;
}

// The render clock's time obplay made its choice in the menu at ("select <menu> N @ T"), or -1.
int64_t choiceTime(const Played& played, const std::string& menu) {
    const std::regex line("^select " + menu + " .* @ (-?[0-9]+)$");
    for (const auto& event : played.events) {
        std::smatch match;
        if (std::regex_match(event, match, line)) return std::stoll(match[1].str());
    }
    return -1;
}

std::string infoLine(const Played& played, const std::string& prefix) {
    for (const auto& event : played.events)
        if (event.starts_with(prefix)) return event;
    return {};
}

// The bit rate playbackInfo() reports, against the size of the stream's files × 8 over its
// duration in ffprobe's view: within 10 %.
void expectBitRateOf(const Played& played, const std::vector<fs::path>& files) {
    double rate = -1;
    const std::regex line("^info video .* bitrate ([0-9.]+)$");
    for (const auto& event : played.events) {
        std::smatch match;
        if (std::regex_match(event, match, line)) rate = std::stod(match[1].str());
    }
    ASSERT_GT(rate, 0) << testing::PrintToString(played.events);
    uintmax_t bytes = 0;
    double seconds = 0;
    for (const auto& file : files) {
        bytes += fs::file_size(file);
        std::string duration;
        testsupport::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + testsupport::shell_quote(file), &duration);
        if (!duration.empty() && duration.front() != 'N') seconds = std::max(seconds, std::stod(duration));
    }
    ASSERT_GT(seconds, 0);
    const double expected = double(bytes) * 8 / seconds;
    EXPECT_NEAR(rate, expected, expected / 10) << bytes << " bytes over " << seconds << " s";
}

class Adaptive : public Served {
protected:
    static void SetUpTestSuite() {
        Served::SetUpTestSuite();
        if (HasFatalFailure()) return;
        const std::string map = "-master_pl_name master.m3u8 -var_stream_map 'v:0,s:0,agroup:aud,sgroup:subs "
                                "a:0,agroup:aud,language:eng,default:yes a:1,agroup:aud,language:fra' 'out_%v.m3u8'";
        const std::string hls = "-f hls -hls_time 1 -hls_playlist_type vod ";
        // Transport streams from time 0, so ffmpeg's WebVTT times are the video's.
        const std::string zero = "-muxdelay 0 -muxpreload 0 ";
        const std::vector<std::pair<std::string, std::string>> folders = {
            {"hlsts", std::string(kSources) + "-map 0:v -map 1:a " + kCodecs + hls + "-hls_segment_filename 'seg%d.ts' index.m3u8"},
            {"hlsaudio", std::string(kSources) + "-map 0:v -map 1:a -map 2:a -map 3:s -c:s webvtt -metadata:s:s:0 language=eng " +
                             kCodecs + "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fra " + zero + hls +
                             "-hls_segment_filename 'seg_%v_%d.ts' " + map},
            {"hlsfmp4", std::string(kSources) + "-map 0:v -map 1:a " + kCodecs + hls +
                            "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename 'seg%d.m4s' "
                            "-master_pl_name master.m3u8 out.m3u8"},
            {"dash", std::string(kSources) + "-map 0:v -map 1:a " + kCodecs + "-f dash -seg_duration 1 manifest.mpd"},
        };
        for (const auto& [name, arguments] : folders) {
            const fs::path made = adaptiveFolder(name, arguments);
            ASSERT_FALSE(made.empty()) << name;
            fs::copy(made, *folder_ / name, fs::copy_options::recursive | fs::copy_options::skip_existing);
        }
        // Test programs run side by side and share the made sources: each encrypted copy is made
        // aside and renamed into place whole, like the folders above.
        for (const std::string scheme : {"cenc", "cbcs"}) {
            const fs::path copy = testsupport::work_dir("engine_adaptive") / scheme;
            if (!fs::exists(copy)) {
                const fs::path aside = testsupport::work_dir("engine_adaptive") / (scheme + ".part" + std::to_string(::getpid()));
                fs::remove_all(aside);
                ASSERT_EQ(testsupport::run("python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/support/dash_fixtures.py") + " encrypt " +
                                           testsupport::shell_quote(testsupport::work_dir("engine_adaptive") / "dash") + " " + testsupport::shell_quote(aside) +
                                           " " + scheme + " " + kKid + " " + kKey),
                          0);
                std::error_code taken;
                fs::rename(aside, copy, taken);
                if (taken) fs::remove_all(aside);
            }
            fs::copy(copy, *folder_ / scheme, fs::copy_options::recursive | fs::copy_options::skip_existing);
        }
        // A plain playlist whose segment is an MP4 file.
        fs::create_directories(*folder_ / "mp4seg");
        testsupport::write_file(*folder_ / "mp4seg" / "index.m3u8",
                                "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                                "#EXTINF:4.0,\n../hlsfmp4/seg0.m4s\n#EXT-X-ENDLIST\n");
        fs::copy_file(*folder_ / "hlsfmp4" / "init.mp4", *folder_ / "mp4seg" / "clip.mp4", fs::copy_options::skip_existing);
        // DVB bitmaps (ffmpeg's dvbsub encoding of hand-made PGS sets, shown 2.5 s to 4 s) beside
        // 10 s of video and sound.
        const fs::path subs = testsupport::work_dir("engine_adaptive") / "dvb_late.ts";
        const std::string tenSeconds = "-f lavfi -i testsrc=size=480x270:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 ";
        if (!fs::exists(subs)) {
            const fs::path part = subs.string() + ".part" + std::to_string(::getpid());
            ASSERT_TRUE(testsupport::dvb_transport_stream(testsupport::pgs_sets(1920, 1080), part, tenSeconds + "-itsoffset 2",
                                                          std::string("-t 10 -map 0:v -map 1:a -map 2:s ") + kCodecs +
                                                              "-muxdelay 0 -muxpreload 0"));
            fs::rename(part, subs);
        }
        fs::copy_file(subs, *folder_ / "dvb.ts", fs::copy_options::skip_existing);
        // The same PGS sets as a track of their own beside 10 s of video and sound: shown at 2 s,
        // shown again unchanged at 2.8 s, cleared at 3.6 s and shown once more at 4.2 s.
        const fs::path pgs = testsupport::work_dir("engine_adaptive") / "pgs_late.ts";
        if (!fs::exists(pgs)) {
            const fs::path plain = testsupport::work_dir("engine_adaptive") / ("plain-" + std::to_string(::getpid()) + ".ts");
            ASSERT_TRUE(testsupport::ffmpeg(tenSeconds + "-t 10 -map 0:v -map 1:a " + kCodecs +
                                            "-muxdelay 0 -muxpreload 0 -f mpegts " + testsupport::shell_quote(plain)));
            const auto sets = std::vector{testsupport::pgs_shown_set(1920, 1080, 180000, 1),
                                          testsupport::pgs_shown_set(1920, 1080, 252000, 2),
                                          testsupport::pgs_clearing_set(1920, 1080, 324000, 3),
                                          testsupport::pgs_shown_set(1920, 1080, 378000, 4)};
            const auto muxed = testsupport::with_pgs_track(testsupport::read_file(plain), sets);
            ASSERT_FALSE(muxed.empty());
            fs::remove(plain);
            const fs::path part = pgs.string() + ".part" + std::to_string(::getpid());
            testsupport::write_file(part, std::string_view(reinterpret_cast<const char*>(muxed.data()), muxed.size()));
            fs::rename(part, pgs);
        }
        fs::copy_file(pgs, *folder_ / "pgs.ts", fs::copy_options::skip_existing);
        fs::create_directories(*folder_ / "bad");
        std::string big = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
        while (big.size() <= 4194304) big += "#EXTINF:1.0,\n" + std::string(200, 'x') + ".ts\n";
        testsupport::write_file(*folder_ / "bad" / "big.m3u8", big);
        testsupport::write_file(*folder_ / "mp4seg" / "mp4.m3u8",
                                "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nclip.mp4\n#EXT-X-ENDLIST\n");
    }

    static fs::path source(const std::string& name) { return testsupport::work_dir("engine_adaptive") / name; }

    // How often the server was asked for a path.
    static size_t requests(const std::string& path) {
        std::string seen;
        testsupport::run("curl -s " + url("headers"), &seen);
        size_t found = 0;
        for (size_t at = 0; (at = seen.find("('" + path + "'", at)) != std::string::npos; ++at) ++found;
        return found;
    }
};

TEST_F(Adaptive, HlsTransportStreamSegmentsPlayLikeFfmpegDecodesThem) {
    const Played played = play(url("hlsts/index.m3u8"));
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_EQ(count(played, "onDemand "), 1u);
    EXPECT_TRUE(has(played, "onDemand 4.000000"));
    EXPECT_TRUE(has(played, "ended"));
    EXPECT_EQ(requests("/hlsts/index.m3u8"), 1u);  // the first answer seeds the session
    const fs::path all = joined(source("hlsts"), {}, "seg", "all.ts");
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(all));
    const auto reference = testsupport::as_samples(testsupport::ffmpeg_pcm(all));
    expectUnalteredSound(played, reference, 0, played.pcm.size());
    EXPECT_GE(played.pcm.size() + 48000 / 5, reference.size()) << "the sound stops early";
    EXPECT_EQ(infoLine(played, "info engine "), "info engine NativeMedia · HLS（TS 分片）");
    EXPECT_EQ(infoLine(played, "info size "), "info size 192x108");
    EXPECT_TRUE(has(played, "info row 丢包 = 0"));
    EXPECT_EQ(count(played, "info row 音轨"), 0u);
    EXPECT_EQ(count(played, "info row 显示层"), 0u);
}

TEST_F(Adaptive, RenditionsSwitchAudioAndShowWebVttCuesOnTime) {
    const Played played = play(url("hlsaudio/master.m3u8"), "--select subtitle:0@0 --select audio:1@1.5");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_EQ(infoLine(played, "info engine "), "info engine NativeMedia · HLS（音视频分开）");
    EXPECT_TRUE(has(played, "info row 音轨 = 2"));
    EXPECT_EQ(requests("/hlsaudio/master.m3u8"), 1u);  // the renditions session took the first answer too
    EXPECT_NE(count(played, "menu audio 0 "), 0u);
    EXPECT_NE(count(played, "menu audio 1 "), 0u);
    EXPECT_NE(count(played, "menu subtitle 0 "), 0u);
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(joined(source("hlsaudio"), {}, "seg_0_", "video.ts")));

    // Before the switch the English tone, after it the French rendition, each as ffmpeg decodes
    // it (the French decoder starts where the switch did, ffmpeg's at the stream's start: AAC
    // decoded from another frame on may differ by a few steps).
    const auto english = testsupport::as_samples(testsupport::ffmpeg_pcm(joined(source("hlsaudio"), {}, "seg_1_", "eng.ts")));
    const auto french = testsupport::as_samples(testsupport::ffmpeg_pcm(joined(source("hlsaudio"), {}, "seg_2_", "fra.ts")));
    ASSERT_GT(played.pcm.size(), size_t(48000 * 3));
    const int64_t switchedAt = choiceTime(played, "audio");
    ASSERT_GT(switchedAt, 0) << testing::PrintToString(played.events);
    const auto before = soundAtRateOne(played, switchedAt, 48000);
    EXPECT_GE(before.size(), size_t(24000)) << "less than half a second of sound played unchanged before the choice";
    expectPcmWithin(before, english);
    EXPECT_TRUE(stretchOf(french, soundBeforeTheLastFrames(played.pcm), kRestartedDecoderSteps));

    // ffmpeg's WebVTT: "first cue" 0.58-1.58 s, "second cue" 2.08-3.08 s; each event comes after
    // its time and soon after it, the clearing one likewise.
    const auto events = subtitleEvents(played);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"first cue", 52200}, {"", 142200}, {"second cue", 187200}, {"", 277200}};
    ASSERT_EQ(events.size(), expected.size()) << testing::PrintToString(played.events);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, expected[i].first);
        EXPECT_GE(events[i].second, expected[i].second) << i;
        EXPECT_LE(events[i].second, expected[i].second + kCaptionLate) << i;
    }
}

// A second audio choice while the first one's rendition switch is still under way: the last
// choice holds, the menu says so, and the sound at the end is that rendition's.
TEST_F(Adaptive, AChoiceDuringARenditionSwitchEndsWithTheLastOne) {
    const Played played = play(url("hlsaudio/master.m3u8"), "--select audio:1@1 --select audio:0@1.02");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_TRUE(has(played, "ended")) << testing::PrintToString(played.events);
    std::string lastMenu;
    for (const auto& event : played.events)
        if (event.starts_with("menu audio ")) lastMenu = event;
    EXPECT_TRUE(lastMenu.starts_with("menu audio 0 ")) << lastMenu;
    const auto english = testsupport::as_samples(testsupport::ffmpeg_pcm(joined(source("hlsaudio"), {}, "seg_1_", "eng.ts")));
    ASSERT_GT(played.pcm.size(), size_t(48000 * 3));
    expectPcmWithin(std::vector<int16_t>(played.pcm.end() - 24000, played.pcm.end()), english);
}

// An audio choice once the whole on-demand stream has been fetched: the new rendition starts
// where the clock stands, so the clock never goes back, every picture comes once, the end comes
// once and on time, and the sound after the switch is that rendition's.
TEST_F(Adaptive, AudioChoiceAfterTheWholeStreamArrivedKeepsTheClockGoing) {
    const Played played = play(url("hlsaudio/master.m3u8"), "--select audio:1@2.5");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_EQ(count(played, "ended"), 1u) << testing::PrintToString(played.events);
    int64_t chosenAt = -1;
    for (const auto& event : played.events)
        if (event.starts_with("select audio 1 @ ")) chosenAt = std::stoll(event.substr(17));
    ASSERT_GT(chosenAt, 0) << testing::PrintToString(played.events);

    ASSERT_FALSE(played.videoTiming.empty());
    ASSERT_EQ(played.videoHostMs.size(), played.videoTiming.size());
    for (size_t i = 1; i < played.videoTiming.size(); ++i) {
        EXPECT_GT(played.videoTiming[i].first, played.videoTiming[i - 1].first) << "picture " << i << " came again";
        EXPECT_GE(played.videoTiming[i].second, played.videoTiming[i - 1].second) << "the clock went back at picture " << i;
    }
    // The sound never goes back either: once it reached the choice, no block written to the
    // sound device starts before where the clock stood then (the device's unplayed blocks of
    // the old rendition are replaced, which is not going back).
    bool reached = false;
    for (const auto& block : played.audioBlocks) {
        if (reached) EXPECT_GE(block.pts, chosenAt - 3600) << "the sound went back at " << block.hostMs << " ms";
        reached = reached || block.pts >= chosenAt;
    }
    // The pictures after the choice took their own length in wall time: the end was not played
    // again later. A stall while the new rendition's first segment comes is allowed for.
    const auto after = std::find_if(played.videoTiming.begin(), played.videoTiming.end(),
                                    [&](const auto& timing) { return timing.first >= chosenAt; });
    ASSERT_NE(after, played.videoTiming.end());
    const auto from = size_t(after - played.videoTiming.begin());
    const int64_t mediaMs = (played.videoTiming.back().first - played.videoTiming[from].first) / 90;
    const int64_t wallMs = played.videoHostMs.back() - played.videoHostMs[from];
    EXPECT_LE(wallMs, mediaMs + 600) << "the pictures after the choice at " << chosenAt << " took " << wallMs << " ms for "
                                     << mediaMs << " ms of media";

    // The sound after the choice is the French rendition's (its decoder started there, not at
    // the stream's start), not the English one.
    const auto english = testsupport::as_samples(testsupport::ffmpeg_pcm(joined(source("hlsaudio"), {}, "seg_1_", "eng.ts")));
    const auto french = testsupport::as_samples(testsupport::ffmpeg_pcm(joined(source("hlsaudio"), {}, "seg_2_", "fra.ts")));
    ASSERT_GT(played.pcm.size(), size_t(48000 * 3));
    const std::vector<int16_t> last = soundBeforeTheLastFrames(played.pcm);
    EXPECT_TRUE(stretchOf(french, last, kRestartedDecoderSteps)) << "the sound after the choice is not the French rendition's";
    EXPECT_FALSE(stretchOf(english, last, kRestartedDecoderSteps));
    // No more sound than the stream holds: nothing was played twice.
    EXPECT_LE(played.pcm.size(), size_t(48000 * 4 + 4800));
}

TEST_F(Adaptive, FragmentedMp4SegmentsSwitchToTheRenditionsSession) {
    const Played played = play(url("hlsfmp4/master.m3u8"));
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_EQ(infoLine(played, "info engine "), "info engine NativeMedia · HLS（fMP4 分片）");
    EXPECT_EQ(requests("/hlsfmp4/master.m3u8"), 1u);
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(joined(source("hlsfmp4"), {"init.mp4"}, "seg", "all.mp4")));
}

TEST_F(Adaptive, DashPlaysLikeFfmpegDecodesIt) {
    const Played played = play(url("dash/manifest.mpd"), "--feedback");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_TRUE(has(played, "onDemand 4.000000"));
    EXPECT_TRUE(has(played, "ended"));
    EXPECT_EQ(requests("/dash/manifest.mpd"), 1u);
    EXPECT_EQ(infoLine(played, "info engine "), "info engine NativeMedia · DASH（fMP4 分片）");
    const fs::path videoFile = joined(source("dash"), {"init-stream0.m4s"}, "chunk-stream0-", "video.mp4");
    const fs::path audioFile = joined(source("dash"), {"init-stream1.m4s"}, "chunk-stream1-", "audio.mp4");
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(videoFile));
    const auto audio = testsupport::as_samples(testsupport::ffmpeg_pcm(audioFile));
    // ffmpeg's decode leaves out the encoder's priming that the track's edit list names, and
    // ends the last frame by the track's duration.
    ASSERT_GT(played.pcm.size(), size_t(48000 * 2));
    expectUnalteredSound(played, audio, 4096, played.pcm.size() - 2048);
    EXPECT_NE(count(played, "info row 显示层 = 共 "), 0u);  // the renderer's counts in feedback mode
}

// The bit rate playbackInfo() reports on each road, against the bytes of what it fetched: the
// stream file, or the segments of the renditions played (with their initialisation sections).
struct BitRateCase {
    const char* name;
    const char* path;
    std::vector<fs::path> (*files)(const fs::path& made, const fs::path& served);
};

class AdaptiveBitRate : public Adaptive, public testing::WithParamInterface<BitRateCase> {};

TEST_P(AdaptiveBitRate, IsTheStreamsSizeOverItsDuration) {
    const Played played = play(url(GetParam().path));
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    expectBitRateOf(played, GetParam().files(testsupport::work_dir("engine_adaptive"), *folder_));
}

using Paths = std::vector<fs::path>;

INSTANTIATE_TEST_SUITE_P(
    Roads, AdaptiveBitRate,
    testing::Values(
        BitRateCase{"Ts", "play_h264_aac.ts", [](const fs::path&, const fs::path& served) { return Paths{served / "play_h264_aac.ts"}; }},
        BitRateCase{"Flv", "play_h264_aac.flv",
                    [](const fs::path&, const fs::path& served) { return Paths{served / "play_h264_aac.flv"}; }},
        BitRateCase{"HlsTs", "hlsts/index.m3u8",
                    [](const fs::path& made, const fs::path&) { return Paths{joined(made / "hlsts", {}, "seg", "all.ts")}; }},
        BitRateCase{"HlsSeparateAudio", "hlsaudio/master.m3u8",
                    [](const fs::path& made, const fs::path&) {
                        return Paths{joined(made / "hlsaudio", {}, "seg_0_", "video.ts"), joined(made / "hlsaudio", {}, "seg_1_", "eng.ts")};
                    }},
        BitRateCase{"HlsFmp4", "hlsfmp4/master.m3u8",
                    [](const fs::path& made, const fs::path&) { return Paths{joined(made / "hlsfmp4", {"init.mp4"}, "seg", "all.mp4")}; }},
        BitRateCase{"Dash", "dash/manifest.mpd",
                    [](const fs::path& made, const fs::path&) {
                        return Paths{joined(made / "dash", {"init-stream0.m4s"}, "chunk-stream0-", "video.mp4"),
                                     joined(made / "dash", {"init-stream1.m4s"}, "chunk-stream1-", "audio.mp4")};
                    }}),
    [](const testing::TestParamInfo<BitRateCase>& info) { return std::string(info.param.name); });

// The CENC and cbcs copies of the DASH stream play with the list's keys.
class AdaptiveEncrypted : public Adaptive, public testing::WithParamInterface<const char*> {};

TEST_P(AdaptiveEncrypted, CopyPlaysWithTheListsKeys) {
    const Played played = play(url(std::string(GetParam()) + "/manifest.mpd"), std::string("--keys ") + kKid + ":" + kKey);
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    // The pictures and sound of the clear source (the sound trimmed as in the clear stream's check).
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(joined(source("dash"), {"init-stream0.m4s"}, "chunk-stream0-", "video.mp4")));
    const auto audio = testsupport::as_samples(
        testsupport::ffmpeg_pcm(joined(source("dash"), {"init-stream1.m4s"}, "chunk-stream1-", "audio.mp4")));
    ASSERT_GT(played.pcm.size(), size_t(48000 * 2));
    expectUnalteredSound(played, audio, 4096, played.pcm.size() - 2048);
}

INSTANTIATE_TEST_SUITE_P(Schemes, AdaptiveEncrypted, testing::Values("cenc", "cbcs"));

struct KeyCase {
    const char* keys;
    const char* event;
};

class AdaptiveKeys : public Adaptive, public testing::WithParamInterface<KeyCase> {};

TEST_P(AdaptiveKeys, WithoutTheStreamsKeyPlaybackFails) {
    const std::string keys = GetParam().keys;
    const Played played = play(url("cenc/manifest.mpd"), keys.empty() ? "" : "--keys " + keys);
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_TRUE(has(played, GetParam().event)) << testing::PrintToString(played.events);
    EXPECT_TRUE(played.frames.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveKeys,
                         testing::Values(KeyCase{"", "failed 加密的流，列表里没有密钥"},
                                         KeyCase{"aa112233445566778899aabbccddeeff:0f0e0d0c0b0a09080706050403020100,"
                                                 "bb112233445566778899aabbccddeeff:0f0e0d0c0b0a09080706050403020100",
                                                 "failed 列表里的密钥和流对不上"}));

// A plain playlist whose segment turns out to be an MP4 file goes to the system player.
TEST_F(Adaptive, SegmentThatIsNotATransportStreamHandsOver) {
    const Played played = play(url("mp4seg/mp4.m3u8"));
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_TRUE(has(played, "notTS 2")) << testing::PrintToString(played.events);
}

TEST_F(Adaptive, FirstPlaylistOverFourMebibytesFails) {
    const Played played = play(url("bad/big.m3u8"));
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_TRUE(has(played, "failed HLS 清单过大")) << testing::PrintToString(played.events);
}

// A live playlist whose refreshes grow beyond 4 MiB: each refresh is cut off and counted as a
// failed fetch, the segments of the first answer still play, and the session's repeated-failure
// text ends the run.
TEST_F(Adaptive, RefreshedPlaylistOverFourMebibytesEndsAsRepeatedFailures) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int n = 0; n < 4; ++n) text += "#EXTINF:1.000000,\n/hlsts/seg" + std::to_string(n) + ".ts\n";
    testsupport::write_file(*folder_ / "growing.m3u8", text);
    const Played played = play(url("grows/growing.m3u8"));
    ASSERT_NE(played.exitCode, 124) << "obplay hung: " << testing::PrintToString(played.events);
    EXPECT_TRUE(has(played, "disconnected HLS 连续拉取失败")) << testing::PrintToString(played.events);
    EXPECT_GE(requests("/grows/growing.m3u8"), 2u);
    ASSERT_FALSE(played.frames.empty());
    const auto reference = testsupport::ffmpeg_frame_md5(joined(source("hlsts"), {}, "seg", "all.ts"));
    for (const auto& frame : played.frames)
        EXPECT_TRUE(std::any_of(reference.begin(), reference.end(), [&](const auto& line) { return line.md5 == frame.md5; }))
            << "picture at " << frame.pts << " is not ffmpeg's";
}

// In-stream DVB bitmaps, the stream arriving at its own pace: the menu lists the track, choosing
// it brings the bitmap at its time on its 1920x1080 canvas and its end clears it; choosing off
// clears both kinds of caption.
TEST_F(Adaptive, DvbBitmapsReachTheOwnerAtTheirTimes) {
    const Played played = play(url("paced/dvb.ts"), "--seconds 5 --select subtitle:0@0 --select subtitle:-1@4.6");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_NE(count(played, "menu subtitle 0 "), 0u) << testing::PrintToString(played.events);
    const auto captions = captionEvents(played);
    ASSERT_GE(captions.size(), 5u) << testing::PrintToString(played.events);
    // The bitmap: no text, then the picture, shown from its time in ffprobe's view, soon after it.
    EXPECT_EQ(captions[0].first, "subtitle ");
    EXPECT_TRUE(captions[1].first.starts_with("subtitleImage 380x")) << captions[1].first;
    EXPECT_TRUE(captions[1].first.ends_with(" on 1920x1080")) << captions[1].first;
    const auto probe = ffmpegfixtures::probe(*folder_ / "dvb.ts");
    int64_t shown = -1;
    for (const auto& packet : probe.packets)
        if (probe.streams.at(size_t(packet.streamIndex)).codecType == "subtitle" && shown < 0) shown = packet.pts;
    ASSERT_GE(shown, 0);
    EXPECT_GE(captions[1].second, shown);
    EXPECT_LE(captions[1].second, shown + kCaptionLate);
    // Its end, then choosing off: both kinds cleared each time.
    EXPECT_EQ(captions[2].first, "subtitle ");
    EXPECT_EQ(captions[3].first, "subtitleImage none");
    EXPECT_GT(captions[3].second, captions[1].second);
    EXPECT_EQ(captions[captions.size() - 2].first, "subtitle ");
    EXPECT_EQ(captions.back().first, "subtitleImage none");
}

// PGS display sets in a transport stream (ffmpeg cannot write them there: our own muxing of the
// hand-made sets beside ffmpeg's picture and sound), arriving at the stream's pace. ffprobe sees
// the track; the menu lists it; chosen, each bitmap comes after its time and soon after it on
// the render clock, the second one although it equals the first, and the clearing set clears
// it; choosing off while the last one shows clears both kinds of caption.
TEST_F(Adaptive, PgsBitmapsInATransportStreamReachTheOwnerAtTheirTimes) {
    const auto probe = ffmpegfixtures::probe(*folder_ / "pgs.ts");
    int subtitleIndex = -1;
    for (const auto& stream : probe.streams)
        if (stream.codecType == "subtitle") {
            EXPECT_EQ(stream.codecName, "hdmv_pgs_subtitle");
            subtitleIndex = stream.index;
        }
    ASSERT_GE(subtitleIndex, 0);
    // Each set's time once, in ffprobe's view.
    std::vector<int64_t> due;
    for (const auto& packet : probe.packets)
        if (packet.streamIndex == subtitleIndex && (due.empty() || due.back() != packet.pts)) due.push_back(packet.pts);
    ASSERT_EQ(due.size(), 4u);

    const Played played = play(url("paced/pgs.ts"), "--seconds 6 --select subtitle:0@0 --select subtitle:-1@5.4");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_NE(count(played, "menu subtitle 0 "), 0u) << testing::PrintToString(played.events);
    const auto captions = captionEvents(played);
    // Per set a "subtitle" without text, then the bitmap or its clearing.
    ASSERT_GE(captions.size(), 10u) << testing::PrintToString(played.events);
    const std::string shown = "subtitleImage 380x50+100+900 on 1920x1080";
    const std::vector<std::string> expected = {shown, shown, "subtitleImage none", shown};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(captions[2 * i].first, "subtitle ") << i;
        EXPECT_EQ(captions[2 * i + 1].first, expected[i]) << i;
        EXPECT_GE(captions[2 * i + 1].second, due[i]) << i;
        EXPECT_LE(captions[2 * i + 1].second, due[i] + kCaptionLate) << i;
    }
    // Then the choice of off, while the last one shows: only clearing events, both kinds.
    for (size_t i = 8; i < captions.size(); ++i) {
        EXPECT_TRUE(captions[i].first == "subtitle " || captions[i].first == "subtitleImage none") << captions[i].first;
        EXPECT_GT(captions[i].second, due.back() + 9000);
    }
    EXPECT_EQ(captions[captions.size() - 2].first, "subtitle ");
    EXPECT_EQ(captions.back().first, "subtitleImage none");
}

// ffmpeg writes a live playlist or manifest into the served folder while the engine plays it:
// the window slides, is fetched again, and the pictures run on without a gap.
struct LiveCase {
    const char* name;
    const char* output;  // ffmpeg's muxer options and file
    const char* label;
};

class AdaptiveLive : public Adaptive, public testing::WithParamInterface<LiveCase> {};

TEST_P(AdaptiveLive, WindowSlidesWithoutBreakingThePictures) {
    const fs::path live = *folder_ / GetParam().name;
    fs::create_directories(live);
    const std::string file = fs::path(std::string(GetParam().output).substr(std::string(GetParam().output).rfind(' ') + 1)).string();
    testsupport::ChildProcess writer;
    ASSERT_TRUE(writer.start("cd " + testsupport::shell_quote(live) +
                                 " && exec ffmpeg -loglevel error -y -re -f lavfi -i testsrc=size=192x108:rate=25 "
                                 "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 14 -map 0:v -map 1:a " +
                                 kCodecs + GetParam().output,
                             (live / "ffmpeg.log").string()));
    // A few segments exist before the engine is started.
    const double deadline = ob::plat::systemClock().uptime() + 30;
    auto segments = [&] {
        size_t found = 0;
        for (const auto& entry : fs::directory_iterator(live))
            found += entry.path().extension() == ".ts" || entry.path().extension() == ".m4s";
        return found;
    };
    while (segments() < 4 && writer.running() && ob::plat::systemClock().uptime() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(segments(), 4u);
    const std::string path = std::string(GetParam().name) + "/" + file;
    const Played played = play(url(path), "--seconds 6");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_EQ(count(played, "onDemand "), 0u);
    EXPECT_EQ(infoLine(played, "info engine "), std::string("info engine NativeMedia · ") + GetParam().label);
    // A loaded machine may let late pictures go, several in a row when a core is taken from it,
    // and the renderer counts them; but the window's slide never loses one on the way: every
    // picture missing between two shown ones is one the renderer let go.
    ASSERT_GE(played.frames.size(), size_t(6 * 25 * 9 / 10));
    const auto counts = obtest::pictureCounts(played);
    ASSERT_TRUE(counts) << testing::PrintToString(played.events);
    int64_t missing = 0;
    for (size_t i = 1; i < played.frames.size(); ++i) {
        const int64_t step = played.frames[i].pts - played.frames[i - 1].pts;
        EXPECT_GT(step, 0) << i;
        // The counts were read at the end while the display went on: gaps until then.
        if (step > 0 && i < counts->shown) missing += (step + 1800) / 3600 - 1;
    }
    EXPECT_LE(missing, int64_t(counts->dropped)) << "pictures lost on the way";
    EXPECT_GE(requests("/" + path), 3u);  // fetched again as the window slid
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptiveLive,
    testing::Values(LiveCase{"livehls", "-f hls -hls_time 1 -hls_list_size 4 -hls_flags delete_segments live.m3u8", "HLS（TS 分片）"},
                    LiveCase{"livedash", "-f dash -seg_duration 1 -window_size 4 -extra_window_size 2 live.mpd",
                             "DASH（fMP4 分片）"}));

// Segments that fail in the middle of an on-demand HLS stream: a 404 (retried until the session
// gives up), a connection reset a third of the way in and a server that stalls after 200 packets
// (both passed over: the stream plays to its end); and a live playlist that stops moving. Each
// run ends as the session decides, never hangs, and every picture it showed is ffmpeg's.
struct BadSegmentCase {
    const char* name;
    const char* third;  // what the playlist names in place of the third segment
    const char* options;
    const char* end;    // the run's last event
};

class AdaptiveBadSegments : public Adaptive, public testing::WithParamInterface<BadSegmentCase> {};

TEST_P(AdaptiveBadSegments, EndWithoutHangingAndShowOnlyTheSourcesPictures) {
    const fs::path dir = *folder_ / "hlsbad";
    fs::create_directories(dir);
    // The server's fault paths serve files from the top of its folder.
    fs::copy_file(*folder_ / "hlsts" / "seg2.ts", *folder_ / "hlsbad_seg2.ts", fs::copy_options::skip_existing);
    const std::string playlist = std::string(GetParam().name) + ".m3u8";
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    const bool live = std::string(GetParam().third).empty();
    if (!live) text += "#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int n = 0; n < 4; ++n)
        text += "#EXTINF:1.000000,\n" + (n == 2 && !live ? std::string(GetParam().third) : "../hlsts/seg" + std::to_string(n) + ".ts") + "\n";
    if (!live) text += "#EXT-X-ENDLIST\n";
    testsupport::write_file(dir / playlist, text);
    const Played played = play(url("hlsbad/" + playlist), GetParam().options);
    ASSERT_NE(played.exitCode, 124) << "obplay hung: " << testing::PrintToString(played.events);
    EXPECT_TRUE(has(played, GetParam().end)) << testing::PrintToString(played.events);
    ASSERT_FALSE(played.frames.empty()) << testing::PrintToString(played.events);
    const auto reference = testsupport::ffmpeg_frame_md5(joined(source("hlsts"), {}, "seg", "all.ts"));
    for (const auto& frame : played.frames)
        EXPECT_TRUE(std::any_of(reference.begin(), reference.end(), [&](const auto& line) { return line.md5 == frame.md5; }))
            << "picture at " << frame.pts << " is not ffmpeg's";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptiveBadSegments,
    testing::Values(BadSegmentCase{"missing", "/status/404", "", "disconnected HLS 分片连续拉取失败"},
                    BadSegmentCase{"reset", "/reset/hlsbad_seg2.ts", "", "ended"},
                    BadSegmentCase{"stalled", "/stall/hlsbad_seg2.ts", "--idle-timeout 1", "ended"},
                    BadSegmentCase{"frozen", "", "--idle-timeout 1", "disconnected HLS 直播源连续 15 秒无新分片"}),
    [](const testing::TestParamInfo<BadSegmentCase>& info) { return std::string(info.param.name); });

// DASH text tracks beside ffmpeg's picture and sound: a "wvtt" and an "stpp" track of two
// 2-second cues (tests/support/dash_fixtures.py text). Chosen from the menu, each cue is handed to
// the owner after its start and soon after it on the render clock, its markup gone. The
// first cue starts with the stream, before the track is chosen (once the clock runs): it is due
// from the choice on, once the track's first two fetches are in.
class AdaptiveDashText : public Adaptive, public testing::WithParamInterface<const char*> {};

TEST_P(AdaptiveDashText, CuesReachTheOwnerAtTheirTimes) {
    const std::string format = GetParam();
    const fs::path dir = *folder_ / ("dash" + format);
    fs::create_directories(dir);
    fs::copy(source("dash"), dir, fs::copy_options::recursive | fs::copy_options::skip_existing);
    ASSERT_EQ(testsupport::run("python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/support/dash_fixtures.py") + " text " +
                               testsupport::shell_quote(dir) + " " + format),
              0);
    const auto bytes = testsupport::read_file(dir / "manifest.mpd");
    std::string manifest(bytes.begin(), bytes.end());
    const auto end = manifest.find("</Period>");
    ASSERT_NE(end, std::string::npos);
    manifest.insert(end, "<AdaptationSet id=\"2\" contentType=\"text\" lang=\"eng\" mimeType=\"application/mp4\">"
                         "<Representation id=\"text\" codecs=\"" + format + "\" bandwidth=\"1000\">"
                         "<SegmentTemplate timescale=\"1000\" duration=\"2000\" initialization=\"init-text.mp4\" "
                         "media=\"text-$Number$.mp4\" startNumber=\"1\"/></Representation></AdaptationSet>\n");
    testsupport::write_file(dir / "manifest.mpd", manifest);
    const Played played = play(url("dash" + format + "/manifest.mpd"), "--select subtitle:0@0");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    EXPECT_NE(count(played, "menu subtitle 0 "), 0u) << testing::PrintToString(played.events);
    const auto events = subtitleEvents(played);
    std::vector<std::pair<std::string, int64_t>> shown;
    for (const auto& event : events)
        if (!event.first.empty()) shown.push_back(event);
    ASSERT_EQ(shown.size(), 2u) << testing::PrintToString(played.events);
    const int64_t chosen = choiceTime(played, "subtitle");
    ASSERT_GE(chosen, 0) << testing::PrintToString(played.events);
    // A cue already due when the track is chosen waits for the track's initialisation and first
    // segment to be fetched over loopback and read: 60 ms on an idle machine, up to 150 ms
    // measured beside a two-job build on the same two cores; 400 ms are allowed for that.
    constexpr int64_t kFirstFetches = 36000;
    for (size_t i = 0; i < shown.size(); ++i) {
        const int64_t due = int64_t(i) * 180000;
        EXPECT_TRUE(shown[i].first.starts_with("cue " + std::to_string(i + 1))) << shown[i].first;
        EXPECT_EQ(shown[i].first.find('<'), std::string::npos) << shown[i].first;
        EXPECT_GE(shown[i].second, due) << i;
        EXPECT_LE(shown[i].second, due < chosen ? chosen + kFirstFetches : due + kCaptionLate) << i << " chosen at " << chosen;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AdaptiveDashText, testing::Values("wvtt", "stpp"));

// CEA-608 captions in the picture's SEI (x264's stream with A/53 caption units put in front of
// chosen frames, muxed into a transport stream by ffmpeg). A first pop-on caption brings
// "闭路字幕" into the subtitle menu; chosen, the second one, "HELLO", shows at its end-of-caption
// code and clears at its erase-displayed-memory code, each soon after its frame on the render
// clock.
TEST_F(Adaptive, Cea608CaptionsReachTheOwnerAtTheirFrames) {
    const fs::path made = testsupport::work_dir("engine_adaptive") / "cc608.ts";
    if (!fs::exists(made)) {
        const std::string pid = std::to_string(::getpid());
        const fs::path raw = testsupport::work_dir("engine_adaptive") / ("cc608-" + pid + ".h264");
        ASSERT_EQ(testsupport::run("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=192x108:rate=25 -t 10 -c:v libx264 "
                                   "-bf 0 -g 25 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + testsupport::shell_quote(raw)),
                  0);
        // The caption pairs by frame: control codes twice, as broadcasters send them.
        using testsupport::caption_code;
        std::map<int, testsupport::CaptionPair> pairs;
        const std::vector<testsupport::CaptionPair> popOn = {
            caption_code(0x14, 0x20), caption_code(0x14, 0x20), caption_code(0x14, 0x60), caption_code(0x14, 0x60)};
        const auto caption = [&](int frame, std::string_view text, int eraseAt) {
            for (auto pair : popOn) pairs[frame++] = pair;
            for (auto pair : testsupport::caption_text(text)) pairs[frame++] = pair;
            pairs[frame++] = caption_code(0x14, 0x2F);  // end of caption: shows at this frame
            pairs[frame++] = caption_code(0x14, 0x2F);
            pairs[eraseAt] = caption_code(0x14, 0x2C);  // erase displayed memory
            pairs[eraseAt + 1] = caption_code(0x14, 0x2C);
        };
        caption(10, "ONE", 30);
        caption(60, "HELLO", 90);  // "HELLO" shows at frame 67
        const auto bytes = testsupport::read_file(raw);
        std::vector<uint8_t> out;
        int index = -1;
        for (size_t at = 0; at + 4 <= bytes.size();) {
            size_t next = at + 3;
            while (next + 3 <= bytes.size() && !(bytes[next] == 0 && bytes[next + 1] == 0 && bytes[next + 2] == 1)) ++next;
            if (next + 3 > bytes.size()) next = bytes.size();
            size_t start = at;
            while (start < next && bytes[start] == 0) ++start;
            const uint8_t type = start + 1 < next ? bytes[start + 1] & 0x1F : 0;
            out.insert(out.end(), bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(next));
            if (type == 9 && pairs.count(++index)) {
                const auto unit = testsupport::caption_sei({pairs[index]});
                out.insert(out.end(), {0, 0, 0, 1});
                out.insert(out.end(), unit.begin(), unit.end());
            }
            at = next;
        }
        const fs::path spliced = testsupport::work_dir("engine_adaptive") / ("cc608-" + pid + "-sei.h264");
        testsupport::write_file(spliced, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
        ASSERT_EQ(testsupport::run("ffmpeg -loglevel error -y -framerate 25 -f h264 -i " + testsupport::shell_quote(spliced) +
                                   " -c copy -muxdelay 0 -muxpreload 0 -f mpegts " + testsupport::shell_quote(made.string() + ".part" + pid) +
                                   " && mv " + testsupport::shell_quote(made.string() + ".part" + pid) + " " + testsupport::shell_quote(made)),
                  0);
    }
    fs::copy_file(made, *folder_ / "cc608.ts", fs::copy_options::skip_existing);
    const Played played = play(url("paced/cc608.ts"), "--seconds 4 --select subtitle:0@1.6");
    const auto events = subtitleEvents(played);
    std::vector<std::pair<std::string, int64_t>> seen(events.begin(), events.end());
    const int64_t base = played.frames.empty() ? 0 : played.frames.front().pts;
    const std::vector<std::pair<std::string, int64_t>> expected = {{"HELLO", 67 * 3600}, {"", 90 * 3600}};
    ASSERT_EQ(seen.size(), expected.size()) << testing::PrintToString(played.events);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, expected[i].first) << i;
        EXPECT_GE(seen[i].second - base, expected[i].second) << i;
        EXPECT_LE(seen[i].second - base, expected[i].second + kCaptionLate) << i;
    }
    std::string lastMenu;
    for (const auto& event : played.events)
        if (event.starts_with("menu subtitle ")) lastMenu = event;
    EXPECT_NE(lastMenu.find("闭路字幕"), std::string::npos) << lastMenu;
}

}  // namespace
