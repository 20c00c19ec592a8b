// The preview entries over downloaded bytes: TS, FLV and HLS channels made by the ffmpeg
// program, whose grabbed keyframe the ffmpeg program must decode to one picture; and the
// result states for other containers, unusable codecs, byte limits and short downloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/preview_decoder.h"
#include "ffmpeg_fixtures.h"
#include "h264_units.h"
#include "orbeline/ffi.h"
#include "test_support.h"
#include "ts_packets.h"
#include "video_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The deleter lets Decoder release the handle through ffi_preview_free, including when an ASSERT
// returns early.
struct DecoderFree {
    void operator()(PreviewDecoder* d) const { ffi_preview_free(d); }
};
using Decoder = std::unique_ptr<PreviewDecoder, DecoderFree>;

// Feeds the bytes in network-sized chunks until the decoder answers; the download's end
// counts as the end of input.
uint8_t feed_all(PreviewDecoder* d, const Bytes& bytes, size_t chunk = 1316) {
    // A chunk of 1316 bytes is seven 188-byte packets, and std::min shortens the last chunk. The
    // first nonzero feed result is returned at once.
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const uint8_t state = ffi_preview_feed(d, bytes.data() + at, std::min(chunk, bytes.size() - at));
        if (state != 0) return state;
    }
    // Only when every chunk answered 0 does poll treat the download as ended and give the final
    // state.
    return ffi_preview_poll(d);
}

// The grabbed access unit, written as Annex B, must decode to exactly one picture.
void expect_decodes(PreviewDecoder* d, const fs::path& dir, bool h265) {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0, parameterSetLength = 0;
    // The call fills the pointer, the total length and the length of the parameter-set prefix, and
    // returns 1 on success. A total longer than the prefix shows that slice data follows the
    // parameter sets.
    ASSERT_EQ(ffi_preview_take_access_unit(d, &bytes, &length, &parameterSetLength), 1);
    ASSERT_GT(parameterSetLength, 0u);
    ASSERT_GT(length, parameterSetLength);
    // The unit is written raw and passed to the external decoder as hevc or h264. It must yield
    // one frame with empty error text.
    const fs::path file = dir / (h265 ? "grab.h265" : "grab.h264");
    testsupport::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes), length));
    const videofixtures::DecodeResult decoded = videofixtures::decode_file(file, h265 ? "hevc" : "h264");
    EXPECT_EQ(decoded.frames, 1) << decoded.errors;
    EXPECT_EQ(decoded.errors, "");
}

void expect_frame(PreviewDecoder* d, int32_t codec) {
    PreviewFrameInfo info{};
    ASSERT_EQ(ffi_preview_frame_info(d, &info), 1);
    EXPECT_EQ(info.codec, codec);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    // Codec 1 is H.264 and 2 is H.265, as the TransportStreams cases pair them. H.265 needs a VPS
    // besides the SPS and PPS, hence three sets against two.
    EXPECT_GE(info.parameter_set_count, codec == 2 ? 3u : 2u);
    EXPECT_NE(info.sample, nullptr);
    EXPECT_GT(info.sample_length, 0u);
    EXPECT_GT(info.bytes_fed, 0u);
    EXPECT_GE(info.pts, 0);
}

class PreviewOfDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped when ffmpeg is missing. Otherwise each test gets its own working
        // folder named after it.
        if (!ffmpegfixtures::available()) GTEST_SKIP() << "the ffmpeg program is not installed";
        dir = testsupport::work_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    fs::path dir;
};

TEST_F(PreviewOfDownloads, TransportStreams) {
    struct Case {
        fs::path file;
        int32_t codec;
    };
    // Each fixture is fed to a fresh decoder with a limit of 0. The AAC and AC-3 audio must not
    // disturb the video capture.
    for (const Case& c : {Case{ffmpegfixtures::ts_h264_aac(), 1}, Case{ffmpegfixtures::ts_h265_ac3(), 2}}) {
        ASSERT_FALSE(c.file.empty());
        Decoder d(ffi_preview_new(0));
        EXPECT_EQ(feed_all(d.get(), testsupport::read_file(c.file)), 1);
        // The feed result is 1 here, and ffi_preview_state reports 1 for transport streams. The
        // Flv test expects 3 and the playlist test 2, so the state follows the container while the
        // feed returns the result.
        EXPECT_EQ(ffi_preview_state(d.get()), 1);
        expect_frame(d.get(), c.codec);
        expect_decodes(d.get(), dir, c.codec == 2);
        // Once answered, the state stays.
        const uint8_t more[188] = {0x47};
        // A further packet beginning with the sync byte 0x47 changes nothing: feed and poll both
        // keep returning 1.
        EXPECT_EQ(ffi_preview_feed(d.get(), more, sizeof more), 1);
        EXPECT_EQ(ffi_preview_poll(d.get()), 1);
    }
}

