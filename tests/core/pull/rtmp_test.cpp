// The RTMP client against hand-made server bytes and against nginx's RTMP module.
#include <gtest/gtest.h>

#include <chrono>

#include "media_probe.h"
#include "peer_process.h"
#include "pull/pull.h"
#include "pull/rtmp.h"
#include "stream_servers.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 3073-byte server handshake: one version byte and two 1536-byte blocks, filled with
// 0x5A.
Bytes server_handshake(uint8_t version = 0x03) {
    Bytes b(3073, 0x5A);
    b[0] = version;
    return b;
}

// One message as a server sends it: a type-0 chunk, then type-3 continuation chunks.
Bytes message(uint32_t csid, uint8_t type, const Bytes& payload, uint32_t timestamp = 0, size_t chunkSize = 128) {
    // Type-0 header: the basic header byte is the csid with fmt 0, so csid must stay below 64.
    // Then come a 3-byte big-endian timestamp and length, the type, and message stream id 1 in
    // little-endian order.
    Bytes out = {static_cast<uint8_t>(csid), static_cast<uint8_t>(timestamp >> 16), static_cast<uint8_t>(timestamp >> 8),
                 static_cast<uint8_t>(timestamp), static_cast<uint8_t>(payload.size() >> 16),
                 static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()), type, 1, 0, 0, 0};
    // Payloads past chunkSize are split with one 0xC0|csid byte (fmt 3) before each piece.
    // Example: 200 bytes at size 128 give 128 bytes, one header byte, then 72 bytes.
    for (size_t pos = 0; pos < payload.size(); pos += chunkSize) {
        if (pos) out.push_back(static_cast<uint8_t>(0xC0 | csid));
        const size_t n = std::min(chunkSize, payload.size() - pos);
        out.insert(out.end(), payload.begin() + pos, payload.begin() + pos + n);
    }
    return out;
}

// Command payload: the name string, the transaction number, then each argument in order.
Bytes command(const std::string& name, double transaction, std::vector<rtmp::AmfValue> args) {
    Bytes payload;
    rtmp::amf_write(payload, rtmp::amf_string(name));
    rtmp::amf_write(payload, rtmp::amf_number(transaction));
    for (const auto& a : args) rtmp::amf_write(payload, a);
    return payload;
}

// Status object with level and code, plus a description only when one is given.
rtmp::AmfValue status(const std::string& code, const std::string& level, const std::string& description = "") {
    rtmp::AmfObject o;
    o.properties.emplace_back("level", rtmp::amf_string(level));
    o.properties.emplace_back("code", rtmp::amf_string(code));
    if (!description.empty()) o.properties.emplace_back("description", rtmp::amf_string(description));
    return rtmp::AmfValue{o};
}

// Returns a session past the handshake, with its own handshake output cleared so tests see only
// later output.
rtmp::Session connected() {
    auto s = rtmp::session_new("rtmp://host/app/stream");
    EXPECT_TRUE(s);
    rtmp::feed(*s, server_handshake());
    s->output.clear();
    return std::move(*s);
}

void feed(rtmp::Session& s, const Bytes& b) { rtmp::feed(s, b); }

TEST(RtmpAddress, SchemesAndParts) {
    struct Case {
        const char* address;
        bool ok;
        const char* tcUrl;
        const char* stream;
    } cases[] = {
        {"rtmp://host:1935/live/cam?x=1", true, "rtmp://host:1935/live", "cam?x=1"},
        {"rtmps://host/app/a/b", true, "rtmps://host/app", "a/b"},
        {"RTMP://host/app/s", true, "rtmp://host/app", "s"},  // scheme in any case
        {"rtmp://host/app", false, "", ""},
        {"rtmp:///app/s", false, "", ""},
        {"rtmp://host//s", false, "", ""},
        {"rtmp://host/app/", false, "", ""},
        {"http://host/app/s", false, "", ""},
    };
    // Valid addresses split into tcUrl (lowercased scheme, host and app) and a stream name that
    // keeps the query and any further slashes. Each session starts with version 3 and a C1 whose
    // first eight bytes are zero.
    for (const auto& c : cases) {
        auto s = rtmp::session_new(c.address);
        ASSERT_EQ(bool(s), c.ok) << c.address;
        if (!s) continue;
        EXPECT_EQ(s->tcUrl, c.tcUrl);
        EXPECT_EQ(s->streamName, c.stream);
        ASSERT_EQ(s->output.size(), 1537u);
        EXPECT_EQ(s->output[0], 0x03);
        EXPECT_EQ(Bytes(s->output.begin() + 1, s->output.begin() + 9), Bytes(8, 0));
    }
}

