// HLS with separate renditions made by ffmpeg's HLS muxer (audio groups, WebVTT subtitle groups,
// transport-stream and fragmented-MP4 segments) and packed-audio renditions (ffmpeg's raw ADTS,
// AC-3 and MP3 segments behind the ID3 timestamp tag mutagen writes), played through the adaptive
// session handle by a driver that carries out each fetch list from files; ffprobe is the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/session.h"
#include "fetch_list.h"
#include "media_probe.h"
#include "orbeline/ffi.h"
#include "pgs_fixtures.h"
#include "subtitle_fixtures.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
const std::string kHost = "http://test/";
using Request = testsupport::FetchRequest;
using testsupport::number_after;
using testsupport::parse_requests;
using testsupport::take;

struct Frame {
    int kind;
    uint32_t codec;
    int64_t pts, dts;
    size_t size;
    uint32_t keyframe;
};

struct Image {
    int64_t pts;
    uint64_t pixelLength;
};

// Serves the files of a folder for addresses under kHost.
struct Player {
    Player(fs::path folder, const std::string& master)
        : root(std::move(folder)), handle(ffi_dash_session_open((kHost + master).c_str(), "", 0, 1, 0)) {}
    ~Player() { ffi_session_free(handle); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    fs::path root;
    SessionHandle* handle;
    std::vector<Frame> video, audio;
    std::vector<Image> images;
    std::vector<std::string> answers, fetched, cues;
    int64_t now = 1000;
    // Called after every poll with the number of polls so far.
    std::function<void(int)> onPoll;

    void drain() {
        SessionFrameRecord record{};
        while (ffi_session_drive(handle, &record))
            (record.kind == 1 ? video : audio)
                .push_back({int(record.kind), record.codec, record.pts, record.dts, size_t(record.data_length), record.keyframe});
        if (char* text = ffi_dash_session_cues_json(handle)) cues.push_back(take(text));
        while (SubtitleImageRecord* image = ffi_session_next_subtitle_image(handle)) {
            images.push_back({image->pts, image->pixel_length});
            ffi_free_subtitle_image(image);
        }
    }

    bool saw(const std::string& key) const {
        return std::any_of(answers.begin(), answers.end(), [&](const std::string& a) { return a.find(key) != std::string::npos; });
    }

    void run() {
        for (int step = 0; step < 5000; ++step) {
            const std::string answer = take(ffi_dash_session_requests_json(handle, now, 0));
            answers.push_back(answer);
            if (onPoll) onPoll(step);
            if (answer.find("\"error\"") != std::string::npos || answer.find("\"system\"") != std::string::npos ||
                answer.find("\"ended\":true") != std::string::npos)
                break;
            const std::vector<Request> requests = parse_requests(answer);
            for (const Request& r : requests) {
                fetched.push_back(r.url.substr(kHost.size()));
                const std::optional<std::string> data = testsupport::file_body(root, kHost, r);
                if (r.playlist && data) {
                    ffi_dash_session_step(handle, r.id, reinterpret_cast<const uint8_t*>(data->data()), data->size(),
                                          r.url.c_str(), now, 0);
                } else if (data) {
                    for (size_t at = 0; at < data->size(); at += 5000)
                        ffi_dash_session_feed(handle, r.id, reinterpret_cast<const uint8_t*>(data->data() + at),
                                              std::min<size_t>(5000, data->size() - at));
                    ffi_dash_session_complete(handle, r.id, 1, now);
                } else {
                    ffi_dash_session_complete(handle, r.id, 0, now);
                }
            }
            drain();
            if (requests.empty()) {
                ASSERT_EQ(answer.find("\"wake\":-1"), std::string::npos) << "neither wakes nor ends: " << answer;
                now += int64_t(number_after(answer, 0, "\"wake\":"));
            }
        }
        drain();
    }
};

bool have_tools() { return testsupport::have_program("ffmpeg") && testsupport::have_program("ffprobe"); }
bool have_mutagen() { return testsupport::run("/usr/bin/python3 -c 'import mutagen' 2>/dev/null") == 0; }

const char* kSubtitles =
    "1\n00:00:00,500 --> 00:00:01,500\nfirst cue\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond cue\n\n"
    "3\n00:00:03,200 --> 00:00:04,500\nthird cue\n";

// Video, two audio renditions (eng 440 Hz, fra 660 Hz) and an English WebVTT rendition, in a
// folder of the test's own (test programs run side by side).
fs::path renditions(const std::string& name, const std::string& segmentOptions, bool subtitles) {
    const fs::path dir = testsupport::work_dir("hlsx_" + name);
    if (fs::exists(dir / "master.m3u8")) return dir;
    testsupport::write_file(dir / "subs.srt", kSubtitles);
    const std::string sub = subtitles ? " -i " + testsupport::shell_quote(dir / "subs.srt") : "";
    const std::string map = subtitles ? " -map 3:s -c:s webvtt -metadata:s:s:0 language=eng" : "";
    const std::string stream0 = subtitles ? "v:0,s:0,agroup:aud,sgroup:subs" : "v:0,agroup:aud";
    EXPECT_TRUE(testsupport::ffmpeg(
        "-f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i sine=frequency=660:sample_rate=48000" + sub + " -t 5 -map 0:v -map 1:a -map 2:a" + map +
        " -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 64k "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -f hls -hls_time 1 -hls_playlist_type vod " +
        segmentOptions + " -master_pl_name master.m3u8 -var_stream_map '" + stream0 +
        " a:0,agroup:aud,language:eng,default:yes a:1,agroup:aud,language:fra' " + testsupport::shell_quote(dir / "out_%v.m3u8")));
    return dir;
}

fs::path ts_renditions(const std::string& name) {
    return renditions(name, "-hls_segment_filename " + testsupport::shell_quote(testsupport::work_dir("hlsx_" + name) / "seg_%v_%d.ts"), true);
}

// The segments of one rendition joined into one file, as ffprobe reads them.
fs::path joined(const fs::path& dir, const std::string& out, const std::vector<std::string>& prefixFiles, const std::string& stem,
                const std::string& ext) {
    std::string all;
    for (const std::string& f : prefixFiles) {
        const std::vector<uint8_t> bytes = testsupport::read_file(dir / f);
        all.append(bytes.begin(), bytes.end());
    }
    for (int i = 0; fs::exists(dir / (stem + std::to_string(i) + ext)); ++i) {
        const std::vector<uint8_t> bytes = testsupport::read_file(dir / (stem + std::to_string(i) + ext));
        all.append(bytes.begin(), bytes.end());
    }
    testsupport::write_file(dir / out, all);
    return dir / out;
}

std::vector<testsupport::ProbedPacket> of_type(const std::vector<testsupport::ProbedPacket>& packets, char type) {
    std::vector<testsupport::ProbedPacket> out;
    for (const auto& p : packets)
        if (p.type == type) out.push_back(p);
    return out;
}

constexpr size_t kAnnexB = SIZE_MAX;  // start codes and delimiters make ffprobe's sizes differ

// Our frames in order against ffprobe's packets: same count, sizes (less what ffprobe counts of
// the transport header) and presentation times relative to the first.
void expect_frames(const std::vector<Frame>& ours, const std::vector<testsupport::ProbedPacket>& theirs, size_t headerBytes,
                   const std::string& what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (headerBytes != kAnnexB) {
            EXPECT_EQ(ours[i].size + headerBytes, theirs[i].size) << what << " frame " << i;
        }
        EXPECT_NEAR(double(ours[i].pts - ours[0].pts) / 90.0, double(theirs[i].ptsMs - theirs[0].ptsMs), 1.5)
            << what << " frame " << i;
    }
}