TEST_F(PreviewOfDownloads, Flv) {
    // H.264 in FLV with a 25-frame GOP and two B-frames. The grabbed keyframe must still decode
    // alone.
    const fs::path clip = videofixtures::make_video(dir, "clip.flv", "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -f flv");
    ASSERT_FALSE(clip.empty());
    Decoder d(ffi_preview_new(0));
    EXPECT_EQ(feed_all(d.get(), testsupport::read_file(clip)), 1);
    EXPECT_EQ(ffi_preview_state(d.get()), 3);
    expect_frame(d.get(), 1);
    expect_decodes(d.get(), dir, false);
}

// The playlist is handed back (state 2, HLS); the core names the segment to fetch, whose bytes
// a second decoder grabs from.
TEST_F(PreviewOfDownloads, HlsPlaylistThenSegment) {
    // Segments of about one second, with hls_list_size 0 keeping every segment in the list,
    // written into dir so the names in the playlist can be read back from disk.
    const fs::path playlist = videofixtures::make_video(
        dir, "index.m3u8",
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename " +
            testsupport::shell_quote(dir / "seg%d.ts"),
        3.0);
    ASSERT_FALSE(playlist.empty());
    const Bytes text = testsupport::read_file(playlist);
    Decoder d(ffi_preview_new(0));
    // A playlist answers 2 and names no video codec (0), because no media has been seen yet.
    EXPECT_EQ(feed_all(d.get(), text), 2);
    EXPECT_EQ(ffi_preview_state(d.get()), 2);
    EXPECT_EQ(ffi_preview_codec(d.get()), 0);
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    // ffi_preview_output hands back exactly the bytes fed, so the caller can read the playlist
    // itself.
    ffi_preview_output(d.get(), &bytes, &length);
    ASSERT_EQ(length, text.size());
    const std::string playlistText(reinterpret_cast<const char*>(bytes), length);
    EXPECT_EQ(playlistText, std::string(text.begin(), text.end()));

    // A null answer becomes an empty string, so the following ASSERT fails with a message instead
    // of crashing.
    char* probe = ffi_hls_probe_preview(playlistText.c_str(), "http://cdn.example/live/index.m3u8");
    const std::string answer = probe ? probe : "";
    ffi_free_string(probe);
    const std::string prefix = R"({"segment":"http://cdn.example/live/)";
    // rfind with position 0 is a starts-with test on the resolved segment address.
    ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer;
    // The segment name runs from the end of the prefix to the next quote. It is relative to dir,
    // where ffmpeg wrote the segments.
    const std::string segment = answer.substr(prefix.size(), answer.find('"', prefix.size()) - prefix.size());

    Decoder s(ffi_preview_new(0));
    EXPECT_EQ(feed_all(s.get(), testsupport::read_file(dir / segment)), 1);
    expect_frame(s.get(), 1);
    expect_decodes(s.get(), dir, false);
}

TEST(PreviewStates, PlaylistOfFiveThousandBytesAnswersAtOnce) {
    // Entries are repeated until the text holds at least 4990 bytes. resize then pads with
    // newlines, or cuts, to exactly 5000.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    while (text.size() < 4990) text += "#EXTINF:2,\nseg.ts\n";
    text.resize(5000, '\n');
    Decoder d(ffi_preview_new(0));
    // One feed of the whole text returns 2 straight away, without waiting for more input or for
    // poll.
    EXPECT_EQ(ffi_preview_feed(d.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size()), 2);
    EXPECT_EQ(ffi_preview_state(d.get()), 2);
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    ffi_preview_output(d.get(), &bytes, &length);
    EXPECT_EQ(length, 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), text);
    // Nothing was captured from a playlist, and frame_info returns 0 here.
    EXPECT_EQ(ffi_preview_frame_info(d.get(), nullptr), 0);
}

Bytes null_packets(size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        // Each packet is a null packet: sync byte, PID 0x1FFF, payload only, continuity counter i
        // mod 16, then 184 bytes of 0xFF.
        const uint8_t header[] = {0x47, 0x1F, 0xFF, uint8_t(0x10 | (i & 15))};
        out.insert(out.end(), std::begin(header), std::end(header));
        out.resize(out.size() + 184, 0xFF);
    }
    return out;
}

