// Multicast source texts, the fast-channel-change packets of both dialects, and the state
// machine's answers to replies, media and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/textutil.h"
#include "demux/fcc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Renders the bytes as lowercase hex, two characters per byte, so packets can be compared with the
// literal strings below.
std::string hex(const Bytes& bytes) {
    return textutil::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One row of the source table: the text to parse, the exact error text expected, and the JSON
// profile expected when that error is empty.
struct SourceCase {
    const char* text;
    const char* error;    // empty: accepted
    const char* profile;  // when accepted
};

// The accepted rows show the udp default port 1234, the rtp default 5004, trimmed spaces, a
// case-blind scheme, a dropped path and a leading plus sign on the port. With repeated fcc and
// fcc-type keys the last value wins, and unknown keys are skipped. A non-multicast host gives
// multicast false.
TEST(MulticastSource, ReadsTextsAndNamesEachFault) {
    const SourceCase cases[] = {
        {"udp://239.1.1.1", "",
         R"({"host":"239.1.1.1","port":1234,"source":"","multicast":true,"fcc":"","huawei":false})"},
        {"  RTP://239.1.1.1/path/x  ", "",
         R"({"host":"239.1.1.1","port":5004,"source":"","multicast":true,"fcc":"","huawei":false})"},
        {"udp://239.1.1.1:+5000", "",
         R"({"host":"239.1.1.1","port":5000,"source":"","multicast":true,"fcc":"","huawei":false})"},
        {"udp://:5000", "", R"({"host":"0.0.0.0","port":5000,"source":"","multicast":false,"fcc":"","huawei":false})"},
        {"udp://@239.1.1.1:5000", "",
         R"({"host":"239.1.1.1","port":5000,"source":"","multicast":true,"fcc":"","huawei":false})"},
        {"udp://10.0.0.5@239.1.1.1:5000?fcc=10.0.0.1:8027&fcc-type=ZTE", "",
         R"({"host":"239.1.1.1","port":5000,"source":"10.0.0.5","multicast":true,"fcc":"10.0.0.1:8027","huawei":false})"},
        {"udp://239.1.1.1:5000?x&fcc-type=&fcc=10.0.0.1:1&fcc=10.0.0.2:2&fcc-type=huawei&other=1", "",
         R"({"host":"239.1.1.1","port":5000,"source":"","multicast":true,"fcc":"10.0.0.2:2","huawei":true})"},
        {"udp://192.168.1.1:5000", "",
         R"({"host":"192.168.1.1","port":5000,"source":"","multicast":false,"fcc":"","huawei":false})"},
        {"http://239.1.1.1", "地址无效", ""},
        {"239.1.1.1:5000", "地址无效", ""},
        {"udp://[ff0e::1]:5000", "暂不支持 IPv6 组播", ""},
        {"udp://239.1.1.1:0", "端口无效", ""},
        {"udp://239.1.1.1:", "端口无效", ""},
        {"udp://239.1.1.1:-1", "端口无效", ""},
        {"udp://239.1.1.1:65536", "端口无效", ""},
        {"udp://239.1.1.1.5:5000", "组播地址须为 IP，如 239.1.1.1", ""},
        {"udp://channel.example:5000", "组播地址须为 IP，如 239.1.1.1", ""},
        {"udp://host@239.1.1.1", "源地址须为 IP", ""},
        {"udp://10.0.0.5@192.168.1.1", "指定源地址时须为组播地址", ""},
        {"udp://239.1.1.1?fcc=10.0.0.1", "FCC 服务器须为 IP:端口，如 10.0.0.1:8027", ""},
        {"udp://239.1.1.1?fcc=server:8027", "FCC 服务器须为 IP:端口，如 10.0.0.1:8027", ""},
        {"udp://239.1.1.1?fcc=10.0.0.1:0", "FCC 服务器端口无效", ""},
        {"udp://239.1.1.1?fcc-type=other", "fcc-type 须为 telecom 或 huawei", ""},
        {"udp://192.168.1.1?fcc=10.0.0.1:8027", "FCC 仅用于组播地址", ""},
    };
    // The profile is compared only when parsing succeeds. Streaming c.text names the failing row,
    // since the loop gives no other label.
    for (const SourceCase& c : cases) {
        const fcc::ParsedSource parsed = fcc::parse_multicast_source(c.text);
        EXPECT_EQ(parsed.error, c.error) << c.text;
        if (parsed.ok()) {
            EXPECT_EQ(fcc::profile_json(parsed.source), c.profile) << c.text;
        }
    }
}

// Builds a session from a source text that must carry an fcc server; kHuawei and kTelecom below
// both do.
FccSession session_for(const char* text) {
    const fcc::ParsedSource parsed = fcc::parse_multicast_source(text);
    EXPECT_TRUE(parsed.ok() && parsed.source.server) << text;
    return fcc::new_session(parsed.source, *parsed.source.server);
}

constexpr const char* kHuawei = "udp://239.1.1.1:5000?fcc=10.0.0.1:8027&fcc-type=huawei";
constexpr const char* kTelecom = "udp://239.1.1.1:5000?fcc=10.0.0.1:8027";

// Each case starts from a fresh session. Packets are checked byte for byte as hex, so any change
// to a header, field order or padding shows up here.
TEST(FccPackets, RequestsAndStopsOfBothDialects) {
    FccSession huawei = session_for(kHuawei);
    fcc::DatagramList out;
    // Started at time 1000, the huawei session waits until 1200, which the answer JSON below
    // confirms as the deadline.
    fcc::start(huawei, 1000, 5000, "", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), "85cd000700000000ef010101000000000000000000000000"
                                 "1388800020000000");
    // The answer carries the state, the deadline and every queued datagram with its target and hex
    // payload. media false marks a packet sent to the control port.
    EXPECT_EQ(fcc::answer(huawei, out),
              R"({"state":"wait","deadline":1200,"send":[{"to":"10.0.0.1:8027","media":false,"data":")" +
                  hex(out[0].bytes) + "\"}]}");

    FccSession telecom = session_for(kTelecom);
    out.clear();
    fcc::start(telecom, 0, 5000, "192.168.1.2", out);
    EXPECT_EQ(hex(out[0].bytes), "82cd000900000000ef0101010000000013881388ef010101"
                                 "00000000000000000000000000000000");
    // The local address travels only in the huawei request.
    out.clear();
    fcc::start(huawei, 0, 5000, "192.168.1.2", out);
    EXPECT_EQ(hex(out[0].bytes).substr(40, 8), "c0a80102");

    // With no argument the stop packets of the two dialects differ in their first byte and in one
    // tail byte. A value passed in changes only the last bytes.
    EXPECT_EQ(hex(fcc::stop_packet(huawei, std::nullopt)), "89cd000300000000ef01010102000000");
    EXPECT_EQ(hex(fcc::stop_packet(telecom, std::nullopt)), "85cd000300000000ef01010101000000");
    EXPECT_EQ(hex(fcc::stop_packet(huawei, 65535)), "89cd000300000000ef01010101000001");
    EXPECT_EQ(hex(fcc::stop_packet(telecom, 7)), "85cd000300000000ef01010100000009");
}

