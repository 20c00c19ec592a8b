// The RTSP client against a GStreamer RTSP server on loopback: codecs, authentication,
// TCP interleaved and UDP transports, and the fallback when TCP is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "api/session.h"
#include "media_probe.h"
#include "orbeline/ffi.h"
#include "peer_process.h"
#include "pull/rtsp.h"
#include "stream_servers.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Played {
    std::vector<EsFrame> video, audio;
    bool usedUdp = false;
};

// Runs the session over a real connection until the server has sent everything it had.
Played play(uint16_t port, rtsp::Session& s, bool carryUdp = true) {
    Played result;
    testsupport::TcpClient tcp;
    EXPECT_TRUE(tcp.connect_to(port));
    std::vector<std::unique_ptr<testsupport::UdpSocket>> udp;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lastData = std::chrono::steady_clock::now();
    while (s.state == rtsp::State::Negotiating || s.state == rtsp::State::NeedsUdpPorts || s.state == rtsp::State::Playing) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the server stopped answering";
            break;
        }
        if (s.state == rtsp::State::NeedsUdpPorts) {
            std::vector<uint16_t> ports;
            for (size_t i = 0; i < s.tracks.size(); ++i) {
                auto socket = std::make_unique<testsupport::UdpSocket>();
                ports.push_back(carryUdp && socket->bind_any() ? socket->port() : 0);
                udp.push_back(std::move(socket));
            }
            rtsp::setup_play(s, ports);
        }
        if (!s.output.empty()) {
            EXPECT_TRUE(tcp.send_all(s.output.data(), s.output.size()));
            s.output.clear();
        }
        const Bytes got = tcp.receive(udp.empty() ? 50 : 5);
        if (!got.empty()) lastData = std::chrono::steady_clock::now();
        if (tcp.closed()) break;
        rtsp::feed(s, got);
        if (s.mode == rtsp::TransportMode::Udp) {
            Bytes batch;
            for (size_t i = 0; i < udp.size(); ++i) {
                for (;;) {
                    const Bytes datagram = udp[i]->receive(0);
                    if (datagram.empty()) break;
                    lastData = std::chrono::steady_clock::now();
                    batch.insert(batch.end(), {uint8_t(i), uint8_t(datagram.size() >> 8), uint8_t(datagram.size())});
                    batch.insert(batch.end(), datagram.begin(), datagram.end());
                }
            }
            rtsp::feed_udp(s, batch);
            result.usedUdp |= !batch.empty();
        }
        if (s.state == rtsp::State::Playing &&
            std::chrono::steady_clock::now() - lastData > std::chrono::milliseconds(1500))
            break;
    }
    rtsp::finish(s);
    for (auto& f : s.frames) (f.kind == 1 ? result.video : result.audio).push_back(f);
    return result;
}

struct HandleFree {
    void operator()(SessionHandle* h) const { ffi_session_free(h); }
};
using Handle = std::unique_ptr<SessionHandle, HandleFree>;

std::string take_text(char* answer) {
    std::string text = answer ? answer : "";
    ffi_free_string(answer);
    return text;
}

class RtspServerTest : public ::testing::Test {
protected:
    // Starts the server once the media files the case plays are made (each once per build tree).
    // A case skips only when this machine lacks what one of its files or the server needs, as
    // H265 with an ffmpeg that has no libx265; a file or a server that fails where all is there
    // fails the case. A skip or failure here only leaves this function, so each case returns
    // when stopped().
    void start(std::initializer_list<const char*> media, const std::string& options = "") {
        for (const char* name : media) {
            if (const std::string missing = streamservers::rtsp_media_missing(name); !missing.empty()) GTEST_SKIP() << missing;
            ASSERT_TRUE(streamservers::make_rtsp_media(name)) << "the ffmpeg program could not make the test media " << name;
        }
        if (const std::string missing = streamservers::RtspServer::missing(); !missing.empty()) GTEST_SKIP() << missing;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(server.start(options, name)) << "the GStreamer RTSP server did not start on 127.0.0.1 (its log: " << server.log << ")";
    }
    bool stopped() const { return IsSkipped() || HasFatalFailure(); }

