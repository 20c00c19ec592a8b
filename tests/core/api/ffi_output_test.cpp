// The output entries end to end: transport streams made by ffmpeg go in through the session
// entries and come out as access units that match ffprobe and decode cleanly.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "api/session.h"
#include "demux/params.h"
#include "ffmpeg_fixtures.h"
#include "orbeline/ffi.h"
#include "test_support.h"
#include "video_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr free a session through the C entry.
struct HandleDeleter {
    void operator()(SessionHandle* h) const { ffi_session_free(h); }
};
using Handle = std::unique_ptr<SessionHandle, HandleDeleter>;

// Collects what one run through a session yields: the video frames, a count of audio frames, each
// format version's parameter sets and record, and the last stats snapshot.
struct Drained {
    FrameQueue video;
    size_t audioFrames = 0;
    // Keyed by format version, and expect_decodes looks these up for each frame.
    std::map<uint32_t, std::vector<Bytes>> groups;
    std::map<uint32_t, VideoFormatRecord> formats;
    // Overwritten after every feed, so it holds the counters as of the last chunk before
    // finish_input.
    SessionStatsRecord stats{};
};

// Feeds the file in chunks and drains after each, as the caller does.
Drained feed_and_drain(SessionHandle* h, const Bytes& ts, size_t from = 0, size_t chunk = 7 * 188 + 5) {
    // The default chunk of 7 × 188 + 5 = 1321 bytes ends 5 bytes into a packet, so packets are
    // split across feeds.
    Drained d;
    auto drain = [&] {
        SessionFrameRecord record;
        // drive returns 1 each time it fills record with a frame, and any other value ends the
        // drain.
        while (ffi_session_drive(h, &record) == 1) {
            // Kind 0 is audio, which is only counted.
            if (record.kind == 0) {
                ++d.audioFrames;
                continue;
            }
            EsFrame frame;
            frame.kind = 1;
            frame.pts = record.pts;
            frame.dts = record.dts;
            frame.keyframe = uint8_t(record.keyframe);
            frame.format_version = record.format_version;
            // Codec 2 is H.265 and 3 is MPEG-2; any other value is taken as H.264.
            frame.codec = record.codec == 2 ? CodecKind::H265 : record.codec == 3 ? CodecKind::Mpeg2 : CodecKind::H264;
            frame.data.assign(record.data, record.data + record.data_length);
            // The format is fetched once per version, the first time a frame of that version
            // appears. A failed fetch leaves that version out of groups.
            if (!d.groups.count(record.format_version)) {
                VideoFormatRecord format;
                if (ffi_session_video_format(h, int32_t(record.format_version), &format) == 1) {
                    std::vector<Bytes> units;
                    // Each parameter set is copied out as its own byte vector, in the record's
                    // order.
                    for (int i = 0; i < format.parameter_set_count; ++i)
                        units.emplace_back(format.parameter_sets[i], format.parameter_sets[i] + format.parameter_set_lengths[i]);
                    d.groups[record.format_version] = units;
                    d.formats[record.format_version] = format;
                }
            }
            d.video.push_back(std::move(frame));
        }
    };
    // from lets a test start mid-file at a packet boundary.
    for (size_t at = from; at < ts.size(); at += chunk) {
        ffi_session_feed(h, ts.data() + at, std::min(chunk, ts.size() - at));
        ffi_session_stats(h, &d.stats);
        drain();
    }
    // finish_input flushes what is still buffered, so one last drain collects it.
    ffi_session_finish_input(h);
    drain();
    return d;
}

void expect_matches_probe(const Drained& d, const std::vector<ffmpegfixtures::ProbePacket>& packets) {
    // Compares in output order, frame by frame, against ffprobe's packets of the same PID.
    ASSERT_EQ(d.video.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(d.video[i].pts, packets[i].pts) << i;
        EXPECT_EQ(d.video[i].dts, packets[i].dts) << i;
        EXPECT_EQ(d.video[i].keyframe != 0, packets[i].keyframe) << i;
    }
}