TEST(PreviewStates, UnusableVideoCodecIsNamed) {
    tspackets::Writer w;
    Bytes stream = w.pat(0x1000);
    // The only stream is type 0x33 on PID 0x100. The null packets that follow give the decoder
    // enough bytes to settle.
    const Bytes pmt = w.pmt(0x1000, 0, {{0x33, 0x100, {}}});
    stream.insert(stream.end(), pmt.begin(), pmt.end());
    const Bytes padding = null_packets(30);
    stream.insert(stream.end(), padding.begin(), padding.end());
    Decoder d(ffi_preview_new(0));
    EXPECT_EQ(ffi_preview_feed(d.get(), stream.data(), stream.size()), 2);
    EXPECT_EQ(ffi_preview_state(d.get()), 1);
    // The codec value echoes the stream type: 0x33 is 51.
    EXPECT_EQ(ffi_preview_codec(d.get()), 51);
    const uint8_t* bytes = nullptr;
    uint64_t length = 99;
    // length starts at 99 so the test can see ffi_preview_output overwrite it with 0.
    ffi_preview_output(d.get(), &bytes, &length);
    EXPECT_EQ(length, 0u);
}

TEST(PreviewStates, ByteLimitEndsTheAttempt) {
    // 1048576 / 188 + 1 = 5578 packets, which is 1048664 bytes and just over the limit.
    const Bytes stream = null_packets(1048576 / 188 + 1);
    Decoder d(ffi_preview_new(1048576));
    // 1048575 bytes is one short of the limit, so the feed still answers 0. The next single byte
    // reaches the limit and gives 3, and later feeds and poll keep returning 3.
    EXPECT_EQ(ffi_preview_feed(d.get(), stream.data(), 1048575), 0);
    EXPECT_EQ(ffi_preview_feed(d.get(), stream.data() + 1048575, 1), 3);
    EXPECT_EQ(ffi_preview_feed(d.get(), stream.data(), 188), 3);
    EXPECT_EQ(ffi_preview_poll(d.get()), 3);
}

// A short download: fewer bytes than the sniffing needs, a keyframe PES, and the input ends.
TEST(PreviewStates, ShortDownloadStillCaptures) {
    tspackets::Writer w;
    Bytes stream = w.pat(0x1000);
    const Bytes pmt = w.pmt(0x1000, 0, {{0x1B, 0x100, {}}});
    stream.insert(stream.end(), pmt.begin(), pmt.end());
    // Two video PES on PID 0x100 with PTS 90000 and 93600, and -1 for the fourth argument. The
    // first carries access unit 1 of size 1200.
    const Bytes first = w.pes(0x100, 0xE0, 90000, -1, h264units::access_unit(1200, 1));
    const Bytes second = w.pes(0x100, 0xE0, 93600, -1, h264units::access_unit(300, 2));
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end());
    ASSERT_LT(stream.size(), 3000u);
    Decoder d(ffi_preview_new(0));
    // Under 3000 bytes is too few to finish sniffing, so both feed and state stay 0.
    EXPECT_EQ(ffi_preview_feed(d.get(), stream.data(), stream.size()), 0);
    EXPECT_EQ(ffi_preview_state(d.get()), 0);
    // Ending the input makes the decoder capture from what it already holds. The PTS comes from
    // the first PES, and bytes_fed counts every byte.
    EXPECT_EQ(ffi_preview_poll(d.get()), 1);
    PreviewFrameInfo info{};
    ASSERT_EQ(ffi_preview_frame_info(d.get(), &info), 1);
    EXPECT_EQ(info.pts, 90000);
    EXPECT_EQ(info.bytes_fed, stream.size());

    Decoder nothing(ffi_preview_new(0));
    // Poll on a decoder that got no bytes, or only null packets, answers 4.
    EXPECT_EQ(ffi_preview_poll(nothing.get()), 4);
    Decoder audioOnly(ffi_preview_new(0));
    const Bytes padding = null_packets(10);
    EXPECT_EQ(ffi_preview_feed(audioOnly.get(), padding.data(), padding.size()), 0);
    EXPECT_EQ(ffi_preview_poll(audioOnly.get()), 4);
}