TEST(RtmpOpen, RoutesByScheme) {
    EXPECT_EQ(pull::open("RTMP://h/a/s").kind, pull::Kind::Rtmp);
    EXPECT_EQ(pull::open("rtmps://h/a/s").kind, pull::Kind::Rtmp);
    EXPECT_EQ(pull::open("rtmp:h/a/s").kind, pull::Kind::None);
    EXPECT_EQ(pull::open("https://h/a/s").kind, pull::Kind::None);
    EXPECT_EQ(pull::open("://h/a/s").kind, pull::Kind::None);
}

TEST(RtmpHandshake, WrongVersionFails) {
    auto s = rtmp::session_new("rtmp://h/a/s");
    Bytes b = server_handshake(0x06);
    // The version byte is judged only once all 3073 bytes are in. 3072 bytes leave the handshake
    // pending, and the last byte fails it.
    rtmp::feed(*s, std::span(b).first(3072));
    EXPECT_EQ(s->state, rtmp::State::Handshake);
    rtmp::feed(*s, std::span(b).last(1));
    EXPECT_EQ(s->state, rtmp::State::Failed);
    EXPECT_EQ(s->errorText, "非 RTMP 服务器");
}

TEST(RtmpHandshake, RepliesAndConnects) {
    auto s = rtmp::session_new("rtmp://h/live/s");
    s->output.clear();
    Bytes b = server_handshake();
    // The first chunk rides in the same read as the handshake.
    const Bytes size = message(2, 1, {0x00, 0x00, 0x10, 0x00});
    b.insert(b.end(), size.begin(), size.end());
    // The handshake and a trailing Set Chunk Size arrive in one read. The session must finish the
    // handshake and still parse that chunk, raising the incoming size to 4096.
    rtmp::feed(*s, b);
    EXPECT_EQ(s->state, rtmp::State::Commands);
    EXPECT_EQ(s->incomingChunkSize, 4096u);
    ASSERT_GT(s->output.size(), 1536u + 16);
    // C2 echoes S1, the 1536 server bytes after the version byte.
    EXPECT_TRUE(std::equal(s->output.begin(), s->output.begin() + 1536, b.begin() + 1));
    // Set Chunk Size 4096, then connect on chunk stream 3.
    const Bytes setChunk = {0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0};
    EXPECT_TRUE(std::equal(setChunk.begin(), setChunk.end(), s->output.begin() + 1536));
    const size_t at = 1536 + setChunk.size();
    // Connect goes on chunk stream 3 as type 20 (AMF0 command), the type byte at offset 7 of the
    // 12-byte header. Its AMF values start right after that header.
    EXPECT_EQ(s->output[at], 0x03);
    EXPECT_EQ(s->output[at + 7], 20);
    const auto values = rtmp::amf_read_all(std::span(s->output).subspan(at + 12));
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(std::get<std::string>(values[0].value), "connect");
    EXPECT_EQ(values[2].string_property("tcUrl"), "rtmp://h/live");
    EXPECT_EQ(values[2].string_property("flashVer"), "LNX 9,0,124,2");
}

TEST(RtmpChunks, ChunkSizeRules) {
    struct Case {
        uint32_t value;
        uint64_t expected;
    } cases[] = {{0, 1}, {0x80001000, 4096}, {0x7FFFFFFF, 8388608}, {8388607, 8388607}};
    // Expected sizes: 0 becomes 1 and the top bit is dropped, so 0x80001000 gives 4096. Values
    // above 8388608 are capped there, while 8388607 is kept.
    for (const auto& c : cases) {
        auto s = connected();
        feed(s, message(2, 1, {uint8_t(c.value >> 24), uint8_t(c.value >> 16), uint8_t(c.value >> 8), uint8_t(c.value)}));
        EXPECT_EQ(s.incomingChunkSize, c.expected) << c.value;
    }
}