void expect_decodes(const std::string& name, const Drained& d, bool h265) {
    // The decoder receives each frame along with the parameter sets of its format version, and at
    // throws if a version was never recorded.
    const auto decoded = videofixtures::decode_frames(testsupport::work_dir(name), d.video, h265,
                                                      [&](uint32_t id) { return d.groups.at(id); });
    // Every frame must decode, and the decoder must report no errors.
    EXPECT_EQ(decoded.frames, int(d.video.size()));
    EXPECT_EQ(decoded.errors, "");
}

TEST(SessionOutput, H264WithBFramesMatchesFfprobeAndDecodes) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto file = ffmpegfixtures::ts_h264_aac();
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    Handle h(ffi_ts_session_new());
    const Drained d = feed_and_drain(h.get(), testsupport::read_file(file));
    // Video is checked on PID 0x100, and the stats must name that PID as the video one.
    expect_matches_probe(d, probe.packets_of_pid(0x100));
    EXPECT_EQ(d.stats.video, 0x100u);
    EXPECT_GT(d.stats.packets, 0u);
    EXPECT_EQ(d.stats.lost, 0u);
    ASSERT_EQ(d.formats.size(), 1u);
    const VideoFormatRecord& format = d.formats.begin()->second;
    // Codec 1 is H.264, with two parameter sets.
    EXPECT_EQ(format.codec, 1);
    EXPECT_EQ(format.interlace, 0);
    EXPECT_EQ(format.parameter_set_count, 2);
    // Unused parameter set slots are null with length 0.
    EXPECT_EQ(format.parameter_sets[2], nullptr);
    EXPECT_EQ(format.parameter_set_lengths[2], 0u);
    EXPECT_EQ(format.frame_rate, 25000u);
    expect_decodes("output_h264", d, false);
}

TEST(SessionOutput, H265MatchesFfprobeAndDecodes) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto file = ffmpegfixtures::ts_h265_ac3();
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    Handle h(ffi_ts_session_new());
    const Drained d = feed_and_drain(h.get(), testsupport::read_file(file));
    expect_matches_probe(d, probe.packets_of_pid(0x100));
    ASSERT_FALSE(d.formats.empty());
    // The H.265 stream gives codec 2 and three parameter sets.
    EXPECT_EQ(d.formats.begin()->second.codec, 2);
    EXPECT_EQ(d.formats.begin()->second.parameter_set_count, 3);
    expect_decodes("output_h265", d, true);
}

TEST(SessionOutput, InterlacedAndCroppedH264) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    // An interlaced x264 encode at 720x576, cropped to 704x572 with a 12:11 sample aspect ratio
    // set.
    const auto file = ffmpegfixtures::make(
        "output_mbaff.ts",
        "-f lavfi -i testsrc2=size=720x576:rate=25 -t 2 -c:v libx264 -flags +ilme+ildct -bf 2 -g 12 "
        "-vf crop=704:572,setsar=12/11 -bitexact -f mpegts");
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    Handle h(ffi_ts_session_new());
    const Drained d = feed_and_drain(h.get(), testsupport::read_file(file));
    expect_matches_probe(d, probe.packets_of_pid(0x100));
    ASSERT_EQ(d.formats.size(), 1u);
    const VideoFormatRecord& format = d.formats.begin()->second;
    EXPECT_EQ(format.width, 704u);
    EXPECT_EQ(format.height, 572u);
    EXPECT_EQ(format.interlace, 1);
    EXPECT_EQ(format.field_mode, 2);
    EXPECT_EQ(format.sar_width, 12u);
    EXPECT_EQ(format.sar_height, 11u);
    expect_decodes("output_mbaff", d, false);
}

TEST(SessionOutput, JoiningMidStreamStartsAtRecoveryPoint) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    // Open GOPs with headers repeated and a PAT every 0.2 s, so a session that joins mid-file soon
    // finds tables and parameter sets.
    const auto file = ffmpegfixtures::make(
        "output_opengop.ts",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -bf 3 -g 25 "
        "-x264-params open-gop=1:repeat-headers=1:scenecut=0 -pat_period 0.2 -bitexact -f mpegts");
    ASSERT_FALSE(file.empty());
    const Bytes ts = testsupport::read_file(file);
    Handle h(ffi_ts_session_new());
    // Start a little after the first second, at a packet boundary.
    const Drained d = feed_and_drain(h.get(), ts, (ts.size() / 3) / 188 * 188);
    ASSERT_GT(d.video.size(), 10u);
    // The first frame out is a keyframe, and no later frame is shown before it.
    EXPECT_EQ(d.video[0].keyframe, 1);
    for (size_t i = 1; i < d.video.size(); ++i) EXPECT_GE(d.video[i].pts, d.video[0].pts) << i;  // leading pictures dropped
    expect_decodes("output_opengop", d, false);
}