// Builds a huawei reply with status at byte 12 and a big-endian code at bytes 14 and 15. The
// buffer first has at least 16 bytes so those writes stay in range, then it is resized. For
// example, huawei_reply(15, 1, 2) writes the code and then cuts off its low byte, leaving a
// 15-byte reply.
Bytes huawei_reply(size_t size, uint8_t status, uint16_t code) {
    Bytes r(std::max<size_t>(size, 16), 0);
    r[0] = 0x86;
    r[1] = 205;
    r[12] = status;
    r[14] = uint8_t(code >> 8);
    r[15] = uint8_t(code);
    r.resize(size);
    return r;
}

// Writes v big-endian at offset at. For example, 0x0A000009 becomes 0A 00 00 09, which is
// 10.0.0.9. The caller must have at + 4 bytes.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

TEST(FccReplies, HuaweiResults) {
    struct Case {
        Bytes reply;
        fcc::ReplyResult result;
    };
    // The token reply sets byte 24, four token bytes at offset 28 and the media port at bytes 26
    // and 27.
    Bytes token = huawei_reply(36, 1, 2);
    token[24] = 0x20;
    put32(token, 28, 0xA1B2C3D4);
    token[26] = 0x1F;  // media port 8000
    token[27] = 0x40;
    // Under 16 bytes a reply is ignored. Size 23 is refused and 24 is enough for code 2. A status
    // other than 1, or a code of 1 or 9, is refused.
    const Case cases[] = {
        {huawei_reply(15, 1, 2), fcc::ReplyResult::Nothing},
        {huawei_reply(24, 1, 2), fcc::ReplyResult::Accepted},
        {huawei_reply(23, 1, 2), fcc::ReplyResult::Refused},
        {huawei_reply(24, 0, 2), fcc::ReplyResult::Refused},
        {huawei_reply(36, 1, 1), fcc::ReplyResult::Refused},
        {huawei_reply(36, 1, 2), fcc::ReplyResult::Accepted},
        {huawei_reply(36, 1, 9), fcc::ReplyResult::Refused},
        {token, fcc::ReplyResult::Accepted},
    };
    for (const Case& c : cases) {
        FccSession s = session_for(kHuawei);
        fcc::DatagramList out;
        EXPECT_EQ(fcc::on_huawei_reply(s, c.reply, out), c.result) << hex(c.reply);
    }
    // Only the token reply queues a datagram. It goes to the configured address on the media port
    // 8000, and its payload ends with the four token bytes.
    FccSession s = session_for(kHuawei);
    fcc::DatagramList out;
    fcc::on_huawei_reply(s, token, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(fcc::actions_json("wait", 5, out),
              R"({"state":"wait","deadline":5,"send":[{"to":"10.0.0.1:8000","media":true,"data":"00030000a1b2c3d4"}]})");
}

TEST(FccReplies, TelecomPunchesAndRedirects) {
    // A telecom acceptance puts the code at byte 13, the media port at bytes 16 and 17, and the
    // new address at byte 20.
    Bytes accepted(36, 0);
    accepted[0] = 0x83;
    accepted[1] = 205;
    accepted[13] = 2;
    accepted[16] = 0x1F;  // media port 8000
    accepted[17] = 0x40;
    put32(accepted, 20, 0x0A000009);  // 10.0.0.9
    FccSession s = session_for(kTelecom);
    fcc::DatagramList out;
    EXPECT_EQ(fcc::on_standard_reply(s, accepted, out), fcc::ReplyResult::Accepted);
    EXPECT_EQ(fcc::actions_json("wait", 0, out),
              R"({"state":"wait","deadline":0,"send":[{"to":"10.0.0.9:8000","media":false,"data":""},)"
              R"({"to":"10.0.0.9:8027","media":false,"data":""}]})");
    out.clear();
    // Nothing changed: no punch.
    EXPECT_EQ(fcc::on_standard_reply(s, accepted, out), fcc::ReplyResult::Accepted);
    EXPECT_TRUE(out.empty());

    Bytes redirect = accepted;
    redirect[13] = 3;
    redirect[14] = 0x23;  // port 9000
    redirect[15] = 0x28;
    FccSession r = session_for(kTelecom);
    EXPECT_EQ(fcc::on_standard_reply(r, redirect, out), fcc::ReplyResult::Redirect);
    EXPECT_EQ(r.current, (fcc::Endpoint{0x0A000009, 9000}));
    EXPECT_EQ(r.configured, (fcc::Endpoint{0x0A000001, 8027}));
    // With redirectCount set and the same target as current, the reply gives Nothing, not a second
    // Redirect.
    r.redirectCount = 1;
    // Redirected before and the address stays: nothing.
    EXPECT_EQ(fcc::on_standard_reply(r, redirect, out), fcc::ReplyResult::Nothing);
    Bytes shortReply(35, 0);
    shortReply[1] = 205;
    // Byte 1 alone does not make this a reply; at 35 bytes it is one short of the 36 used above,
    // and the result is Nothing.
    EXPECT_EQ(fcc::on_standard_reply(r, shortReply, out), fcc::ReplyResult::Nothing);
    Bytes notOk = accepted;
    notOk[12] = 1;
    // A status other than 0 at byte 12 refuses an otherwise valid acceptance.
    EXPECT_EQ(fcc::on_standard_reply(r, notOk, out), fcc::ReplyResult::Refused);
}

// A reply must not move the client's packets to loopback, broadcast or multicast targets.
TEST(FccReplies, RefusesUnsafeTargetsInBothDialects) {
    // The targets are two loopback addresses, the broadcast address, a multicast address and the
    // channel's own group 239.1.1.1.
    for (const uint32_t target : {0x7F000001u, 0x7F0000FEu, 0xFFFFFFFFu, 0xE0000001u, 0xEF010101u}) {
        Bytes telecomRedirect(36, 0);
        telecomRedirect[1] = 205;
        telecomRedirect[13] = 3;
        put32(telecomRedirect, 20, target);
        Bytes telecomAccept = telecomRedirect;
        telecomAccept[13] = 2;
        Bytes huaweiRedirect = huawei_reply(36, 1, 3);
        put32(huaweiRedirect, 32, target);
        Bytes huaweiAccept = huawei_reply(36, 1, 2);
        huaweiAccept[24] = 0x20;
        put32(huaweiAccept, 28, 1);
        put32(huaweiAccept, 32, target);

        fcc::DatagramList out;
        FccSession t = session_for(kTelecom);
        EXPECT_EQ(fcc::on_standard_reply(t, telecomRedirect, out), fcc::ReplyResult::Refused);
        EXPECT_EQ(fcc::on_standard_reply(t, telecomAccept, out), fcc::ReplyResult::Refused);
        FccSession h = session_for(kHuawei);
        EXPECT_EQ(fcc::on_huawei_reply(h, huaweiRedirect, out), fcc::ReplyResult::Refused);
        EXPECT_EQ(fcc::on_huawei_reply(h, huaweiAccept, out), fcc::ReplyResult::Refused);
        // The refusals queue nothing and leave current equal to configured in both dialects.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(t.current, t.configured);
        EXPECT_EQ(h.current, h.configured);
    }
    // An address of 0 still means "unchanged".
    Bytes portOnly = huawei_reply(36, 1, 3);
    portOnly[26] = 0x23;
    portOnly[27] = 0x28;
    FccSession h = session_for(kHuawei);
    fcc::DatagramList out;
    EXPECT_EQ(fcc::on_huawei_reply(h, portOnly, out), fcc::ReplyResult::Redirect);
    EXPECT_EQ(h.current, (fcc::Endpoint{0x0A000001, 9000}));
}

// Runs one step with a fresh datagram list. It renders the state name and deadline, then each
// datagram as " >address:port/hex", so one string captures the whole reaction.
std::string event(FccSession& s, auto&& run) {
    fcc::DatagramList out;
    run(out);
    std::string text = std::string(fcc::state_name(s.state)) + " " + std::to_string(s.deadline);
    for (const auto& d : out) text += " >" + fcc::dotted(d.to.address) + ":" + std::to_string(d.to.port) + "/" + hex(d.bytes);
    return text;
}

TEST(FccSessionEvents, SixthRedirectStopsAndLateRepliesAreIgnored) {
    fcc::clear_silent_servers();
    FccSession s = session_for(kTelecom);
    // The first 25 characters end on the first hex digit of the request sent to the configured
    // server.
    EXPECT_EQ(event(s, [&](auto& out) { fcc::start(s, 0, 5000, "", out); }).substr(0, 25), "wait 200 >10.0.0.1:8027/8");
    Bytes redirect(36, 0);
    redirect[0] = 0x83;
    redirect[1] = 205;
    redirect[13] = 3;
    // Redirect i arrives at time 10*i and moves the request to 10.0.1.i. The deadline becomes the
    // arrival time plus 200; for example, i = 3 gives 230.
    for (uint32_t i = 1; i <= 5; ++i) {
        put32(redirect, 20, 0x0A000100 + i);
        const std::string answer = event(s, [&](auto& out) { fcc::on_control_packet(s, 10 * i, redirect, out); });
        EXPECT_EQ(answer.substr(0, answer.find('/')), "wait " + std::to_string(10 * i + 200) + " >10.0.1." +
                                                           std::to_string(i) + ":8027");
    }
    // The sixth redirect sends a stop to the new target instead of a request and ends in multicast
    // with deadline -1.
    put32(redirect, 20, 0x0A000106);
    EXPECT_EQ(event(s, [&](auto& out) { fcc::on_control_packet(s, 60, redirect, out); }),
              "multicast -1 >10.0.1.6:8027/85cd000300000000ef01010101000000");
    // Over: nothing more is sent, whatever arrives.
    EXPECT_EQ(event(s, [&](auto& out) { fcc::on_multicast_packet(s, 1, out); }), "multicast -1");
    EXPECT_EQ(event(s, [&](auto& out) { fcc::finish(s, out); }), "multicast -1");

    // A join signal in state 4 changes nothing; a reply after acceptance is ignored.
    FccSession j = session_for(kHuawei);
    fcc::DatagramList out;
    fcc::start(j, 0, 5000, "", out);
    // A 24-byte reply with status 1 and code 2 is accepted. The refused reply that follows leaves
    // the state Accepted.
    fcc::on_control_packet(j, 10, huawei_reply(24, 1, 2), out);
    EXPECT_EQ(j.state, fcc::State::Accepted);
    fcc::on_control_packet(j, 20, huawei_reply(24, 1, 1), out);
    EXPECT_EQ(j.state, fcc::State::Accepted);
    Bytes join(8, 0);
    join[0] = 0x88;
    join[1] = 205;
    fcc::on_control_packet(j, 30, join, out);
    // The first join at time 30 set the deadline to 1030. The join at 500 leaves it unchanged and
    // queues nothing.
    EXPECT_EQ(event(j, [&](auto& o) { fcc::on_control_packet(j, 500, join, o); }), "join 1030");
}

TEST(FccSessionEvents, UnicastRunsAtMostThirtySecondsAndEndsOnSilence) {
    fcc::clear_silent_servers();
    FccSession s = session_for(kTelecom);
    fcc::DatagramList out;
    fcc::start(s, 0, 5000, "", out);
    // Unicast media at 100 sets the deadline to 1100, 1000 after that media.
    EXPECT_EQ(event(s, [&](auto&) { fcc::on_unicast_media(s, 100); }), "unicast 1100");
    // Each tick moves the deadline to 1000 after the last media time passed in, here 850 + 1000 =
    // 1850.
    EXPECT_EQ(event(s, [&](auto& o) { fcc::tick(s, 900, 850, o); }), "unicast 1850");
    // 29700 + 1000 would be 30700, but the deadline is capped at 30100, thirty seconds after the
    // first media at 100.
    EXPECT_EQ(event(s, [&](auto& o) { fcc::tick(s, 29800, 29700, o); }), "unicast 30100");
    // At the cap the session moves to join with deadline 31050, that is 30050 + 1000.
    EXPECT_EQ(event(s, [&](auto& o) { fcc::tick(s, 30100, 30050, o); }), "join 31050");
    EXPECT_EQ(event(s, [&](auto& o) { fcc::tick(s, 31000, 30900, o); }), "join 31900");
    // With no media since 30900, the tick at 31900 reaches the deadline, sends the telecom stop
    // and falls back to multicast.
    EXPECT_EQ(event(s, [&](auto& o) { fcc::tick(s, 31900, 30900, o); }),
              "multicast -1 >10.0.0.1:8027/85cd000300000000ef01010101000000");

    FccSession quiet = session_for(kTelecom);
    fcc::start(quiet, 0, 5000, "", out);
    fcc::on_unicast_media(quiet, 100);
    // A last media time of -1 ends unicast at once with a stop. Having had media, the server is
    // not added to the silent list.
    EXPECT_EQ(event(quiet, [&](auto& o) { fcc::tick(quiet, 1100, -1, o); }).substr(0, 14), "multicast -1 >");
    EXPECT_TRUE(fcc::silent_servers().empty());

    FccSession neverStarted = session_for(kTelecom);
    // A session that never started sends no stop on finish.
    EXPECT_EQ(event(neverStarted, [&](auto& o) { fcc::finish(neverStarted, o); }), "multicast -1");
}

TEST(FccSilentServers, SkippedForTenMinutesAndBounded) {
    fcc::clear_silent_servers();
    FccSession s = session_for(kTelecom);
    fcc::DatagramList out;
    fcc::start(s, 1000, 5000, "", out);
    // 1199 is still before the deadline of 1200, set when the session started at 1000. At 1200 the
    // session stops and marks the server silent.
    EXPECT_EQ(event(s, [&](auto& o) { fcc::tick(s, 1199, -1, o); }), "wait 1200");
    EXPECT_EQ(event(s, [&](auto& o) { fcc::tick(s, 1200, -1, o); }),
              "multicast -1 >10.0.0.1:8027/85cd000300000000ef01010101000000");
    ASSERT_EQ(fcc::silent_servers().size(), 1u);

    FccSession skipped = session_for(kTelecom);
    // 599999 ms after marking the server is still skipped. start queues nothing and goes straight
    // to multicast.
    EXPECT_EQ(event(skipped, [&](auto& o) { fcc::start(skipped, 1200 + 599999, 5000, "", o); }), "multicast -1");
    // No stop to a server that was never asked.
    EXPECT_EQ(event(skipped, [&](auto& o) { fcc::finish(skipped, o); }), "multicast -1");
    FccSession early = session_for(kTelecom);
    // A start at 1199, before the mark time of 1200, is not skipped and waits until 1399.
    EXPECT_EQ(event(early, [&](auto& o) { fcc::start(early, 1199, 5000, "", o); }).substr(0, 9), "wait 1399");
    FccSession again = session_for(kTelecom);
    // At exactly 600000 ms after the mark the server is asked again.
    EXPECT_EQ(event(again, [&](auto& o) { fcc::start(again, 1200 + 600000, 5000, "", o); }).substr(0, 5), "wait ");
    // Any control packet from the server takes it off the list.
    Bytes other(8, 0);
    other[1] = 205;
    fcc::on_control_packet(again, 1200 + 600001, other, out);
    EXPECT_TRUE(fcc::silent_servers().empty());

    // Marks 17 ports at times 1 to 17. The list keeps 16, dropping the oldest (port 1), so it runs
    // from port 2 to port 17.
    for (uint16_t port = 1; port <= 17; ++port) fcc::mark_silent({0x0A000001, port}, port);
    const auto list = fcc::silent_servers();
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front().server.port, 2);
    EXPECT_EQ(list.back().server.port, 17);
    // The silent list is shared across sessions, so it is cleared before and after use to keep
    // tests independent.
    fcc::clear_silent_servers();
}

}  // namespace