    std::string url(const std::string& mount, const std::string& userInfo = "") const {
        return "rtsp://" + userInfo + "127.0.0.1:" + std::to_string(server.port) + mount;
    }

    // ffprobe's view of the same mount is the oracle: the server trims the encoder's priming.
    void expect_source_h264aac(const Played& played, const std::string& mount = "/h264aac",
                               const std::string& userInfo = "", const std::string& transport = "tcp") {
        const auto probed = testsupport::probe_packets_of(url(mount, userInfo), "-rtsp_transport " + transport);
        ASSERT_FALSE(probed.empty());
        std::vector<testsupport::ProbedPacket> video, audio;
        size_t keys = 0;
        for (const auto& p : probed) {
            (p.type == 'v' ? video : audio).push_back(p);
            keys += p.type == 'v' && p.keyframe;
        }
        ASSERT_EQ(played.video.size(), video.size());
        size_t gotKeys = 0;
        for (size_t i = 0; i < played.video.size(); ++i) {
            gotKeys += played.video[i].keyframe;
            EXPECT_EQ(played.video[i].codec, CodecKind::H264);
            EXPECT_NEAR(played.video[i].pts - played.video[0].pts, (video[i].ptsMs - video[0].ptsMs) * 90, 90) << i;
        }
        EXPECT_EQ(gotKeys, keys);
        EXPECT_EQ(played.video[0].keyframe, 1);
        ASSERT_EQ(played.audio.size(), audio.size());
        EXPECT_EQ(played.audio[0].codec, CodecKind::Aac);
        EXPECT_EQ(played.audio[0].sample_rate, 48000u);
        for (size_t i = 0; i < played.audio.size(); ++i)
            EXPECT_NEAR(played.audio[i].pts - played.audio[0].pts, (audio[i].ptsMs - audio[0].ptsMs) * 90, 90) << i;
    }

    streamservers::RtspServer server;
};

TEST_F(RtspServerTest, H264AndAacOverTcp) {
    start({"h264aac.mp4"});
    if (stopped()) return;
    auto s = rtsp::session_new(url("/h264aac"));
    const Played played = play(server.port, *s);
    EXPECT_EQ(s->state, rtsp::State::Playing) << s->errorText;
    EXPECT_EQ(s->mode, rtsp::TransportMode::Tcp);
    EXPECT_EQ(s->sequenceGaps, 0u);
    expect_source_h264aac(played);
}

TEST_F(RtspServerTest, H264AndLatmOverUdp) {
    start({"h264aac.mp4"});
    if (stopped()) return;
    auto s = rtsp::session_new(url("/h264latm"));
    rtsp::prefer_udp(*s);
    const Played played = play(server.port, *s);
    EXPECT_EQ(s->state, rtsp::State::Playing) << s->errorText;
    EXPECT_TRUE(played.usedUdp);
    EXPECT_EQ(s->tracks[1].codec, rtsp::Codec::AacLatm);
    EXPECT_EQ(s->udpTransports.size(), 2u);
    expect_source_h264aac(played, "/h264latm");
    rtsp::teardown(*s);
    EXPECT_NE(std::string(s->output.begin(), s->output.end()).find("TEARDOWN "), std::string::npos);
}

TEST_F(RtspServerTest, H265) {
    start({"h265.mp4"});
    if (stopped()) return;
    auto s = rtsp::session_new(url("/h265"));
    const Played played = play(server.port, *s);
    EXPECT_EQ(s->state, rtsp::State::Playing) << s->errorText;
    ASSERT_EQ(played.video.size(), 50u);
    EXPECT_EQ(played.video[0].codec, CodecKind::H265);
    EXPECT_EQ(played.video[0].keyframe, 1);
    EXPECT_EQ(played.video[25].keyframe, 1);
}

