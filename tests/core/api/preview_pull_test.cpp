// Previews through the decoder's own pull client: nginx's RTMP module fed by an ffmpeg
// publisher, and the GStreamer RTSP server of the RTSP tests; the grabbed access unit must
// decode to one picture.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "media_probe.h"
#include "orbeline/ffi.h"
#include "peer_process.h"
#include "stream_servers.h"
#include "test_support.h"
#include "video_fixtures.h"

namespace {

namespace fs = std::filesystem;

struct DecoderFree {
    // The deleter lets Decoder release the handle through ffi_preview_free, including when an
    // ASSERT returns early.
    void operator()(PreviewDecoder* d) const { ffi_preview_free(d); }
};
using Decoder = std::unique_ptr<PreviewDecoder, DecoderFree>;

// Carries the decoder's bytes over a real connection until it answers a result state.
uint8_t pump(PreviewDecoder* d, uint16_t port) {
    // Each pass first sends whatever the decoder queued, so its request is out before the test
    // waits for a reply. Received bytes are then fed, and the first nonzero state is returned.
    testsupport::TcpClient tcp;
    EXPECT_TRUE(tcp.connect_to(port));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        uint64_t length = 0;
        if (const uint8_t* out = ffi_preview_take_buffer(d, &length)) {
            EXPECT_TRUE(tcp.send_all(out, length));
        }
        const std::vector<uint8_t> got = tcp.receive(100);
        if (!got.empty()) {
            if (const uint8_t state = ffi_preview_feed(d, got.data(), got.size()); state != 0) return state;
        }
        // When the server closes the connection, poll treats that as the end of input. After 30 s
        // the test fails and returns 0.
        if (tcp.closed()) return ffi_preview_poll(d);
    }
    ADD_FAILURE() << "no result within 30 s";
    return 0;
}

void expect_decodes(PreviewDecoder* d, const fs::path& dir) {
    // The pulled stream must give a 320x240 H.264 capture whose access unit decodes to exactly one
    // frame.
    PreviewFrameInfo info{};
    ASSERT_EQ(ffi_preview_frame_info(d, &info), 1);
    EXPECT_EQ(info.codec, 1);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    const uint8_t* bytes = nullptr;
    uint64_t length = 0, parameterSetLength = 0;
    ASSERT_EQ(ffi_preview_take_access_unit(d, &bytes, &length, &parameterSetLength), 1);
    const fs::path file = dir / "grab.h264";
    testsupport::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes), length));
    const videofixtures::DecodeResult decoded = videofixtures::decode_file(file, "h264");
    EXPECT_EQ(decoded.frames, 1) << decoded.errors;
    EXPECT_EQ(decoded.errors, "");
}

TEST(PreviewPull, RtmpFromNginx) {
    // The test is skipped without ffmpeg or nginx's RTMP module. The clip is a 2 s test pattern
    // with a 25-frame GOP and no B-frames.
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "the ffmpeg program is not installed";
    if (const std::string missing = streamservers::NginxRtmp::missing(); !missing.empty()) GTEST_SKIP() << missing;
    streamservers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.start("preview_rtmp")) << "nginx with its RTMP module did not start on 127.0.0.1 (its folder: " << nginx.dir << ")";
    const fs::path clip = nginx.dir / "clip.flv";
    ASSERT_TRUE(testsupport::ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
                                    "-pix_fmt yuv420p -f flv " + testsupport::shell_quote(clip)));
    const std::string address = "rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live/clip";
    testsupport::ChildProcess publisher;
    // -re with -stream_loop -1 republishes the clip in real time and without end, so the stream is
    // live whenever the decoder connects.
    ASSERT_TRUE(publisher.start("exec ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i " +
                                    testsupport::shell_quote(clip) + " -c copy -f flv " + address,
                                (nginx.dir / "publish.log").string()));
    Decoder d(ffi_preview_open_url(address.c_str(), 0));
    ASSERT_TRUE(d);
    // The decoder drives the RTMP exchange over nginx's port and must answer 1.
    EXPECT_EQ(pump(d.get(), nginx.port), 1);
    expect_decodes(d.get(), nginx.dir);
}

// Each parameter is a mount path on the RTSP server.
class PreviewRtsp : public ::testing::TestWithParam<const char*> {};

TEST_P(PreviewRtsp, FromGStreamerServer) {
    if (const std::string missing = streamservers::rtsp_media_missing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(streamservers::make_rtsp_media()) << "the ffmpeg program could not make the test media";
    if (const std::string missing = streamservers::RtspServer::missing(); !missing.empty()) GTEST_SKIP() << missing;
    streamservers::RtspServer server;
    // GetParam() + 1 drops the leading slash, giving preview plus h264aac or ts. The same name
    // serves for the server start and the work folder.
    ASSERT_TRUE(server.start("", std::string("preview") + (GetParam() + 1)))
        << "the GStreamer RTSP server did not start on 127.0.0.1 (its log: " << server.log << ")";
    const std::string address = "rtsp://127.0.0.1:" + std::to_string(server.port) + GetParam();
    Decoder d(ffi_preview_open_url(address.c_str(), 0));
    ASSERT_TRUE(d);
    // A pull over RTSP must also answer 1, and the capture is then checked in the folder named
    // after the mount.
    EXPECT_EQ(pump(d.get(), server.port), 1);
    expect_decodes(d.get(), testsupport::work_dir(std::string("preview") + (GetParam() + 1)));
}

// H.264 over RTP, and a transport stream over RTP (demuxed by the session's inner demuxer).
INSTANTIATE_TEST_SUITE_P(Mounts, PreviewRtsp, ::testing::Values("/h264aac", "/ts"));

}  // namespace