TEST(RtmpChunks, TooManyChunkStreamsFail) {
    auto s = connected();
    // Ids 2 to 63 use one-byte headers, and 64 and 65 use the two-byte form (second byte plus 64).
    // Those 64 streams are accepted, and the next distinct id, 66, fails the session.
    for (uint32_t id = 2; id <= 63; ++id) feed(s, message(id, 18, {1}));
    feed(s, Bytes{0x00, 0x00, 0, 0, 0, 0, 0, 1, 18, 1, 0, 0, 0, 1});  // id 64
    feed(s, Bytes{0x00, 0x01, 0, 0, 0, 0, 0, 1, 18, 1, 0, 0, 0, 1});  // id 65
    EXPECT_NE(s.state, rtmp::State::Failed);
    feed(s, Bytes{0x00, 0x02, 0, 0, 0, 0, 0, 1, 18, 1, 0, 0, 0, 1});  // id 66
    EXPECT_EQ(s.state, rtmp::State::Failed);
    EXPECT_EQ(s.errorText, "RTMP 数据异常");
}

TEST(RtmpChunks, OversizedMessageFails) {
    auto s = connected();
    // The header declares a length of 0x800001 bytes, one past 8388608, and the session fails on
    // the header alone.
    feed(s, Bytes{0x04, 0, 0, 0, 0x80, 0x00, 0x01, 9, 1, 0, 0, 0});
    EXPECT_EQ(s.errorText, "RTMP 消息过大");
}

TEST(RtmpChunks, ExtendedTimestampOnContinuation) {
    auto s = connected();
    // Video message of 200 bytes with an extended timestamp; its fmt 3 continuation repeats it.
    Bytes payload(200, 0);
    payload[0] = 0x17;
    payload[1] = 2;  // an AVC packet type the parser ignores
    // Timestamp field 0xFFFFFF means four extended-timestamp bytes follow. The fmt 3 continuation
    // must repeat them and have them consumed, or they would be read as payload and input would
    // not drain.
    Bytes b = {0x06, 0xFF, 0xFF, 0xFF, 0, 0, 200, 9, 1, 0, 0, 0, 0x01, 0x00, 0x00, 0x00};
    b.insert(b.end(), payload.begin(), payload.begin() + 128);
    b.insert(b.end(), {0xC6, 0x01, 0x00, 0x00, 0x00});
    b.insert(b.end(), payload.begin() + 128, payload.end());
    feed(s, b);
    EXPECT_EQ(s.chunkStreams.at(6).timestamp, 0x01000000u);
    EXPECT_EQ(s.media.tags, 1u);
    EXPECT_TRUE(s.input.empty());
}

TEST(RtmpChunks, AcknowledgesHalfWindowAndPings) {
    auto s = connected();
    s.output.clear();
    // User control event 6 with four bytes must be answered by event 7 with the same bytes, sent
    // on chunk stream 2 as type 4.
    feed(s, message(2, 4, {0x00, 0x06, 1, 2, 3, 4}));
    const Bytes pong = {0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0x00, 0x07, 1, 2, 3, 4};
    EXPECT_EQ(s.output, pong);
    s.output.clear();
    Bytes filler = message(5, 18, Bytes(60000, 0), 0, 128);
    size_t fed = s.bytesReceived;
    // Feeds 60000-byte messages until at least 1,250,000 bytes have arrived. By then an
    // acknowledgement (type 3) covering every received byte must have gone out.
    while (fed < 1250000) {
        feed(s, filler);
        fed += filler.size();
    }
    ASSERT_FALSE(s.output.empty());
    EXPECT_EQ(s.output[7], 3);
    EXPECT_EQ(s.bytesAcknowledged, s.bytesReceived);
}

TEST(RtmpChunks, AggregateMessagesKeepRelativeTimes) {
    auto s = connected();
    // An AAC config is preset so the raw AAC bodies become frames.
    s.media.aacConfig = {0x12, 0x10};
    Bytes aggregate;
    for (uint32_t ts : {5000u, 5023u}) {
        const Bytes body = {0xAF, 0x01, uint8_t(ts)};
        // Each sub-message has an 11-byte header with type 8 and its own timestamp, then the
        // 3-byte body, then a back-pointer of 14 (11 + 3).
        aggregate.insert(aggregate.end(), {8, 0, 0, 3, uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0, 0});
        aggregate.insert(aggregate.end(), body.begin(), body.end());
        aggregate.insert(aggregate.end(), {0, 0, 0, 14});
    }
    // Sub-timestamps count from the first one. 5000 and 5023 become 100 and 123 ms against the
    // aggregate's time of 100, then times 90 for 90 kHz.
    feed(s, message(4, 22, aggregate, 100));
    ASSERT_EQ(s.media.frames.size(), 2u);
    EXPECT_EQ(s.media.frames[0].pts, 100 * 90);
    EXPECT_EQ(s.media.frames[1].pts, 123 * 90);
}

