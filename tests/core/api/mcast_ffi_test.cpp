// The multicast entries against a fake fast-channel-change server on loopback: the test plays
// the application's receiver (it sends what each answer lists, from the socket it names, and
// reports what arrives), a small server speaks the two dialects' packets, and the timeline of
// states and deadlines is checked on the caller's clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "demux/fcc.h"
#include "orbeline/ffi.h"
#include "peer_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::UdpSocket;

constexpr int kWaitMs = 2000;

std::string take(char* text) {
    std::string out = text ? text : "<null>";
    ffi_free_string(text);
    return out;
}

Bytes from_hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

struct SessionFree {
    void operator()(FccSession* s) const { ffi_free_raw(s); }
};
using Session = std::unique_ptr<FccSession, SessionFree>;

// What one answer asked for, after the receiver carried it out.
struct Step {
    std::string state;
    int64_t deadline = -2;
    size_t sent = 0;
};

// The application's receiver, reduced to what the entries need: a control socket that talks
// to the server and a media socket whose port goes into the request.
struct Receiver {
    UdpSocket control;
    UdpSocket media;

    Step carry_out(const std::string& answer) {
        json::Cursor cursor = json::cursor_over(answer);
        const json::Value value = json::parse_value(cursor);
        Step step;
        step.state = std::string(json::object_get(value, "state")->str());
        step.deadline = *json::as_i64(*json::object_get(value, "deadline"));
        for (const json::Value& datagram : json::object_get(value, "send")->items) {
            const std::string_view to = json::object_get(datagram, "to")->str();
            EXPECT_EQ(to.substr(0, to.find(':')), "127.0.0.1") << answer;
            const uint16_t port = uint16_t(std::stoi(std::string(to.substr(to.find(':') + 1))));
            const Bytes bytes = from_hex(json::object_get(datagram, "data")->str());
            UdpSocket& socket = json::object_get(datagram, "media")->boolean ? media : control;
            EXPECT_TRUE(socket.send_to(port, bytes));
            ++step.sent;
        }
        return step;
    }
};

// The server side: requests and stops arrive on its control socket, punches on its media socket.
struct FakeServer {
    UdpSocket control;
    UdpSocket media;

    testsupport::Datagram expect_control(size_t size, uint8_t firstByte) {
        auto got = control.receive_from(kWaitMs);
        EXPECT_TRUE(got) << "no packet reached the server";
        if (!got) return {};
        EXPECT_EQ(got->bytes.size(), size);
        if (!got->bytes.empty()) {
            EXPECT_EQ(got->bytes[0], firstByte);
        }
        return *got;
    }
};

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// A telecom reply (FMT 3) of the given kind; ports and address are filled in by the test.
Bytes telecom_reply(uint8_t kind) {
    Bytes reply(36, 0);
    reply[0] = 0x83;
    reply[1] = 205;
    reply[13] = kind;
    return reply;
}

class McastServer : public ::testing::Test {
protected:
    void SetUp() override {
        fcc::clear_silent_servers();
        ASSERT_TRUE(server.control.bind_any() && server.media.bind_any() && receiver.control.bind_any() &&
                    receiver.media.bind_any());
    }
    void TearDown() override { fcc::clear_silent_servers(); }

    Session open(const std::string& dialect) {
        const std::string text = "udp://239.1.1.1:5000?fcc=127.0.0.1:" + std::to_string(server.control.port()) + dialect;
        return Session(ffi_mcast_new(text.c_str()));
    }
    Step join(FccSession* s, int64_t now) {
        return receiver.carry_out(take(ffi_mcast_join(s, now, receiver.media.port(), "127.0.0.1")));
    }
    Step rtcp(FccSession* s, int64_t now) {
        const auto packet = receiver.control.receive_from(kWaitMs);
        EXPECT_TRUE(packet) << "no control packet reached the receiver";
        if (!packet) return {};
        return receiver.carry_out(take(ffi_mcast_on_rtcp(s, now, packet->bytes.data(), packet->bytes.size())));
    }
    Step tick(FccSession* s, int64_t now, int64_t lastMedia) {
        return receiver.carry_out(take(ffi_mcast_tick(s, now, lastMedia)));
    }

    FakeServer server;
    Receiver receiver;
};