TEST(HlsxFfmpeg, TransportStreamRenditionsWithWebVttSubtitles) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path dir = ts_renditions("ts");
    Player p(dir, "master.m3u8");
    EXPECT_EQ(ffi_dash_session_select_subtitle(p.handle, 0), 0) << "remembered until the master is read";
    p.run();
    EXPECT_TRUE(p.saw("\"ended\":true")) << p.answers.back();
    EXPECT_TRUE(p.saw("\"duration_ms\":5000,\"start_ms\":0")) << p.answers.back();

    expect_frames(p.video, of_type(testsupport::probe_packets(joined(dir, "all0.ts", {}, "seg_0_", ".ts")), 'v'), kAnnexB, "video");
    expect_frames(p.audio, of_type(testsupport::probe_packets(joined(dir, "all1.ts", {}, "seg_1_", ".ts")), 'a'), 7, "audio");
    for (const Frame& f : p.audio) EXPECT_EQ(f.codec, 10u);

    const std::string audioTracks = take(ffi_audio_tracks_json(p.handle));
    EXPECT_EQ(std::count(audioTracks.begin(), audioTracks.end(), '{'), 3) << audioTracks;
    EXPECT_NE(audioTracks.find("\"selected\":0"), std::string::npos) << audioTracks;
    const std::string subtitleTracks = take(ffi_dash_session_subtitle_tracks_json(p.handle));
    EXPECT_NE(subtitleTracks.find("\"selected\":0"), std::string::npos) << subtitleTracks;
    std::string allCues;
    for (const std::string& c : p.cues) allCues += c;
    for (const std::string text : {"first cue", "second cue", "third cue"}) {
        const size_t at = allCues.find(text);
        EXPECT_NE(at, std::string::npos) << allCues;
        EXPECT_EQ(allCues.find(text, at + 1), std::string::npos) << "each cue once: " << allCues;
    }
    // The subtitle segments are asked for around the playback point, each once.
    std::set<std::string> unique(p.fetched.begin(), p.fetched.end());
    EXPECT_EQ(unique.size(), p.fetched.size());
    EXPECT_TRUE(unique.count("out_0_vtt.m3u8"));
}