TEST(RtmpCommands, ExchangeAndStatus) {
    auto s = connected();
    // The _result for transaction 1 answers connect and makes the client send createStream.
    feed(s, message(3, 20, command("_result", 1, {rtmp::amf_null()})));
    auto values = rtmp::amf_read_all(std::span(s.output).subspan(12));
    EXPECT_EQ(std::get<std::string>(values[0].value), "createStream");
    s.output.clear();
    feed(s, message(3, 20, command("_result", 2, {rtmp::amf_null(), rtmp::amf_string("x")})));
    EXPECT_EQ(s.messageStreamId, 1u);  // no numeric id: stream 1
    // play goes out on chunk stream 8.
    EXPECT_EQ(s.output[0], 0x08);
    values = rtmp::amf_read_all(std::span(s.output).subspan(12));
    ASSERT_GE(values.size(), 5u);
    EXPECT_EQ(std::get<std::string>(values[0].value), "play");
    EXPECT_EQ(std::get<std::string>(values[3].value), "stream");
    EXPECT_EQ(std::get<double>(values[4].value), -2000);
    // Play.Start moves the session to Playing, and UnpublishNotify then moves it to Ended.
    feed(s, message(5, 20, command("onStatus", 0, {rtmp::amf_null(), status("NetStream.Play.Start", "status")})));
    EXPECT_EQ(s.state, rtmp::State::Playing);
    feed(s, message(5, 20, command("onStatus", 0, {rtmp::amf_null(), status("NetStream.Play.UnpublishNotify", "status")})));
    EXPECT_EQ(s.state, rtmp::State::Ended);
}

TEST(RtmpCommands, Failures) {
    struct Case {
        Bytes payload;
        const char* text;
    } cases[] = {
        {command("onStatus", 0, {rtmp::amf_null(), status("NetStream.Play.StreamNotFound", "error")}), "RTMP 流不存在"},
        {command("onStatus", 0, {rtmp::amf_null(), status("NetStream.Play.Failed", "error", "bad")}), "RTMP 播放失败：bad"},
        {command("_error", 1, {rtmp::amf_null(), status("NetConnection.Connect.Rejected", "error", "no")}),
         "RTMP 连接被拒绝：no"},
        {command("_error", 5, {rtmp::amf_null(), rtmp::amf_string("x")}), "RTMP 服务器报错："},
    };
    // Each error status or _error reply fails the session. The description follows the colon, and
    // a non-object argument leaves it empty.
    for (const auto& c : cases) {
        auto s = connected();
        feed(s, message(3, 20, c.payload));
        EXPECT_EQ(s.state, rtmp::State::Failed);
        EXPECT_EQ(s.errorText, c.text);
    }
}

// ---- nginx with its RTMP module ---------------------------------------------------------

// Pumps bytes between the socket and the session until it ends, fails or stop() holds.
template <typename Stop>
void pump(testsupport::TcpClient& tcp, rtmp::Session& s, Stop stop, Bytes* capture = nullptr) {
    // A 60-second deadline fails the test if the peer stops answering.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.state != rtmp::State::Ended && s.state != rtmp::State::Failed && !stop()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "peer stopped answering";
        // Pending output is sent before each read, so requests go out before the loop waits for
        // answers.
        if (!s.output.empty()) {
            ASSERT_TRUE(tcp.send_all(s.output.data(), s.output.size()));
            s.output.clear();
        }
        const Bytes got = tcp.receive(100);
        // A closed socket stops the pump, and bytes read in that same pass are not fed.
        if (tcp.closed()) break;
        if (capture) capture->insert(capture->end(), got.begin(), got.end());
        rtmp::feed(s, got);
    }
}

class RtmpServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests skip when ffmpeg or nginx with its RTMP module is unavailable.
        if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "the ffmpeg program is not installed";
        if (const std::string missing = streamservers::NginxRtmp::missing(); !missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(nginx.start(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            << "nginx with its RTMP module did not start on 127.0.0.1 (its folder: " << nginx.dir << ")";
    }
    streamservers::NginxRtmp nginx;
};

TEST_F(RtmpServer, PlaysPublishedClipToItsEnd) {
    const auto clip = nginx.dir / "clip.flv";
    // Builds a 3-second clip: 25 fps H.264 with a keyframe every 25 frames and no B-frames, plus
    // 44.1 kHz AAC. Its probed packets serve as the reference.
    ASSERT_TRUE(testsupport::ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                    "-t 3 -c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p "
                                    "-c:a aac -b:a 64k -f flv " + testsupport::shell_quote(clip)));
    const auto source = testsupport::probe_packets(clip);
    ASSERT_FALSE(source.empty());

    auto s = rtmp::session_new("rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live/clip");
    ASSERT_TRUE(s);
    testsupport::TcpClient tcp;
    ASSERT_TRUE(tcp.connect_to(nginx.port));
    Bytes capture;  // everything the server sent, kept for the benchmark's replay
    // The first pump stops once createStream is answered, so the play request is already pending
    // when the publisher starts.
    pump(tcp, *s, [&] { return s->messageStreamId != 0; }, &capture);
    ASSERT_NE(s->state, rtmp::State::Failed) << s->errorText;

    testsupport::ChildProcess publisher;
    ASSERT_TRUE(publisher.start("exec ffmpeg -hide_banner -loglevel error -nostdin -re -i " + testsupport::shell_quote(clip) +
                                    " -c copy -f flv rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live/clip",
                                (nginx.dir / "publish.log").string()));
    pump(tcp, *s, [] { return false; }, &capture);
    publisher.wait_exit(10000);
    // After the publisher finishes, the session must have ended rather than failed.
    EXPECT_EQ(s->state, rtmp::State::Ended) << s->errorText;
    testsupport::write_file(nginx.dir / "capture.bin", std::string_view(reinterpret_cast<const char*>(capture.data()), capture.size()));

    std::vector<testsupport::ProbedPacket> sourceVideo;
    size_t sourceAudio = 0, sourceKeys = 0;
    for (const auto& p : source) {
        if (p.type == 'v') sourceVideo.push_back(p);
        sourceAudio += p.type == 'a';
        sourceKeys += p.type == 'v' && p.keyframe;
    }
    std::vector<EsFrame> video, audio;
    // Frame kind 1 is taken as video, and every other kind is counted as audio.
    for (auto& f : s->media.frames) (f.kind == 1 ? video : audio).push_back(f);
    ASSERT_EQ(video.size(), sourceVideo.size());
    EXPECT_EQ(audio.size(), sourceAudio);
    size_t keys = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        keys += video[i].keyframe;
        EXPECT_EQ(video[i].codec, CodecKind::H264);
        // Probe times in milliseconds map to 90 kHz by multiplying by 90, compared frame by frame
        // in order.
        EXPECT_EQ(video[i].pts, sourceVideo[i].ptsMs * 90) << i;
        EXPECT_EQ(video[i].dts, sourceVideo[i].dtsMs * 90) << i;
        EXPECT_EQ(video[i].keyframe, sourceVideo[i].keyframe) << i;
        EXPECT_EQ(video[i].format_version, 1u);
    }
    EXPECT_EQ(keys, sourceKeys);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0].codec, CodecKind::Aac);
    // The sine source gives one channel at 44100 Hz, and the first audio frame must carry a
    // non-empty config.
    EXPECT_EQ(audio[0].sample_rate, 44100u);
    EXPECT_EQ(audio[0].channels, 1u);
    EXPECT_FALSE(audio[0].extra.empty());
}

TEST_F(RtmpServer, MissingStreamIsReported) {
    // Nothing publishes to /strict/none, and the pump runs until the session fails with the
    // not-found text.
    auto s = rtmp::session_new("rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/strict/none");
    testsupport::TcpClient tcp;
    ASSERT_TRUE(tcp.connect_to(nginx.port));
    pump(tcp, *s, [] { return false; });
    EXPECT_EQ(s->state, rtmp::State::Failed);
    EXPECT_EQ(s->errorText, "RTMP 流不存在");
}

}  // namespace