TEST_F(McastServer, HuaweiBurstThenJoinThenMulticast) {
    Session s = open("&fcc-type=huawei");
    ASSERT_TRUE(s);
    Step step = join(s.get(), 0);
    EXPECT_EQ(step.state, "wait");
    EXPECT_EQ(step.deadline, 200);
    const auto request = server.expect_control(32, 0x85);
    ASSERT_EQ(request.bytes.size(), 32u);
    EXPECT_EQ((Bytes(request.bytes.begin() + 20, request.bytes.begin() + 26)),
              (Bytes{127, 0, 0, 1, uint8_t(receiver.media.port() >> 8), uint8_t(receiver.media.port())}));

    // Accepted with a token: the receiver punches the server's media port from its media socket.
    Bytes reply(36, 0);
    reply[0] = 0x86;
    reply[1] = 205;
    reply[12] = 1;
    put16(reply, 14, 2);
    reply[24] = 0x20;
    put16(reply, 26, server.media.port());
    reply[28] = 0xCA;
    reply[31] = 0xFE;
    ASSERT_TRUE(server.control.send_to(request.port, reply));
    step = rtcp(s.get(), 40);
    EXPECT_EQ(step.state, "wait");
    EXPECT_EQ(step.deadline, 240);
    const auto punch = server.media.receive_from(kWaitMs);
    ASSERT_TRUE(punch);
    EXPECT_EQ(punch->bytes, (Bytes{0, 3, 0, 0, 0xCA, 0, 0, 0xFE}));
    EXPECT_EQ(punch->port, receiver.media.port());

    // The burst arrives where the punch came from.
    ASSERT_TRUE(server.media.send_to(punch->port, Bytes{0x80, 33, 0, 1}));
    ASSERT_TRUE(receiver.media.receive_from(kWaitMs));
    step = receiver.carry_out(take(ffi_mcast_on_unicast_media(s.get(), 90)));
    EXPECT_EQ(step.state, "unicast");
    EXPECT_EQ(step.deadline, 1090);
    EXPECT_EQ(tick(s.get(), 700, 690).deadline, 1690);

    // The server says when to join; the first multicast packet stops the burst.
    Bytes joinSignal(8, 0);
    joinSignal[0] = 0x88;
    joinSignal[1] = 205;
    ASSERT_TRUE(server.control.send_to(request.port, joinSignal));
    step = rtcp(s.get(), 800);
    EXPECT_EQ(step.state, "join");
    EXPECT_EQ(step.deadline, 1800);
    step = receiver.carry_out(take(ffi_mcast_on_multicast_packet(s.get(), 65535)));
    EXPECT_EQ(step.sent, 1u);
    const auto stop = server.expect_control(16, 0x89);
    EXPECT_EQ(stop.bytes, from_hex("89cd000300000000ef01010101000001"));

    EXPECT_EQ(tick(s.get(), 1700, 1650).deadline, 2650);
    step = tick(s.get(), 2700, 1650);
    EXPECT_EQ(step.state, "multicast");
    EXPECT_EQ(step.deadline, -1);
    EXPECT_EQ(step.sent, 0u);  // the stop went out already
    EXPECT_EQ(take(ffi_mcast_finish(s.get())), R"({"state":"multicast","deadline":-1,"send":[]})");
}

TEST_F(McastServer, TelecomRedirectToAnotherPortThenAccepted) {
    FakeServer second;
    ASSERT_TRUE(second.control.bind_any() && second.media.bind_any());
    Session s = open("");
    ASSERT_TRUE(s);
    join(s.get(), 0);
    const auto first = server.expect_control(40, 0x82);

    // Kind 3 with address 0 (unchanged) and another port.
    Bytes redirect = telecom_reply(3);
    put16(redirect, 14, second.control.port());
    ASSERT_TRUE(server.control.send_to(first.port, redirect));
    Step step = rtcp(s.get(), 50);
    EXPECT_EQ(step.state, "wait");
    EXPECT_EQ(step.deadline, 250);
    const auto again = second.expect_control(40, 0x82);
    EXPECT_EQ(again.bytes.size(), 40u);

    // Accepted with a media port: an empty punch goes to it from the control socket.
    Bytes accepted = telecom_reply(2);
    put16(accepted, 16, second.media.port());
    ASSERT_TRUE(second.control.send_to(again.port, accepted));
    step = rtcp(s.get(), 80);
    EXPECT_EQ(step.deadline, 280);
    const auto punch = second.media.receive_from(kWaitMs);
    ASSERT_TRUE(punch);
    EXPECT_TRUE(punch->bytes.empty());
    EXPECT_EQ(punch->port, receiver.control.port());

    EXPECT_EQ(receiver.carry_out(take(ffi_mcast_on_unicast_media(s.get(), 150))).state, "unicast");
    // Teardown stops the server that now serves the session.
    step = receiver.carry_out(take(ffi_mcast_finish(s.get())));
    EXPECT_EQ(step.state, "multicast");
    const auto stop = second.expect_control(16, 0x85);
    EXPECT_EQ(stop.bytes, from_hex("85cd000300000000ef01010101000000"));
}