TEST(HlsxFfmpeg, FragmentedMp4RenditionsStartTenSecondsIn) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path work = testsupport::work_dir("hlsx_fmp4");
    const fs::path dir = renditions("fmp4",
                                    "-hls_segment_type fmp4 -hls_fmp4_init_filename 'init_%v.mp4' -hls_segment_filename " +
                                        testsupport::shell_quote(work / "seg_%v_%d.m4s"),
                                    false);
    Player p(dir, "master.m3u8");
    p.run();
    EXPECT_TRUE(p.saw("\"ended\":true")) << p.answers.back();
    expect_frames(p.video, of_type(testsupport::probe_packets(joined(dir, "all0.mp4", {"init_0.mp4"}, "seg_0_", ".m4s")), 'v'), 0,
                  "video");
    expect_frames(p.audio, of_type(testsupport::probe_packets(joined(dir, "all1.mp4", {"init_1.mp4"}, "seg_1_", ".m4s")), 'a'), 0,
                  "audio");
    for (size_t i = 0; i < p.audio.size(); ++i) EXPECT_EQ(p.audio[i].keyframe, 1u) << "every audio frame is a sync sample: " << i;
    ASSERT_FALSE(p.video.empty());
    EXPECT_EQ(std::min(p.video.front().dts, p.audio.front().dts), 900000) << "playback starts at 10 s";
    const std::string videoTracks = take(ffi_dash_session_video_tracks_json(p.handle));
    EXPECT_EQ(videoTracks, "{\"tracks\":[]}") << "one video variant is no menu";
}