TEST_F(RtspServerTest, TransportStreamOverRtp) {
    start({"clip.ts"});
    if (stopped()) return;
    auto s = rtsp::session_new(url("/ts"));
    play(server.port, *s);
    EXPECT_EQ(s->state, rtsp::State::Playing) << s->errorText;
    ASSERT_EQ(s->tracks.size(), 1u);
    EXPECT_EQ(s->tracks[0].codec, rtsp::Codec::Mp2t);
    ASSERT_TRUE(s->innerTs);
    // Seven transport packets ride in each RTP packet.
    const auto size = fs::file_size(streamservers::rtsp_media_dir() / "clip.ts");
    EXPECT_GE(s->packets, size / (7 * 188));
    // The inner demuxer makes the frames: the clip's 50 pictures and its AAC frames.
    size_t video = 0, audio = 0;
    for (const auto& f : s->innerTs->frames) (f.kind == 1 ? video : audio) += 1;
    EXPECT_EQ(video, 50u);
    EXPECT_GT(audio, 80u);
    EXPECT_EQ(s->innerTs->summary.videoPid, 256);
}

// The audio menu of a transport stream inside RTP lists its inner demuxer's tracks (AAC "eng" and
// MP2 "fra"); a choice switches them there as on a transport-stream session, the new track
// replayed from the play position.
TEST_F(RtspServerTest, TransportStreamAudioTracksAreChosenOnTheInnerDemuxer) {
    start({"two_audio.ts"});
    if (stopped()) return;
    Handle h(ffi_pull_open(url("/ts2").c_str()));
    ASSERT_TRUE(h);
    play(server.port, *h->rtspSession);
    ASSERT_TRUE(h->rtspSession->innerTs) << h->rtspSession->errorText;
    struct Taken {
        uint32_t kind, codec, samples, rate;
        int64_t pts;
    };
    const auto drain = [&] {
        std::vector<Taken> frames;
        SessionFrameRecord r;
        while (ffi_session_drive(h.get(), &r)) frames.push_back({r.kind, r.codec, r.samples_per_frame, r.sample_rate, r.pts});
        return frames;
    };
    std::vector<int64_t> pictures;
    for (const Taken& f : drain()) {
        if (f.kind == 1) pictures.push_back(f.pts);
        else EXPECT_EQ(f.codec, 10u) << "the first track plays";
    }
    ASSERT_EQ(pictures.size(), 50u);
    const std::string tracks = take_text(ffi_audio_tracks_json(h.get()));
    EXPECT_EQ(tracks.rfind("{\"selected\":0,\"tracks\":[{", 0), 0u) << tracks;
    EXPECT_NE(tracks.find("\"codec\":10},{"), std::string::npos) << tracks;
    EXPECT_NE(tracks.find("\"codec\":11}]}"), std::string::npos) << tracks;

    const int64_t at = pictures[25];
    ASSERT_EQ(ffi_session_select_audio(h.get(), 1, at), 1);
    const std::vector<Taken> replayed = drain();
    ASSERT_GT(replayed.size(), 10u);
    for (const Taken& f : replayed) EXPECT_EQ(f.codec, 11u);
    // The first frame replayed is the one playing at the position.
    const Taken& first = replayed.front();
    ASSERT_GT(first.rate, 0u);
    EXPECT_LE(first.pts, at);
    EXPECT_GT(first.pts + int64_t(first.samples) * 90000 / first.rate, at);
    EXPECT_EQ(take_text(ffi_audio_tracks_json(h.get())).rfind("{\"selected\":1,", 0), 0u);

    EXPECT_EQ(ffi_session_choose_audio(h.get(), 0), 1);
    EXPECT_EQ(ffi_session_choose_audio(h.get(), 0), 0);
    EXPECT_EQ(take_text(ffi_audio_tracks_json(h.get())).rfind("{\"selected\":0,", 0), 0u);
}