TEST_F(McastServer, RedirectToLoopbackAddressIsRefused) {
    Session s = open("");
    join(s.get(), 0);
    const auto request = server.expect_control(40, 0x82);
    Bytes redirect = telecom_reply(3);
    redirect[20] = 127;
    redirect[23] = 2;  // 127.0.0.2
    ASSERT_TRUE(server.control.send_to(request.port, redirect));
    const Step step = rtcp(s.get(), 30);
    EXPECT_EQ(step.state, "multicast");
    // The stop goes to the server the session already had.
    const auto stop = server.expect_control(16, 0x85);
    EXPECT_EQ(stop.bytes.size(), 16u);
}

TEST_F(McastServer, SilentServerIsSkippedByLaterStarts) {
    Session s = open("");
    join(s.get(), 10000);
    server.expect_control(40, 0x82);
    EXPECT_EQ(tick(s.get(), 10199, -1).state, "wait");
    const Step timeout = tick(s.get(), 10200, -1);
    EXPECT_EQ(timeout.state, "multicast");
    EXPECT_EQ(timeout.sent, 1u);
    server.expect_control(16, 0x85);

    Session later = open("");
    const Step skipped = join(later.get(), 10200 + 599999);
    EXPECT_EQ(skipped.state, "multicast");
    EXPECT_EQ(skipped.sent, 0u);
    Session retried = open("");
    EXPECT_EQ(join(retried.get(), 10200 + 600000).state, "wait");
    server.expect_control(40, 0x82);
}

TEST(McastEntries, ProfilesNullSessionsAndRefusedTexts) {
    EXPECT_EQ(take(ffi_mcast_profile_json("rtp://239.1.1.1")),
              R"({"host":"239.1.1.1","port":5004,"source":"","multicast":true,"fcc":"","huawei":false})");
    EXPECT_EQ(take(ffi_mcast_profile_json("udp://239.1.1.1:0")), R"({"error":"端口无效"})");
    EXPECT_EQ(take(ffi_mcast_profile_json(nullptr)), R"({"error":"地址无效"})");
    EXPECT_EQ(ffi_mcast_new("udp://239.1.1.1:5000"), nullptr);
    EXPECT_EQ(ffi_mcast_new("udp://239.1.1.1:5000?fcc=bad"), nullptr);
    EXPECT_EQ(ffi_mcast_new(nullptr), nullptr);
    const std::string none = R"({"state":"multicast","deadline":-1,"send":[]})";
    EXPECT_EQ(take(ffi_mcast_join(nullptr, 0, 5000, nullptr)), none);
    EXPECT_EQ(take(ffi_mcast_on_rtcp(nullptr, 0, nullptr, 5)), none);
    EXPECT_EQ(take(ffi_mcast_on_unicast_media(nullptr, 0)), none);
    EXPECT_EQ(take(ffi_mcast_tick(nullptr, 0, -1)), none);
    EXPECT_EQ(take(ffi_mcast_on_multicast_packet(nullptr, 1)), none);
    EXPECT_EQ(take(ffi_mcast_finish(nullptr)), none);
    ffi_free_raw(nullptr);

    // A null packet counts as empty; a local address that is not IPv4 counts as none.
    Session s(ffi_mcast_new("udp://239.1.1.1:5000?fcc=10.0.0.1:8027&fcc-type=huawei"));
    ASSERT_TRUE(s);
    const std::string joined = take(ffi_mcast_join(s.get(), 0, 5000, "not-an-address"));
    EXPECT_NE(joined.find("85cd000700000000ef010101000000000000000000000000138880002000000"), std::string::npos);
    EXPECT_EQ(take(ffi_mcast_on_rtcp(s.get(), 1, nullptr, 40)).substr(0, 30), R"({"state":"wait","deadline":200)");
    fcc::clear_silent_servers();
}

}  // namespace