TEST(HlsxFfmpeg, AudioSwitchKeepsTheSoundGapless) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path dir = ts_renditions("switch");
    Player p(dir, "master.m3u8");
    bool switched = false;
    p.onPoll = [&](int) {
        if (!switched && p.video.size() > 40) {
            switched = true;
            EXPECT_EQ(ffi_session_select_audio(p.handle, 1, -1), 0);
        }
    };
    p.run();
    EXPECT_TRUE(switched);
    EXPECT_TRUE(p.saw("\"audio_switched\":true"));
    EXPECT_TRUE(p.saw("\"ended\":true")) << p.answers.back();
    EXPECT_NE(std::find(p.fetched.begin(), p.fetched.end(), "out_2.m3u8"), p.fetched.end());
    const std::string audioTracks = take(ffi_audio_tracks_json(p.handle));
    EXPECT_NE(audioTracks.find("\"selected\":1"), std::string::npos) << audioTracks;
    // The audio runs on without a hole: each frame starts where the last one ended, or earlier
    // when the new rendition overlaps the old.
    ASSERT_GT(p.audio.size(), 100u);
    for (size_t i = 1; i < p.audio.size(); ++i) EXPECT_LE(p.audio[i].pts - p.audio[i - 1].pts, 1920 + 2) << i;
    EXPECT_GE(p.audio.back().pts - p.audio.front().pts, 4 * 90000);
}

// ffmpeg's segment muxer cuts a transport stream into 1 s segments and lists them in a media
// playlist of the folder.
bool segmented(const fs::path& source, const std::string& maps, const fs::path& dir, const std::string& name) {
    return testsupport::ffmpeg("-i " + testsupport::shell_quote(source) + " " + maps +
                               " -c copy -f segment -segment_format mpegts -segment_time 1 -segment_list_type m3u8 "
                               "-segment_list " + testsupport::shell_quote(dir / (name + ".m3u8")) + " " +
                               testsupport::shell_quote(dir / (name + "%d.ts")));
}

// DVB bitmaps (ffmpeg's dvbsub encoding of hand-made PGS sets, which it places 2 s to 3.5 s into
// the stream) in the video segments of a master whose audio is a rendition of its own.
fs::path dvb_renditions() {
    const fs::path dir = testsupport::work_dir("hlsx_dvb");
    if (fs::exists(dir / "master.m3u8")) return dir;
    const fs::path all = dir / "all.ts";
    EXPECT_TRUE(testsupport::dvb_transport_stream(
        testsupport::pgs_sets(1920, 1080), all,
        "-f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -itsoffset 2",
        "-t 5 -map 0:v -map 1:a -map 2:s -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k "
        "-muxdelay 0 -muxpreload 0"));
    EXPECT_TRUE(segmented(all, "-map 0:v -map 0:s", dir, "video"));
    EXPECT_TRUE(segmented(all, "-map 0:a", dir, "audio"));
    testsupport::write_file(dir / "master.m3u8",
                            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",LANGUAGE=\"en\",DEFAULT=YES,"
                            "URI=\"audio.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=192x108,"
                            "CODECS=\"avc1.64000b,mp4a.40.2\",AUDIO=\"a\"\nvideo.m3u8\n");
    return dir;
}

// The chosen DVB track's pictures of the transport-stream main lane come out of the image entry
// on the time line of the frames.
TEST(HlsxFfmpeg, DvbSubtitlesOfTheTransportStreamMainLaneReachTheImageEntry) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const fs::path dir = dvb_renditions();
    Player p(dir, "master.m3u8");
    // The user picks the track once the menu offers it, as the application does.
    bool chosen = false;
    p.onPoll = [&](int) {
        if (!chosen && take(ffi_ts_subtitle_tracks_json(p.handle)).find("\"tracks\":[{") != std::string::npos)
            chosen = ffi_session_select_subtitle(p.handle, 0) == 1;
    };
    p.run();
    EXPECT_TRUE(p.saw("\"ended\":true")) << p.answers.back();
    ASSERT_TRUE(chosen);
    ASSERT_FALSE(p.video.empty());
    ASSERT_FALSE(p.audio.empty());
    // The picture, then the clearing image when the next set clears the screen (the decoder also
    // queues one at the page's time-out, far later).
    ASSERT_FALSE(p.images.empty());
    EXPECT_GT(p.images[0].pixelLength, 0u);
    EXPECT_NEAR(double(p.images[0].pts - p.video.front().pts), 2.0 * 90000, 9000);
    EXPECT_TRUE(std::any_of(p.images.begin() + 1, p.images.end(), [&](const Image& i) {
        return i.pixelLength == 0 && std::abs(i.pts - p.video.front().pts - 315000) < 9000;
    }));
}