TEST(SessionOutput, JoiningH265MidStreamStartsAtRandomAccessPoint) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    // The same setup with x265 and CRA random access pictures.
    const auto file = ffmpegfixtures::make(
        "output_cra.ts",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx265 "
        "-x265-params log-level=none:keyint=25:min-keyint=25:open-gop=1:repeat-headers=1:scenecut=0 "
        "-pat_period 0.2 -bitexact -f mpegts");
    ASSERT_FALSE(file.empty());
    const Bytes ts = testsupport::read_file(file);
    Handle h(ffi_ts_session_new());
    const Drained d = feed_and_drain(h.get(), ts, (ts.size() / 3) / 188 * 188);
    ASSERT_GT(d.video.size(), 10u);
    EXPECT_EQ(d.video[0].keyframe, 1);
    const auto decoded = videofixtures::decode_frames(testsupport::work_dir("output_cra"), d.video, true,
                                                      [&](uint32_t id) { return d.groups.at(id); });
    // Pictures that lead the random access point in output order are the decoder's to skip.
    EXPECT_GE(decoded.frames, int(d.video.size()) - 8);
    EXPECT_EQ(decoded.errors, "");
}

TEST(SessionOutput, Mpeg2PicturesWhenPlayable) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto file = ffmpegfixtures::make(
        "output_mpeg2.ts",
        "-f lavfi -i testsrc2=size=720x576:rate=25 -t 2 -c:v mpeg2video -flags +ilme+ildct -aspect 16:9 -bitexact "
        "-f mpegts");
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    Handle h(ffi_ts_session_new());
    ffi_session_set_flag_a(h.get(), 1);
    const Drained d = feed_and_drain(h.get(), testsupport::read_file(file));
    expect_matches_probe(d, probe.packets_of_pid(0x100));
    ASSERT_EQ(d.formats.size(), 1u);
    const VideoFormatRecord& format = d.formats.begin()->second;
    EXPECT_EQ(format.codec, 3);
    EXPECT_EQ(format.interlace, 1);
    // frame_rate is in thousandths of a frame per second, so 25 fps is 25000.
    EXPECT_EQ(format.frame_rate, 25000u);
    EXPECT_EQ(format.width, 720u);
    // 16:9 on 720x576 needs a sample aspect of (16 × 576) / (9 × 720) = 64/45. The check compares
    // cross products, so any scaled form passes.
    EXPECT_EQ(format.sar_width * 45, format.sar_height * 64);
}

TEST(SessionOutput, SourceKeyPreloadsRememberedParameterSets) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    // Starts with an empty parameter cache, so only the first session below fills it.
    params::reset_cache();
    const auto file = ffmpegfixtures::ts_h264_aac();
    ASSERT_FALSE(file.empty());
    const Bytes ts = testsupport::read_file(file);
    {
        // The first session, keyed by source, sees the whole file, and its scope ends before the
        // second opens, so the sets outlive the session that found them.
        Handle first(ffi_ts_session_new());
        ffi_session_set_source_key(first.get(), "http://example.invalid/live/ch1.ts");
        feed_and_drain(first.get(), ts);
    }
    Handle again(ffi_ts_session_new());
    ffi_session_set_source_key(again.get(), "http://example.invalid/live/ch1.ts");
    VideoFormatRecord format;
    // Before any input, the keyed session has no format.
    EXPECT_EQ(ffi_session_video_format(again.get(), 0, &format), 0);
    ffi_session_feed(again.get(), ts.data(), 188 * 4);  // PAT and PMT, before any video
    // Once the tables arrive, the remembered sets are offered as format version 1, though no video
    // has been fed.
    ASSERT_EQ(ffi_session_video_format(again.get(), 0, &format), 1);
    EXPECT_EQ(format.format_version, 1u);
    EXPECT_EQ(format.parameter_set_count, 2);
}