TEST(PreviewStates, FrameInfoListsEightParameterSetsAndTheAccessUnitIsKept) {
    // The capture is set directly on a decoder from new_decoder, with nine 2-byte parameter sets
    // {0x40+i, i}.
    auto d = preview_decoder::new_decoder(0);
    preview::Capture capture;
    for (uint8_t i = 0; i < 9; ++i) capture.parameterSets.push_back({uint8_t(0x40 + i), i});
    capture.codec = uint8_t(CodecKind::H265);
    capture.interlace = 2;
    capture.sample = {0, 0, 0, 2, 0x26, 0x01};
    d->capture = capture;
    PreviewFrameInfo info{};
    // Only the first eight sets are reported: the eighth starts with 0x47 and has length 2. An
    // interlace value of 2 comes back as -1.
    ASSERT_EQ(ffi_preview_frame_info(d.get(), &info), 1);
    EXPECT_EQ(info.codec, 2);
    EXPECT_EQ(info.interlace, -1);
    EXPECT_EQ(info.parameter_set_count, 8u);
    EXPECT_EQ(info.parameter_sets[7][0], 0x47);
    EXPECT_EQ(info.parameter_set_lengths[7], 2u);

    const uint8_t *first = nullptr, *second = nullptr;
    uint64_t length = 0, psLength = 0, length2 = 0, psLength2 = 0;
    // Taking the access unit twice gives the same pointer and lengths, so taking does not consume
    // the capture.
    ASSERT_EQ(ffi_preview_take_access_unit(d.get(), &first, &length, &psLength), 1);
    ASSERT_EQ(ffi_preview_take_access_unit(d.get(), &second, &length2, &psLength2), 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(length, length2);
    EXPECT_EQ(psLength, 9u * 6u);  // all nine, each behind a 4-byte start code
    EXPECT_EQ(length, psLength + 6u);
}

TEST(PreviewEntries, NullsAndPullAddresses) {
    // With a null handle, feed and poll answer 4, state, codec and frame_info answer 0, the
    // pointer getters return null, and output and free do nothing.
    EXPECT_EQ(ffi_preview_feed(nullptr, nullptr, 0), 4);
    EXPECT_EQ(ffi_preview_poll(nullptr), 4);
    EXPECT_EQ(ffi_preview_state(nullptr), 0);
    EXPECT_EQ(ffi_preview_codec(nullptr), 0);
    EXPECT_EQ(ffi_preview_frame_info(nullptr, nullptr), 0);
    uint64_t length = 7;
    EXPECT_EQ(ffi_preview_take_buffer(nullptr, &length), nullptr);
    EXPECT_EQ(ffi_preview_redirect_url(nullptr), nullptr);
    ffi_preview_output(nullptr, nullptr, nullptr);
    ffi_preview_free(nullptr);

    Decoder downloaded(ffi_preview_new(0));
    // Null data with a length of 100 answers 0. A download decoder has nothing to send, so
    // take_buffer returns null and sets length to 0.
    EXPECT_EQ(ffi_preview_feed(downloaded.get(), nullptr, 100), 0);
    EXPECT_EQ(ffi_preview_take_buffer(downloaded.get(), &length), nullptr);
    EXPECT_EQ(length, 0u);

    // open_url refuses an http address and a null one, but accepts rtmp and rtsp.
    EXPECT_EQ(ffi_preview_open_url("http://h/x", 0), nullptr);
    EXPECT_EQ(ffi_preview_open_url(nullptr, 0), nullptr);
    Decoder rtmp(ffi_preview_open_url("rtmp://h/app/stream", 0));
    ASSERT_TRUE(rtmp);
    EXPECT_EQ(ffi_preview_state(rtmp.get()), 1);
    ASSERT_NE(ffi_preview_take_buffer(rtmp.get(), &length), nullptr);
    // 1537 bytes is the RTMP C0 and C1 handshake, 1 + 1536. Once taken, the buffer is gone, so a
    // second take returns null.
    EXPECT_EQ(length, 1537u);
    EXPECT_EQ(ffi_preview_take_buffer(rtmp.get(), &length), nullptr);

    // An RTSP redirect ends the attempt and names the next address.
    Decoder rtsp(ffi_preview_open_url("rtsp://h/x", 0));
    ASSERT_TRUE(rtsp);
    ASSERT_NE(ffi_preview_take_buffer(rtsp.get(), &length), nullptr);
    const std::string moved = "RTSP/1.0 302 Moved\r\nCSeq: 1\r\nLocation: rtsp://b/y\r\n\r\n";
    // The 302 reply answers 4. redirect_url returns a new string, freed with ffi_free_string, and
    // the RTMP decoder has no address to name.
    EXPECT_EQ(ffi_preview_feed(rtsp.get(), reinterpret_cast<const uint8_t*>(moved.data()), moved.size()), 4);
    char* location = ffi_preview_redirect_url(rtsp.get());
    ASSERT_NE(location, nullptr);
    EXPECT_STREQ(location, "rtsp://b/y");
    ffi_free_string(location);
    EXPECT_EQ(ffi_preview_redirect_url(rtmp.get()), nullptr);
}

}  // namespace