// Two CEA-608 pop-on captions, one byte pair per picture, control codes twice as broadcasters
// send them.
std::vector<testsupport::CaptionPair> pop_on_pairs() {
    using testsupport::caption_code;
    std::vector<testsupport::CaptionPair> pairs(5, {0x80, 0x80});
    for (const char* text : {"HELLO", "AGAIN"}) {
        for (auto code : {caption_code(0x14, 0x20), caption_code(0x14, 0x60)}) pairs.insert(pairs.end(), 2, code);
        for (auto pair : testsupport::caption_text(text)) pairs.push_back(pair);
        pairs.insert(pairs.end(), 2, caption_code(0x14, 0x2F));  // end of caption: shown from here
        pairs.insert(pairs.end(), 10, {0x80, 0x80});
    }
    return pairs;
}

// 3 s of H.264 carrying CEA-608 captions, as a raw Annex B stream; empty when ffmpeg failed.
fs::path captioned_h264() {
    const fs::path dir = testsupport::work_dir("captioned_h264");
    const fs::path out = dir / "captioned.h264";
    if (fs::exists(out)) return out;
    const fs::path plain = dir / "plain.h264";
    if (!testsupport::ffmpeg("-f lavfi -i testsrc=size=192x108:rate=25 -t 3 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p "
                             "-f h264 " + testsupport::shell_quote(plain)))
        return {};
    const std::vector<uint8_t> spliced = testsupport::with_caption_seis(testsupport::read_file(plain), pop_on_pairs());
    testsupport::write_file(out, std::string_view(reinterpret_cast<const char*>(spliced.data()), spliced.size()));
    return out;
}

struct CaptionedCase {
    std::string name, entry, muxer;
};

class CaptionedFragments : public ::testing::TestWithParam<CaptionedCase> {};

// The captioned stream copied into fragmented-MP4 segments keeps its captions, and the readers
// find them; yet only a transport-stream main lane offers captions, so the subtitle menu stays
// empty and a choice of the caption entry does nothing.
TEST_P(CaptionedFragments, OfferNoCaptions) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    const CaptionedCase& c = GetParam();
    const fs::path dir = testsupport::work_dir("captioned_" + c.name);
    const fs::path source = captioned_h264();
    ASSERT_FALSE(source.empty());
    ASSERT_TRUE(testsupport::ffmpeg("-framerate 25 -f h264 -i " + testsupport::shell_quote(source) + " -c copy " + c.muxer + " " +
                                    testsupport::shell_quote(dir / c.entry)));
    Player p(dir, c.entry);
    p.run();
    EXPECT_TRUE(p.saw("\"ended\":true")) << p.answers.back();
    EXPECT_EQ(p.video.size(), 75u);
    const video::AccessUnitBuilder* builder = session::video_builder_of(*p.handle);
    ASSERT_TRUE(builder);
    ASSERT_TRUE(builder->captionsFound) << "the segments carry the captions";
    EXPECT_EQ(take(ffi_ts_subtitle_tracks_json(p.handle)), "{\"selected\":-1,\"tracks\":[]}");
    EXPECT_EQ(ffi_session_select_subtitle(p.handle, 0), 0);
    EXPECT_FALSE(builder->captionsSelected);
    EXPECT_EQ(ffi_session_captions_json(p.handle), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CaptionedFragments,
    ::testing::Values(CaptionedCase{"hls", "out.m3u8",
                                    "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 "
                                    "-hls_fmp4_init_filename init.mp4"},
                      CaptionedCase{"dash", "manifest.mpd", "-f dash -seg_duration 1"}),
    [](const auto& info) { return info.param.name; });

struct PackedCase {
    std::string name, encode, ext, codecs;
    size_t headerBytes;
    uint32_t codec;  // external code
};

class HlsxPacked : public ::testing::TestWithParam<PackedCase> {};

