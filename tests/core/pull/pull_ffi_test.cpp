// The flat entries of pull sessions and the RTSP transport controls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/session.h"
#include "orbeline/ffi.h"

namespace {

// Deleter so each Handle frees its session through ffi_session_free when the handle leaves scope,
// including after a failed ASSERT.
struct HandleFree {
    void operator()(SessionHandle* h) const { ffi_session_free(h); }
};
using Handle = std::unique_ptr<SessionHandle, HandleFree>;

// Copies a returned C string and releases it with ffi_free_string. A null pointer becomes the text
// "<null>", so tests can compare a missing string with EXPECT_EQ like any other.
std::string take_text(char* text) {
    if (!text) return "<null>";
    std::string out(text);
    ffi_free_string(text);
    return out;
}

// Copies the pending output at once, and the pointer is not freed here. Null gives an empty
// string, so the starting value of length never reaches the result.
std::string take_output(SessionHandle* h) {
    uint64_t length = 99;
    const uint8_t* bytes = ffi_pull_take_output(h, &length);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

void feed(SessionHandle* h, const std::string& text) {
    ffi_session_feed(h, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

const std::string kSdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n";

// Builds an RTSP 200 reply with CSeq 1. Content-Length is added only for a non-empty body, and the
// final blank line ends the headers.
std::string ok(const std::string& headers, const std::string& body = "") {
    std::string r = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Only rtsp and rtmp schemes open. Other schemes, a null address and a byte that is not valid
// UTF-8 all give null.
TEST(PullOpen, ByScheme) {
    EXPECT_EQ(ffi_pull_open("https://h/a/b"), nullptr);
    EXPECT_EQ(ffi_pull_open("rtmp://h/a"), nullptr);
    EXPECT_EQ(ffi_pull_open(nullptr), nullptr);
    EXPECT_EQ(ffi_pull_open("rtsp://h/\xFF"), nullptr);

    Handle rtsp(ffi_pull_open("rtsp://h/x"));
    ASSERT_TRUE(rtsp);
    EXPECT_EQ(ffi_pull_state(rtsp.get()), 0);
    uint64_t length = 0;
    const uint8_t* first = ffi_pull_take_output(rtsp.get(), &length);
    ASSERT_NE(first, nullptr);
    const std::string describe(reinterpret_cast<const char*>(first), length);
    EXPECT_EQ(describe.rfind("DESCRIBE rtsp://h/x RTSP/1.0\r\n", 0), 0u);
    // Nothing new: null and length 0, and the earlier bytes stay readable.
    uint64_t again = 7;
    EXPECT_EQ(ffi_pull_take_output(rtsp.get(), &again), nullptr);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), length), describe);

    // The scheme matches in any letter case. An RTMP session starts by queueing 1537 handshake
    // bytes and, like RTSP, reports state 0.
    Handle rtmp(ffi_pull_open("RTMP://h/a/b"));
    ASSERT_TRUE(rtmp);
    EXPECT_EQ(take_output(rtmp.get()).size(), 1537u);
    EXPECT_EQ(ffi_pull_state(rtmp.get()), 0);
}

// A TS session is not a pull session. The pull queries answer -1, null or 0 for it, and the RTSP
// controls do nothing when given it or a null handle.
TEST(PullState, OtherKindsAndNulls) {
    Handle ts(ffi_ts_session_new());
    EXPECT_EQ(ffi_pull_state(ts.get()), -1);
    EXPECT_EQ(ffi_pull_error_text(ts.get()), nullptr);
    EXPECT_EQ(ffi_pull_state(nullptr), -1);
    // Length starts at 5 to show that a miss writes 0 into it.
    uint64_t length = 5;
    EXPECT_EQ(ffi_pull_take_output(ts.get(), &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ffi_pull_take_output(nullptr, &length), nullptr);
    EXPECT_EQ(ffi_rtsp_udp_ports_needed(ts.get()), 0);
    EXPECT_EQ(ffi_rtsp_uses_udp(ts.get()), 0);
    EXPECT_EQ(ffi_rtsp_transport_json(ts.get()), nullptr);
    ffi_rtsp_keepalive(ts.get(), 100000);
    ffi_rtsp_teardown(nullptr);
    ffi_rtsp_setup_play(nullptr, nullptr, 0);
    ffi_rtsp_feed_udp(nullptr, nullptr, 0);
}

// A 302 reply gives state 3, keeps the Location as the redirect URL and sets no error text. A 404
// reply fails the session with state -1.
TEST(PullState, FailureRedirectAndRebuild) {
    Handle h(ffi_pull_open("rtsp://h/x"));
    feed(h.get(), "RTSP/1.0 302 Moved\r\nCSeq: 1\r\nLocation: rtsp://b/y\r\n\r\n");
    EXPECT_EQ(ffi_pull_state(h.get()), 3);
    EXPECT_EQ(take_text(ffi_rtsp_redirect_url(h.get())), "rtsp://b/y");
    EXPECT_EQ(take_text(ffi_pull_error_text(h.get())), "<null>");

    Handle f(ffi_pull_open("rtsp://h/x"));
    feed(f.get(), "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(ffi_pull_state(f.get()), -1);
    EXPECT_EQ(take_text(ffi_pull_error_text(f.get())), "RTSP 流不存在");

    // After session::reset, each kind reports state -1 with its own internal-error text.
    for (const char* address : {"rtsp://h/x", "rtmp://h/a/b"}) {
        Handle r(ffi_pull_open(address));
        session::reset(*r);
        EXPECT_EQ(ffi_pull_state(r.get()), -1);
        EXPECT_EQ(take_text(ffi_pull_error_text(r.get())),
                  std::string(address).starts_with("rtsp") ? "RTSP 内部错误" : "RTMP 内部错误");
    }
}

TEST(RtspControl, UdpPortsTransportsAndTeardown) {
    Handle h(ffi_pull_open("rtsp://h/x"));
    // UDP is chosen before any reply. No ports are asked for until the DESCRIBE answer lists its
    // media.
    ffi_rtsp_prefer_udp(h.get());
    EXPECT_EQ(ffi_rtsp_uses_udp(h.get()), 1);
    EXPECT_EQ(ffi_rtsp_udp_ports_needed(h.get()), 0);
    take_output(h.get());
    feed(h.get(), ok("", kSdp));
    EXPECT_EQ(ffi_pull_state(h.get()), 4);
    // kSdp has one media line, so one port is needed. Port 40000 appears in the SETUP as the pair
    // client_port=40000-40001.
    EXPECT_EQ(ffi_rtsp_udp_ports_needed(h.get()), 1);
    const uint16_t ports[] = {40000};
    ffi_rtsp_setup_play(h.get(), ports, 1);
    EXPECT_NE(take_output(h.get()).find("client_port=40000-40001"), std::string::npos);
    feed(h.get(), ok("Session: s1\r\nTransport: RTP/AVP;unicast;server_port=5000-5001\r\n"));
    EXPECT_EQ(take_text(ffi_rtsp_transport_json(h.get())),
              "[{\"port\":40000,\"server_rtp\":5000,\"server_rtcp\":5001,\"source\":\"\"}]");
    // The transport list is handed out once, and a second call gives null.
    EXPECT_EQ(ffi_rtsp_transport_json(h.get()), nullptr);
    take_output(h.get());
    feed(h.get(), ok(""));
    // Once PLAY is answered, the state reads 1.
    EXPECT_EQ(ffi_pull_state(h.get()), 1);
    // One IDR packet through the UDP batch.
    const uint8_t batch[] = {0, 0, 16, 0x80, 0xE0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0, 0, 9};
    ffi_rtsp_feed_udp(h.get(), batch, sizeof batch);
    // The batch must count exactly one packet in the RTSP session.
    EXPECT_EQ(h->rtspSession->packets, 1u);
    // The first teardown queues a TEARDOWN request, and the second queues nothing.
    ffi_rtsp_teardown(h.get());
    EXPECT_EQ(take_output(h.get()).rfind("TEARDOWN rtsp://h/x RTSP/1.0\r\n", 0), 0u);
    ffi_rtsp_teardown(h.get());
    EXPECT_EQ(take_output(h.get()), "");
}

TEST(RtspControl, MissingPortsFail) {
    Handle h(ffi_pull_open("rtsp://h/x"));
    ffi_rtsp_prefer_udp(h.get());
    feed(h.get(), ok("", kSdp));
    // Giving no ports after UDP was preferred fails the session with the UDP-port error text.
    ffi_rtsp_setup_play(h.get(), nullptr, 0);
    EXPECT_EQ(ffi_pull_state(h.get()), -1);
    EXPECT_EQ(take_text(ffi_pull_error_text(h.get())), "RTSP 仅支持 UDP，无法打开 UDP 端口");
}

TEST(RtspControl, KeepaliveOnlyForRtsp) {
    Handle m(ffi_pull_open("rtmp://h/a/b"));
    take_output(m.get());
    // Even a large time value makes an RTMP session emit nothing.
    ffi_rtsp_keepalive(m.get(), 1000000);
    EXPECT_EQ(take_output(m.get()), "");
}

TEST(FlvSession, MadeByContainerKind) {
    // Container kind 3 makes an FLV session. Feeding the header plus one tag counts one tag, and
    // since it is not a pull session its pull state is -1.
    Handle h(ffi_session_new(3));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, SessionKind::Flv);
    const uint8_t header[] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0,
                              8, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0x00, 0x12, 0x10, 0, 0, 0, 15};
    ffi_session_feed(h.get(), header, sizeof header);
    EXPECT_EQ(h->flvDemuxer->tags, 1u);
    EXPECT_EQ(ffi_pull_state(h.get()), -1);
}

}  // namespace