TEST(SessionOutput, DamagedVideoIsKeptOnlyWhenAsked) {
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto file = ffmpegfixtures::ts_h264_aac();
    ASSERT_FALSE(file.empty());
    const Bytes whole = testsupport::read_file(file);
    const size_t videoPes = ffmpegfixtures::probe(file).packets_of_pid(0x100).size();
    // Lose three video packets in the middle of one PES of the second half.
    std::vector<size_t> videoPackets;
    // The PID is the low 13 bits of bytes 1 and 2 of each 188-byte packet.
    for (size_t at = 0; at + 188 <= whole.size(); at += 188)
        if (((whole[at + 1] & 0x1F) << 8 | whole[at + 2]) == 0x100) videoPackets.push_back(at);
    // Bit 0x40 of byte 1 marks a packet that starts a PES.
    auto unitStart = [&](size_t k) { return (whole[videoPackets[k] + 1] & 0x40) != 0; };
    size_t first = 0;
    // Searches the second half for a PES start followed by four continuation packets; first is the
    // packet right after that start.
    for (size_t k = videoPackets.size() / 2; k + 4 < videoPackets.size() && first == 0; ++k)
        if (unitStart(k) && !unitStart(k + 1) && !unitStart(k + 2) && !unitStart(k + 3) && !unitStart(k + 4)) first = k + 1;
    ASSERT_NE(first, 0u);
    Bytes damaged;
    int dropped = 0;
    for (size_t at = 0; at + 188 <= whole.size(); at += 188) {
        // Drops the video packets from first through first + 2 and keeps the start and one
        // continuation after the gap, so the loss falls inside one PES.
        if (at >= videoPackets[first] && at <= videoPackets[first + 2] && ((whole[at + 1] & 0x1F) << 8 | whole[at + 2]) == 0x100) {
            ++dropped;
            continue;
        }
        damaged.insert(damaged.end(), whole.begin() + at, whole.begin() + at + 188);
    }
    ASSERT_EQ(dropped, 3);

    Handle dropping(ffi_ts_session_new());
    const Drained lost = feed_and_drain(dropping.get(), damaged);
    // By default the damaged PES is dropped and counted once as lost.
    EXPECT_EQ(lost.video.size(), videoPes - 1);
    EXPECT_EQ(lost.stats.lost, 1u);

    Handle keeping(ffi_ts_session_new());
    // With flag_b set to 1, the damaged PES is still delivered, and the stream keeps a single
    // format.
    ffi_session_set_flag_b(keeping.get(), 1);
    const Drained kept = feed_and_drain(keeping.get(), damaged);
    EXPECT_EQ(kept.video.size(), videoPes);
    EXPECT_EQ(kept.groups.size(), 1u);
}

TEST(SessionOutput, NullArgumentsAndEmptyQueues) {
    SessionFrameRecord frame;
    VideoFormatRecord format;
    SessionStatsRecord stats{};
    stats.packets = 99;
    // With a null handle, each entry gives 0, nullptr or no effect, and stats are left as they
    // were.
    EXPECT_EQ(ffi_session_drive(nullptr, &frame), 0);
    EXPECT_EQ(ffi_session_video_format(nullptr, 0, &format), 0);
    ffi_session_stats(nullptr, &stats);
    EXPECT_EQ(stats.packets, 99u);
    EXPECT_EQ(ffi_session_next_subtitle_image(nullptr), nullptr);
    // Freeing a null image is accepted.
    ffi_free_subtitle_image(nullptr);

    Handle h(ffi_ts_session_new());
    // A null record gives 0 on a live session too.
    EXPECT_EQ(ffi_session_drive(h.get(), nullptr), 0);
    EXPECT_EQ(ffi_session_drive(h.get(), &frame), 0);
    EXPECT_EQ(ffi_session_video_format(h.get(), 0, &format), 0);
    // stats are overwritten even with nothing fed, so the 99 becomes 0.
    ffi_session_stats(h.get(), &stats);
    EXPECT_EQ(stats.packets, 0u);
    EXPECT_EQ(stats.video, 0u);
}

}  // namespace