// A master of ffmpeg's transport-stream video and an audio group whose rendition is packed audio.
TEST_P(HlsxPacked, PackedAudioRenditionPlaysBesideTheVideo) {
    if (!have_tools() || !have_mutagen()) GTEST_SKIP() << "ffmpeg or mutagen missing";
    const PackedCase& c = GetParam();
    const fs::path video = ts_renditions("packed_video_" + c.name);
    const fs::path dir = testsupport::work_dir("hlsx_packed_" + c.name);
    ASSERT_TRUE(testsupport::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 5 " + c.encode +
                                    " -f segment -segment_time 1 -segment_list " + testsupport::shell_quote(dir / "list.csv") +
                                    " -segment_list_type csv " + testsupport::shell_quote(dir / ("raw%d." + c.ext))));
    // The muxer's list gives each segment's span; each segment gets the tag with its start on the
    // video's time line (ffmpeg's 1.4 s offset).
    const std::vector<uint8_t> listBytes = testsupport::read_file(dir / "list.csv");
    const std::string list(listBytes.begin(), listBytes.end());
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    std::string tags = "/usr/bin/python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/support/id3_priv.py");
    std::vector<std::string> names;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        const size_t second = line.find(',', comma + 1);
        if (comma == std::string::npos || second == std::string::npos) continue;
        const double from = std::stod(line.substr(comma + 1)), to = std::stod(line.substr(second + 1));
        if (to - from < 0.05) continue;  // a last sliver shorter than one frame
        const std::string name = line.substr(0, comma);
        tags += " " + testsupport::shell_quote(dir / (name + ".tag")) + " " + std::to_string(126000 + std::llround(from * 90000));
        playlist += "#EXTINF:" + std::to_string(to - from) + ",\nt" + name + "\n";
        names.push_back(name);
    }
    ASSERT_EQ(testsupport::run(tags), 0);
    std::string joinedRaw;
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes = testsupport::read_file(dir / (name + ".tag"));
        const std::vector<uint8_t> audio = testsupport::read_file(dir / name);
        joinedRaw.append(audio.begin(), audio.end());
        bytes.insert(bytes.end(), audio.begin(), audio.end());
        testsupport::write_file(dir / ("t" + name), std::string(bytes.begin(), bytes.end()));
    }
    testsupport::write_file(dir / ("all." + c.ext), joinedRaw);
    const std::vector<testsupport::ProbedPacket> all = testsupport::probe_packets(dir / ("all." + c.ext));
    playlist += "#EXT-X-ENDLIST\n";
    testsupport::write_file(dir / "audio.m3u8", playlist);
    for (const auto& entry : fs::directory_iterator(video))
        if (entry.path().extension() == ".ts" || entry.path().filename() == "out_0.m3u8") fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
    testsupport::write_file(dir / "master.m3u8",
                            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"audio.m3u8\"\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=192x108,CODECS=\"avc1.64000b," + c.codecs +
                                "\",AUDIO=\"a\"\nout_0.m3u8\n");
    Player p(dir, "master.m3u8");
    p.run();
    EXPECT_TRUE(p.saw("\"ended\":true")) << p.answers.back();
    EXPECT_FALSE(p.video.empty());
    ASSERT_EQ(p.audio.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(p.audio[i].size + c.headerBytes, all[i].size) << i;
        EXPECT_EQ(p.audio[i].codec, c.codec) << i;
    }
    EXPECT_EQ(p.audio.front().pts, 126000);
    // Packed audio and the transport-stream video share the time line.
    EXPECT_LT(std::abs(p.audio.front().pts - p.video.front().pts), 90000);
}

INSTANTIATE_TEST_SUITE_P(Codecs, HlsxPacked,
                         ::testing::Values(PackedCase{"adts", "-c:a aac -b:a 64k -segment_format adts", "aac", "mp4a.40.2", 7, 10},
                                           PackedCase{"ac3", "-c:a ac3 -b:a 96k -segment_format ac3", "ac3", "ac-3", 0, 13},
                                           PackedCase{"mp3",
                                                      "-c:a libmp3lame -b:a 64k -segment_format mp3 "
                                                      "-segment_format_options write_xing=0:id3v2_version=0",
                                                      "mp3", "mp4a.40.34", 0, 12}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