TEST_F(RtspServerTest, G711) {
    start({"tone.wav"});
    if (stopped()) return;
    for (const char* mount : {"/pcma", "/pcmu"}) {
        auto s = rtsp::session_new(url(mount));
        const Played played = play(server.port, *s);
        EXPECT_EQ(s->state, rtsp::State::Playing) << s->errorText;
        ASSERT_FALSE(played.audio.empty()) << mount;
        uint64_t samples = 0;
        int16_t peak = 0;
        for (const auto& f : played.audio) {
            EXPECT_EQ(f.codec, CodecKind::Pcm);
            EXPECT_EQ(f.sample_rate, 8000u);
            EXPECT_EQ(f.channels, 1u);
            samples += f.samples;
            for (size_t i = 0; i + 1 < f.data.size(); i += 2)
                peak = std::max<int16_t>(peak, int16_t(f.data[i] | (f.data[i + 1] << 8)));
        }
        EXPECT_NEAR(double(samples), 16000.0, 400.0) << mount;
        EXPECT_GT(peak, 2000) << mount;  // the sine tone, not silence
    }
}

// The caller's side as the application runs it: only flat entries, UDP datagrams carried in
// batches, frames taken with the drive entry.
TEST_F(RtspServerTest, FlatEntriesOverUdp) {
    start({"h264aac.mp4"});
    if (stopped()) return;
    Handle h(ffi_pull_open(url("/h264aac").c_str()));
    ASSERT_TRUE(h);
    ffi_rtsp_prefer_udp(h.get());
    testsupport::TcpClient tcp;
    ASSERT_TRUE(tcp.connect_to(server.port));
    std::vector<std::unique_ptr<testsupport::UdpSocket>> sockets;
    std::string transports;
    size_t video = 0, audio = 0, keys = 0;
    uint32_t lastGroup = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lastData = std::chrono::steady_clock::now();
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server stopped answering";
        uint64_t length = 0;
        if (const uint8_t* out = ffi_pull_take_output(h.get(), &length)) {
            ASSERT_TRUE(tcp.send_all(out, length));
        }
        const Bytes got = tcp.receive(5);
        if (!got.empty()) {
            lastData = std::chrono::steady_clock::now();
            ffi_session_feed(h.get(), got.data(), got.size());
        }
        const int32_t state = ffi_pull_state(h.get());
        ASSERT_NE(state, -1);
        if (state == 4) {
            const int32_t needed = ffi_rtsp_udp_ports_needed(h.get());
            ASSERT_EQ(needed, 2);
            std::vector<uint16_t> ports;
            for (int32_t i = 0; i < needed; ++i) {
                sockets.push_back(std::make_unique<testsupport::UdpSocket>());
                ASSERT_TRUE(sockets.back()->bind_any());
                ports.push_back(sockets.back()->port());
            }
            ffi_rtsp_setup_play(h.get(), ports.data(), ports.size());
        }
        if (ffi_rtsp_uses_udp(h.get())) {
            if (char* json = ffi_rtsp_transport_json(h.get())) {
                transports += json;
                ffi_free_string(json);
            }
        }
        Bytes batch;
        for (size_t i = 0; i < sockets.size(); ++i)
            for (Bytes d = sockets[i]->receive(0); !d.empty(); d = sockets[i]->receive(0)) {
                lastData = std::chrono::steady_clock::now();
                batch.insert(batch.end(), {uint8_t(i), uint8_t(d.size() >> 8), uint8_t(d.size())});
                batch.insert(batch.end(), d.begin(), d.end());
            }
        if (!batch.empty()) ffi_rtsp_feed_udp(h.get(), batch.data(), batch.size());
        SessionFrameRecord frame;
        while (ffi_session_drive(h.get(), &frame)) {
            if (frame.kind == 1) {
                ++video;
                keys += frame.keyframe;
                EXPECT_EQ(frame.codec, 1u);
                lastGroup = frame.format_version;
            } else {
                ++audio;
                EXPECT_EQ(frame.codec, 10u);
                EXPECT_GE(frame.extra_length, 2u);  // the AudioSpecificConfig from the SDP
            }
        }
        if (state == 1 && std::chrono::steady_clock::now() - lastData > std::chrono::milliseconds(1500)) break;
    }
    EXPECT_EQ(std::count(transports.begin(), transports.end(), '{'), 2) << transports;
    EXPECT_NE(transports.find("\"port\":" + std::to_string(sockets[0]->port())), std::string::npos) << transports;
    EXPECT_EQ(video, 50u);
    EXPECT_EQ(keys, 2u);
    EXPECT_GT(audio, 80u);
    VideoFormatRecord format;
    ASSERT_EQ(ffi_session_video_format(h.get(), int32_t(lastGroup), &format), 1);
    EXPECT_EQ(format.width, 320u);
    EXPECT_EQ(format.height, 240u);
    SessionStatsRecord stats;
    ffi_session_stats(h.get(), &stats);
    EXPECT_GT(stats.packets, 100u);
    EXPECT_EQ(stats.lost, 0u);
    EXPECT_EQ(stats.video, 1u);
    EXPECT_EQ(stats.audio, 2u);
    ffi_rtsp_teardown(h.get());
    uint64_t length = 0;
    const uint8_t* out = ffi_pull_take_output(h.get(), &length);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), length).rfind("TEARDOWN ", 0), 0u);
}

