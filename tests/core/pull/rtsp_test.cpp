// The RTSP client's requests, responses, SDP reading and RTP depacketisation, on hand-made bytes.
#include <gtest/gtest.h>

#include "pull/pull.h"
#include "pull/rtsp.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string take_output(rtsp::Session& s) {
    std::string out(s.output.begin(), s.output.end());
    s.output.clear();
    return out;
}

void feed(rtsp::Session& s, const std::string& text) { rtsp::feed(s, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

std::string response(int status, const std::string& headers = "", const std::string& body = "") {
    std::string r = "RTSP/1.0 " + std::to_string(status) + " X\r\nCSeq: 1\r\n" + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

const std::string kTwoTracks =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWgUH5A,aM48gA==\r\na=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
    "a=control:stream=1\r\n";

rtsp::Session described(const std::string& sdp = kTwoTracks, const std::string& url = "rtsp://h/x") {
    auto s = rtsp::session_new(url);
    EXPECT_TRUE(s);
    take_output(*s);
    feed(*s, response(200, "Content-Base: rtsp://h/x/\r\n", sdp));
    return std::move(*s);
}

TEST(RtspUrl, PartsAndRejects) {
    auto s = rtsp::session_new("RTSP://us%40er:p%40ss@Host.Example:554/live?x=1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->user, "us@er");
    EXPECT_EQ(s->password, "p@ss");
    EXPECT_EQ(s->requestUrl, "RTSP://Host.Example:554/live?x=1");
    EXPECT_EQ(s->serverKey, "host.example:554");
    for (const char* bad : {"rtsp://", "rtsp://@", "rtsp://@/x", "http://h/x", "rtspx://h/x", "rtsp://h/a\r\nX: y"})
        EXPECT_FALSE(rtsp::session_new(bad)) << bad;
    EXPECT_EQ(pull::open("RTSPS://h/x").kind, pull::Kind::Rtsp);
}

TEST(RtspUrl, ControlCharactersInCredentialsFail) {
    auto s = rtsp::session_new("rtsp://a%0D%0AInjected:%20x:pw@h/x");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, rtsp::State::Failed);
    EXPECT_EQ(s->errorText, "RTSP 用户名或密码含有非法字符");
    EXPECT_TRUE(s->output.empty());
}

TEST(RtspRequests, DescribeFirst) {
    auto s = rtsp::session_new("rtsp://h/x");
    EXPECT_EQ(take_output(*s), "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Orbeline\r\nAccept: application/sdp\r\n\r\n");
}

TEST(RtspRequests, TwoTracksOverTcp) {
    auto s = described();
    EXPECT_EQ(s.tracks.size(), 2u);
    std::string out = take_output(s);
    EXPECT_NE(out.find("SETUP rtsp://h/x/stream=0 RTSP/1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos);
    feed(s, response(200, "Session: abc;timeout=5\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    EXPECT_EQ(s.sessionTimeoutMs, 10000);
    out = take_output(s);
    EXPECT_NE(out.find("Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: abc\r\n"), std::string::npos) << out;
    feed(s, response(200, "Session: abc\r\n"));
    out = take_output(s);
    EXPECT_EQ(out.rfind("PLAY rtsp://h/x/ RTSP/1.0", 0), 0u) << out;
    EXPECT_NE(out.find("Range: npt=0.000-\r\n"), std::string::npos);
    feed(s, response(200, "RTP-Info: url=rtsp://h/x/stream=0;seq=1;rtptime=1000,url=rtsp://h/x/stream=1;rtptime=77\r\n"));
    EXPECT_EQ(s.state, rtsp::State::Playing);
    EXPECT_EQ(s.tracks[0].timeBase, 1000u);
    EXPECT_EQ(s.tracks[1].timeBase, 77u);
}

TEST(RtspRequests, SessionTimeouts) {
    struct Case {
        const char* header;
        int64_t ms;
    } cases[] = {{"s;timeout=5", 10000}, {"s;timeout=99999", 3600000}, {"s;timeout=-3", 10000}, {"s;timeout=x", 60000}};
    for (const auto& c : cases) {
        auto s = described();
        feed(s, response(200, std::string("Session: ") + c.header + "\r\n"));
        EXPECT_EQ(s.sessionTimeoutMs, c.ms) << c.header;
        EXPECT_EQ(s.sessionId, "s");
    }
}

TEST(RtspResponses, SplitDeliveryEqualsWhole) {
    const std::string all = response(200, "Content-Base: rtsp://h/x/\r\n", kTwoTracks) + response(200, "Session: 1\r\n");
    auto whole = rtsp::session_new("rtsp://h/x");
    feed(*whole, all);
    auto pieces = rtsp::session_new("rtsp://h/x");
    for (char ch : all) feed(*pieces, std::string(1, ch));
    EXPECT_EQ(whole->output, pieces->output);
    EXPECT_EQ(whole->sessionId, "1");
    EXPECT_EQ(pieces->sessionId, "1");
}

TEST(RtspResponses, Errors) {
    struct Case {
        int status;
        const char* headers;
        const char* message;
    } cases[] = {
        {404, "", "RTSP 流不存在"},
        {302, "", "RTSP 重定向缺少地址"},
        {401, "WWW-Authenticate: Basic realm=\"x\"\r\n", "RTSP 需要用户名密码"},
        {503, "", "RTSP 服务器返回 503"},
        {100, "", "RTSP 服务器返回 100"},
    };
    for (const auto& c : cases) {
        auto s = rtsp::session_new("rtsp://h/x");
        feed(*s, response(c.status, c.headers));
        EXPECT_EQ(s->state, rtsp::State::Failed) << c.status;
        EXPECT_EQ(s->errorText, c.message);
    }
    auto s = rtsp::session_new("rtsp://h/x");
    feed(*s, "RTSP/1.0 302 Moved\r\nLocation: rtsp://other/y\r\n\r\n");
    EXPECT_EQ(s->state, rtsp::State::Redirect);
    EXPECT_EQ(s->redirectLocation, "rtsp://other/y");
}

TEST(RtspResponses, OversizedHeaderFails) {
    auto s = rtsp::session_new("rtsp://h/x");
    std::string big = "RTSP/1.0 200 OK\r\n" + std::string(262144 - 17, 'a');
    feed(*s, big);
    EXPECT_EQ(s->state, rtsp::State::Negotiating);
    feed(*s, "a");
    EXPECT_EQ(s->errorText, "RTSP 响应过大");
    auto t = rtsp::session_new("rtsp://h/x");
    feed(*t, "RTSP/1.0 200 OK\r\nContent-Length: 262145\r\n\r\n");
    EXPECT_EQ(t->errorText, "RTSP 响应过大");
}

TEST(RtspAuth, DigestWithQopAuth) {
    auto s = rtsp::session_new("rtsp://user:pass@h/x");
    take_output(*s);
    feed(*s, response(401, "WWW-Authenticate: Basic realm=\"r\"\r\n"
                           "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", opaque=\"o\"\r\n"));
    const std::string out = take_output(*s);
    const std::string ha1 = rtsp::md5_hex("user:r:pass"), ha2 = rtsp::md5_hex("DESCRIBE:rtsp://h/x");
    const std::string cnonce = rtsp::md5_hex("n00000002").substr(0, 16);
    const std::string expected = rtsp::md5_hex(ha1 + ":n:00000002:" + cnonce + ":auth:" + ha2);
    EXPECT_NE(out.find("CSeq: 2\r\n"), std::string::npos);
    EXPECT_NE(out.find("Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n\", uri=\"rtsp://h/x\", "
                       "qop=auth, nc=00000002, cnonce=\"" + cnonce + "\", response=\"" + expected + "\", opaque=\"o\"\r\n"),
              std::string::npos)
        << out;
    feed(*s, response(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"m\"\r\n"));
    EXPECT_EQ(s->state, rtsp::State::Negotiating);
    feed(*s, response(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"m\"\r\n"));
    EXPECT_EQ(s->errorText, "RTSP 用户名或密码错误");
}

TEST(RtspAuth, BasicAndUnsupported) {
    auto s = rtsp::session_new("rtsp://user:pa%3Ass@h/x");
    take_output(*s);
    feed(*s, response(401, "WWW-Authenticate: Basic realm=\"r\"\r\n"));
    EXPECT_NE(take_output(*s).find("Authorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos);
    auto t = rtsp::session_new("rtsp://user:p@h/x");
    feed(*t, response(401, "WWW-Authenticate: Bearer x\r\n"));
    EXPECT_EQ(t->errorText, "RTSP 认证方式不支持");
}

TEST(RtspAuth, ServerValuesThatBreakHeadersAreRefused) {
    auto s = rtsp::session_new("rtsp://user:pass@h/x");
    feed(*s, response(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"a\rInjected: 1\"\r\n"));
    EXPECT_EQ(s->state, rtsp::State::Failed);
    EXPECT_EQ(s->errorText, "RTSP 服务器返回的参数含有非法字符");
    // Quotes and backslashes inside quoted Digest values are escaped.
    auto t = rtsp::session_new("rtsp://us\"er:pass@h/x");
    take_output(*t);
    feed(*t, response(401, "WWW-Authenticate: Digest realm=\"a\\b\", nonce=\"n\"\r\n"));
    const std::string out = take_output(*t);
    EXPECT_NE(out.find("username=\"us\\\"er\", realm=\"a\\\\b\""), std::string::npos) << out;
    // A control URL from the SDP with a line break in it.
    auto u = described("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:x\rY: z\n");
    EXPECT_EQ(u.errorText, "RTSP 服务器返回的参数含有非法字符");
}

TEST(RtspTransport, FallbacksAndUdpServerList) {
    const std::string key = "fallback.test:554";
    rtsp::mark_server_udp(key, false);
    auto s = rtsp::session_new("rtsp://Fallback.Test:554/x");
    rtsp::allow_udp(*s);
    EXPECT_EQ(s->mode, rtsp::TransportMode::Tcp);
    take_output(*s);
    feed(*s, response(200, "", kTwoTracks));
    take_output(*s);
    feed(*s, response(461));
    EXPECT_EQ(s->state, rtsp::State::NeedsUdpPorts);
    EXPECT_TRUE(rtsp::server_needs_udp(key));
    const uint16_t ports[] = {5000, 5002};
    rtsp::setup_play(*s, ports);
    EXPECT_NE(take_output(*s).find("Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"), std::string::npos);
    // UDP fails too: back to TCP for good, and the server leaves the list.
    feed(*s, response(461));
    EXPECT_EQ(s->mode, rtsp::TransportMode::Tcp);
    EXPECT_FALSE(rtsp::server_needs_udp(key));
    EXPECT_NE(take_output(*s).find("interleaved=0-1"), std::string::npos);
    feed(*s, response(461));
    EXPECT_EQ(s->errorText, "RTSP 服务器不支持 TCP 传输");

    // A remembered server starts the next session in UDP mode.
    rtsp::mark_server_udp(key, true);
    auto next = rtsp::session_new("rtsp://fallback.test:554/x");
    rtsp::allow_udp(*next);
    EXPECT_EQ(next->mode, rtsp::TransportMode::Udp);
    rtsp::mark_server_udp(key, false);
}

TEST(RtspTransport, SetupOfSecondTrackHasNoFallback) {
    auto s = described();
    s.udpAllowed = true;
    feed(s, response(200, "Session: 1\r\n"));
    feed(s, response(461));
    EXPECT_EQ(s.errorText, "RTSP 服务器不支持 TCP 传输");
}

TEST(RtspTransport, UdpPortsAndTransportList) {
    auto s = rtsp::session_new("rtsp://h/x");
    rtsp::prefer_udp(*s);
    take_output(*s);
    feed(*s, response(200, "", kTwoTracks));
    EXPECT_EQ(s->state, rtsp::State::NeedsUdpPorts);
    {
        auto other = rtsp::session_new("rtsp://h/x");
        rtsp::prefer_udp(*other);
        feed(*other, response(200, "", kTwoTracks));
        const uint16_t bad[] = {6000, 0};
        rtsp::setup_play(*other, bad);
        EXPECT_EQ(other->errorText, "RTSP 仅支持 UDP，无法打开 UDP 端口");
    }
    const uint16_t ports[] = {6000, 6002, 7};
    rtsp::setup_play(*s, ports);
    feed(*s, response(200, "Session: 9\r\nTransport: RTP/AVP;unicast;client_port=6000-6001;server_port=5000\r\n"));
    ASSERT_EQ(s->udpTransports.size(), 1u);
    EXPECT_EQ(s->udpTransports[0].serverRtcpPort, 5001);
    EXPECT_EQ(s->udpTransports[0].clientPort, 6000);
    rtsp::teardown(*s);
    EXPECT_NE(take_output(*s).find("TEARDOWN rtsp://h/x RTSP/1.0"), std::string::npos);
    rtsp::teardown(*s);
    EXPECT_TRUE(take_output(*s).empty());
}

TEST(RtspTransport, ServerListKeepsNewest64) {
    for (int i = 0; i < 65; ++i) rtsp::mark_server_udp("list" + std::to_string(i), true);
    auto list = rtsp::udp_server_list();
    EXPECT_EQ(list.size(), 64u);
    EXPECT_EQ(std::count(list.begin(), list.end(), "list0"), 0);
    rtsp::mark_server_udp("list1", true);
    EXPECT_EQ(rtsp::udp_server_list().back(), "list1");
    for (int i = 0; i < 65; ++i) rtsp::mark_server_udp("list" + std::to_string(i), false);
}

TEST(RtspKeepalive, WaitsForHalfTheTimeout) {
    auto s = described();
    feed(s, response(200, "Session: 1\r\n"));
    feed(s, response(200, "Session: 1\r\n"));
    feed(s, response(200));
    ASSERT_EQ(s.state, rtsp::State::Playing);
    take_output(s);
    rtsp::keepalive(s, 29999);
    EXPECT_TRUE(s.output.empty());
    rtsp::keepalive(s, 30000);
    EXPECT_EQ(take_output(s).rfind("GET_PARAMETER rtsp://h/x/ RTSP/1.0", 0), 0u);
    rtsp::keepalive(s, 90000);  // the answer is still awaited but ignored: another may go
    EXPECT_FALSE(take_output(s).empty());
}

// ---- SDP --------------------------------------------------------------------------------

TEST(Sdp, TwoTracksAndSummary) {
    auto s = described();
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].codec, rtsp::Codec::H264);
    EXPECT_EQ(s.tracks[0].parameterSets.size(), 2u);
    EXPECT_EQ(s.tracks[1].interleavedChannel, 2);
    EXPECT_EQ(s.tracks[1].clockRate, 48000u);
    EXPECT_EQ(s.tracks[1].sizeLength, 13u);
    EXPECT_EQ(s.videoPid, 1);
    EXPECT_EQ(s.audioPid, 2);
    EXPECT_EQ(s.audioTracks, 1u);
    EXPECT_EQ(s.baseUrl, "rtsp://h/x/");
}

TEST(Sdp, SelectionRules) {
    struct Case {
        const char* sdp;
        std::vector<rtsp::Codec> codecs;
    } cases[] = {
        {"m=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n", {rtsp::Codec::H264}},
        {"m=audio 0 RTP/AVP 8\nm=audio 0 RTP/AVP 0\n", {rtsp::Codec::G711}},
        {"m=VIDEO 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n", {}},
        {"m=audio 0 RTP/AVP 96\n", {}},
        {"m=video 0 RTP/AVP\n", {}},
        {"m=video 0 RTP/AVP x\na=rtpmap:999 H264/90000\n", {rtsp::Codec::H264}},
        {"m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=video 0 RTP/AVP 33\nm=audio 0 RTP/AVP 8\n", {rtsp::Codec::Mp2t}},
        {"m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/44100\nm=audio 0 RTP/AVP 98\n"
         "a=rtpmap:98 MP4A-LATM/44100\na=fmtp:98 config=40002410\n",
         {rtsp::Codec::AacLatm}},
        {"m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 sprop-max-don-diff=2\n", {rtsp::Codec::H265Donl}},
    };
    for (const auto& c : cases) {
        rtsp::Session s = *rtsp::session_new("rtsp://h/x");
        rtsp::read_sdp(s, c.sdp);
        std::vector<rtsp::Codec> codecs;
        for (const auto& t : s.tracks) codecs.push_back(t.codec);
        EXPECT_EQ(codecs, c.codecs) << c.sdp;
    }
}

TEST(Sdp, CodecParameters) {
    rtsp::Session s = *rtsp::session_new("rtsp://h/x");
    rtsp::read_sdp(s, "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/0\na=fmtp:97 mode=AAC-lbr;config=1190\n"
                      "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/\na=fmtp:96 sprop-parameter-sets=Z0IAHpWgUH5A,!!!\n");
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].clockRate, 1u);
    EXPECT_EQ(s.tracks[0].sizeLength, 6u);
    EXPECT_EQ(s.tracks[0].indexLength, 2u);
    EXPECT_EQ(s.tracks[1].clockRate, 90000u);
    EXPECT_EQ(s.tracks[1].parameterSets.size(), 1u);
    rtsp::read_sdp(s, "m=audio 0 RTP/AVP 8\nm=audio 0 RTP/AVP 96\na=rtpmap:96 PCMU/8000/2\n");
    EXPECT_EQ(s.tracks[0].aLaw, true);
    EXPECT_EQ(s.tracks[0].clockRate, 8000u);
    EXPECT_EQ(s.tracks[0].sizeLength, 1u);
    // The LATM StreamMuxConfig 40002410 carries the AudioSpecificConfig 1208 (AAC LC, 44100, mono).
    rtsp::read_sdp(s, "m=audio 0 RTP/AVP 98\na=rtpmap:98 MP4A-LATM/44100/2\na=fmtp:98 config=40002410\n");
    EXPECT_EQ(s.tracks[0].codecConfig, (Bytes{0x12, 0x08}));
}

TEST(SdpText, EncodingsAndParameters) {
    EXPECT_EQ(rtsp::base64_decode("aGk"), (Bytes{'h', 'i'}));
    EXPECT_EQ(rtsp::base64_decode(" aGk= "), (Bytes{'h', 'i'}));
    EXPECT_FALSE(rtsp::base64_decode("aG k"));
    EXPECT_EQ(rtsp::base64_decode("a"), Bytes{});
    EXPECT_EQ(rtsp::parse_hex(""), Bytes{});
    EXPECT_FALSE(rtsp::parse_hex("abc"));
    EXPECT_FALSE(rtsp::parse_hex("zz"));
    EXPECT_EQ(rtsp::param_value("a=1; b=\"x;y\" ;c", "B", ';'), "x;y");
    EXPECT_FALSE(rtsp::param_value("a=1;c", "c", ';'));
    EXPECT_EQ(rtsp::join_url("rtsp://h/x", "t"), "rtsp://h/x/t");
    EXPECT_EQ(rtsp::join_url("rtsp://h/x/", "t"), "rtsp://h/x/t");
    EXPECT_EQ(rtsp::join_url("rtsp://h/x", "*"), "rtsp://h/x");
    EXPECT_EQ(rtsp::join_url("rtsp://h/x", "rtsp://o/t"), "rtsp://o/t");
    EXPECT_FALSE(rtsp::is_absolute_url("1a://x"));
    EXPECT_EQ(rtsp::parse_port_list("5000-x"), std::vector<uint16_t>{5000});
    EXPECT_EQ(rtsp::parse_interleaved("+7-8"), 7);
    EXPECT_FALSE(rtsp::parse_interleaved("256"));
    EXPECT_EQ(rtsp::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(rtsp::md5_hex(std::string(100, 'a')), "36a92cc94a9e0fa21f625f8bfb007adf");
}

// ---- RTP --------------------------------------------------------------------------------

Bytes rtp(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false) {
    Bytes p = {0x80, uint8_t(marker ? 0xE0 : 0x60), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
               uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0, 1};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

rtsp::Session video_session() {
    rtsp::Session s = *rtsp::session_new("rtsp://h/x");
    rtsp::read_sdp(s, kTwoTracks);
    return s;
}

const Bytes kIdr = {0x65, 0x88, 0x84, 0x00};

TEST(Rtp, HeaderChecks) {
    auto s = video_session();
    rtsp::handle_rtp(s, 0, Bytes(11, 0x80));
    Bytes v1 = rtp(1, 0, {1});
    v1[0] = 0x40;
    rtsp::handle_rtp(s, 0, v1);
    Bytes padded = rtp(1, 0, {1});
    padded[0] |= 0x20;
    padded.back() = 200;
    rtsp::handle_rtp(s, 0, padded);
    EXPECT_EQ(s.packets, 0u);
}

TEST(Rtp, SequenceGapsAndRepeats) {
    auto s = video_session();
    for (uint16_t seq : {65535, 0, 2, 2, 1, 3}) rtsp::handle_rtp(s, 1, rtp(seq, 0, {}));
    EXPECT_EQ(s.sequenceGaps, 1u);  // 0 -> 2; the repeat of 2 and the late 1 are dropped
    EXPECT_EQ(s.packets, 4u);
}

TEST(Rtp, TimestampsWrapAndScale) {
    auto s = video_session();
    s.tracks[1].codec = rtsp::Codec::G711;
    s.tracks[1].clockRate = 8000;
    s.tracks[1].sizeLength = 1;
    rtsp::handle_rtp(s, 1, rtp(1, 0xFFFFFF00u, {0xD5}));
    rtsp::handle_rtp(s, 1, rtp(2, 0x100, {0xD5}));
    rtsp::handle_rtp(s, 1, rtp(3, 0xFFFFFF00u + 8000, {0xD5}));
    ASSERT_EQ(s.frames.size(), 3u);
    EXPECT_EQ(s.frames[0].pts, 0);
    EXPECT_EQ(s.frames[1].pts, 512 * 90000 / 8000);
    EXPECT_EQ(s.frames[2].pts, 90000);
}

TEST(Rtp, G711Expansion) {
    auto s = video_session();
    s.tracks[1].codec = rtsp::Codec::G711;
    s.tracks[1].clockRate = 8000;
    s.tracks[1].sizeLength = 1;
    s.tracks[1].aLaw = true;
    rtsp::handle_rtp(s, 1, rtp(1, 0, Bytes(160, 0xD5)));
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].data.size(), 320u);
    EXPECT_EQ(s.frames[0].samples, 160u);
    EXPECT_EQ(s.frames[0].codec, CodecKind::Pcm);
    EXPECT_EQ(int16_t(s.frames[0].data[0] | (s.frames[0].data[1] << 8)), 8);  // A-law 0xD5 is +8
    s.tracks[1].aLaw = false;
    rtsp::handle_rtp(s, 1, rtp(2, 160, {0x00, 0xFF, 0x80}));
    const auto& d = s.frames[1].data;
    EXPECT_EQ(int16_t(d[0] | (d[1] << 8)), -32124);
    EXPECT_EQ(int16_t(d[2] | (d[3] << 8)), 0);
    EXPECT_EQ(int16_t(d[4] | (d[5] << 8)), 32124);
}

TEST(Rtp, AacAuHeaders) {
    auto s = video_session();
    // Two AUs of 3 and 2 bytes: AU-headers-length 32, sizes in 13 bits, index 3 bits.
    const Bytes payload = {0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 1, 2, 3, 4, 5};
    rtsp::handle_rtp(s, 1, rtp(1, 0, payload));
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(s.frames[1].data, (Bytes{4, 5}));
    EXPECT_EQ(s.frames[1].pts, 1920);
    EXPECT_EQ(s.frames[0].extra, (Bytes{0x11, 0x90}));
    EXPECT_EQ(s.frames[0].sample_rate, 48000u);
}

TEST(Rtp, StapAWithEmptyUnitAndMarker) {
    auto s = video_session();
    Bytes stap = {0x18, 0x00, 0x04};
    stap.insert(stap.end(), kIdr.begin(), kIdr.end());
    stap.insert(stap.end(), {0x00, 0x00, 0x00, 0x02, 0x06, 0x05});
    rtsp::handle_rtp(s, 0, rtp(1, 0, stap, true));
    ASSERT_EQ(s.frames.size(), 1u);
    const auto& data = s.frames[0].data;
    // SPS and PPS from the SDP are learned and left out: IDR (4 bytes) and SEI (2 bytes) remain.
    EXPECT_EQ(data.size(), 4u + 4 + 4 + 2);
    EXPECT_EQ(s.frames[0].keyframe, 1);
    EXPECT_EQ(s.frames[0].dts, -1);
}

Bytes fu(uint8_t header, const Bytes& data) {
    Bytes p = {0x7C, header};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST(Rtp, FragmentLostInTheMiddle) {
    auto s = video_session();
    rtsp::handle_rtp(s, 0, rtp(1, 0, kIdr, true));  // opens output with a keyframe
    rtsp::handle_rtp(s, 0, rtp(2, 3000, {0x06, 0x05, 0x01}));
    rtsp::handle_rtp(s, 0, rtp(3, 3000, fu(0x81, {1, 2})));
    rtsp::handle_rtp(s, 0, rtp(5, 3000, fu(0x41, {5, 6}), true));  // 4 was lost
    EXPECT_EQ(s.frames.size(), 1u);  // the orphan end fragment's marker is not acted on
    rtsp::finish(s);
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[1].data, (Bytes{0, 0, 0, 3, 0x06, 0x05, 0x01}));
    EXPECT_EQ(s.sequenceGaps, 1u);
}

TEST(Rtp, FragmentsRebuildTheHeader) {
    auto s = video_session();
    rtsp::handle_rtp(s, 0, rtp(1, 0, fu(0x85, {0x88})));
    rtsp::handle_rtp(s, 0, rtp(2, 0, fu(0x05, {0x84})));
    rtsp::handle_rtp(s, 0, rtp(3, 0, fu(0x45, {0x00}), true));
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].data, (Bytes{0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00}));
}

TEST(Rtp, UnitsOfOneTimeCompleteAtTheNextTime) {
    auto s = video_session();
    rtsp::handle_rtp(s, 0, rtp(1, 0, kIdr));
    EXPECT_TRUE(s.frames.empty());
    rtsp::handle_rtp(s, 0, rtp(2, 3600, {0x41, 0x9A}));
    ASSERT_EQ(s.frames.size(), 1u);
    rtsp::finish(s);
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[1].pts, 3600);
}

TEST(Rtp, OversizedAccessUnitIsDropped) {
    auto s = video_session();
    rtsp::handle_rtp(s, 0, rtp(1, 0, kIdr, true));
    Bytes big(60000, 0x11);
    uint16_t seq = 2;
    rtsp::handle_rtp(s, 0, rtp(seq++, 3000, fu(0x81, big)));
    for (int i = 0; i < 150; ++i) rtsp::handle_rtp(s, 0, rtp(seq++, 3000, fu(0x01, big)));
    rtsp::handle_rtp(s, 0, rtp(seq++, 3000, fu(0x41, big), true));
    EXPECT_EQ(s.frames.size(), 1u);
    rtsp::handle_rtp(s, 0, rtp(seq++, 6000, {0x41, 0x9A}, true));
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[1].pts, 6000);
}

TEST(Rtp, UdpReorderWindowRestoresOrder) {
    auto s = described();
    rtsp::Session& session = s;
    session.mode = rtsp::TransportMode::Udp;
    session.state = rtsp::State::Playing;
    auto record = [](uint8_t track, const Bytes& packet) {
        Bytes r = {track, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
        r.insert(r.end(), packet.begin(), packet.end());
        return r;
    };
    Bytes batch;
    for (const auto& p : {rtp(1, 0, kIdr, true), rtp(2, 3000, fu(0x81, {1})), rtp(4, 3000, fu(0x41, {3}), true),
                          rtp(3, 3000, fu(0x01, {2})), rtp(3, 3000, fu(0x01, {2}))}) {
        const Bytes r = record(0, p);
        batch.insert(batch.end(), r.begin(), r.end());
    }
    batch.insert(batch.end(), {0, 0, 9, 1});  // an incomplete last record is dropped
    rtsp::feed_udp(session, batch);
    ASSERT_EQ(session.frames.size(), 2u);
    EXPECT_EQ(session.frames[1].data, (Bytes{0, 0, 0, 4, 0x61, 1, 2, 3}));
    EXPECT_EQ(session.sequenceGaps, 0u);
}

}  // namespace