TEST_F(RtspServerTest, MissingMountIsReported) {
    start({});
    if (stopped()) return;
    auto s = rtsp::session_new(url("/nothing"));
    play(server.port, *s);
    EXPECT_EQ(s->errorText, "RTSP 流不存在");
}

class RtspAuthTest : public RtspServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RtspAuthTest, LogsInWithTheRightPassword) {
    start({"h264aac.mp4"}, std::string("--auth ") + GetParam());
    if (stopped()) return;
    auto s = rtsp::session_new(url("/h264aac", "user:pa%3Ass@"));
    const Played played = play(server.port, *s);
    EXPECT_EQ(s->state, rtsp::State::Playing) << s->errorText;
    EXPECT_EQ(s->digestRealm.has_value(), std::string(GetParam()) == "digest");
    expect_source_h264aac(played, "/h264aac", "user:pa:ss@");

    auto wrong = rtsp::session_new(url("/h264aac", "user:nope@"));
    play(server.port, *wrong);
    EXPECT_EQ(wrong->errorText, "RTSP 用户名或密码错误");
    auto none = rtsp::session_new(url("/h264aac"));
    play(server.port, *none);
    EXPECT_EQ(none->errorText, "RTSP 需要用户名密码");
}

INSTANTIATE_TEST_SUITE_P(Methods, RtspAuthTest, ::testing::Values("basic", "digest"));

TEST_F(RtspServerTest, RefusedTcpFallsBackToUdp) {
    start({"h264aac.mp4"}, "--udp-only");
    if (stopped()) return;
    auto tcpOnly = rtsp::session_new(url("/h264aac"));
    play(server.port, *tcpOnly);
    EXPECT_EQ(tcpOnly->errorText, "RTSP 服务器不支持 TCP 传输");

    auto s = rtsp::session_new(url("/h264aac"));
    rtsp::allow_udp(*s);
    const Played played = play(server.port, *s);
    EXPECT_EQ(s->state, rtsp::State::Playing) << s->errorText;
    EXPECT_EQ(s->mode, rtsp::TransportMode::Udp);
    EXPECT_TRUE(played.usedUdp);
    expect_source_h264aac(played, "/h264aac", "", "udp");
    // The next session to this server goes to UDP before its first SETUP.
    auto next = rtsp::session_new(url("/h264aac"));
    rtsp::allow_udp(*next);
    EXPECT_EQ(next->mode, rtsp::TransportMode::Udp);
    rtsp::mark_server_udp(s->serverKey, false);

    auto noPorts = rtsp::session_new(url("/h264aac"));
    rtsp::prefer_udp(*noPorts);
    play(server.port, *noPorts, false);
    EXPECT_EQ(noPorts->errorText, "RTSP 仅支持 UDP，无法打开 UDP 端口");
}

}  // namespace
