// UdpReceiver and its fast-channel-change start against real senders in a private network
// namespace: datagrams sent here, ffmpeg's multicast (raw and RTP), and a fake FCC server that
// feeds a group and bursts the same RTP sequence by unicast.
#include "engine/UdpReceiver.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "AppTestSupport.h"
#include "bridge/I18n.h"
#include "platform/store/Defaults.h"
#include "ffmpeg_fixtures.h"
#include "net_namespace.h"
#include "peer_process.h"
#include "playback_reference.h"
#include "test_support.h"

ORBELINE_PRIVATE_NETWORK_PROGRAM;

namespace {

using ob::UdpReceiver;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
namespace udp = ob::plat::udp;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// What a receiver handed over, with the moments of its failures.
struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    Bytes bytes;
    int batches = 0;
    std::vector<UdpReceiver::Failure> failures;
    std::vector<double> failedAt;

    UdpReceiver::Deliver deliver(const std::shared_ptr<Collector>& self) {
        return [self](Bytes batch) {
            std::lock_guard guard(self->lock);
            self->bytes.insert(self->bytes.end(), batch.begin(), batch.end());
            ++self->batches;
            self->changed.notify_all();
        };
    }
    UdpReceiver::Report report(const std::shared_ptr<Collector>& self) {
        return [self](UdpReceiver::Failure failure) {
            std::lock_guard guard(self->lock);
            self->failures.push_back(std::move(failure));
            self->failedAt.push_back(now());
            self->changed.notify_all();
        };
    }
    template <class Predicate>
    bool waitFor(Predicate predicate, double seconds) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return predicate(*this); });
    }
    Bytes received() {
        std::lock_guard guard(lock);
        return bytes;
    }
};

struct Running {
    std::shared_ptr<Collector> seen = std::make_shared<Collector>();
    std::unique_ptr<UdpReceiver> receiver = std::make_unique<UdpReceiver>();
    double startedAt = 0;

    void start(const UdpReceiver::Source& source, double idle = 10, double eager = 1.5) {
        startedAt = now();
        receiver->start(source, seen->deliver(seen), seen->report(seen), idle, eager);
    }
    // Cancelled, the thread ends within the receive timeout.
    void stop() {
        receiver->cancel();
        EXPECT_TRUE(receiver->waitFinished(0.6));
    }
    ~Running() {
        receiver->cancel();
        receiver->waitFinished(2);
    }
};

UdpReceiver::Source sourceOf(const std::string& address) {
    auto parsed = UdpReceiver::Source::parse(address);
    if (auto* message = std::get_if<std::string>(&parsed)) ADD_FAILURE() << address << ": " << *message;
    return std::get<UdpReceiver::Source>(parsed);
}

in_addr ipv4(const char* text) {
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value;
}

void sendTo(const char* host, uint16_t port, const Bytes& bytes, const char* from = "127.0.0.1") {
    auto fd = udp::openUnicast(ipv4(from), 0, 0, 0);
    ASSERT_TRUE(fd);
    udp::sendTo(fd->get(), bytes, udp::ipv4Address(ipv4(host), port));
}

Bytes tsPacket(uint8_t fill) {
    Bytes packet(188, fill);
    packet[0] = 0x47;
    return packet;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string procText(const char* path) { return testsupport::read_proc_file(path); }

std::string igmpGroup(const char* group) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", ipv4(group).s_addr);
    return text;
}

// Transport packets on 188-byte boundaries, each starting with the sync byte, and the
// continuity counters of every PID unbroken (nothing lost or repeated).
void expectCleanTransportStream(const Bytes& bytes) {
    ASSERT_EQ(bytes.size() % 188, 0u);
    std::map<int, int> counters;
    int breaks = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        ASSERT_EQ(bytes[at], 0x47) << "at " << at;
        const int pid = (bytes[at + 1] & 0x1F) << 8 | bytes[at + 2];
        const bool payload = bytes[at + 3] & 0x10;
        const int cc = bytes[at + 3] & 0x0F;
        if (pid == 0x1FFF || !payload) continue;
        if (const auto last = counters.find(pid); last != counters.end() && cc != ((last->second + 1) & 0x0F)) ++breaks;
        counters[pid] = cc;
    }
    EXPECT_EQ(breaks, 0);
}

// The running index the fake FCC server writes into each transport packet.
std::vector<uint32_t> packetIndexes(const Bytes& bytes) {
    std::vector<uint32_t> indexes;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188)
        indexes.push_back(uint32_t(bytes[at + 4]) << 24 | uint32_t(bytes[at + 5]) << 16 | uint32_t(bytes[at + 6]) << 8 |
                          bytes[at + 7]);
    return indexes;
}

// A receiver's socket appears a moment after start: send until one datagram came through.
bool sendUntilReceived(Collector& seen, uint16_t port) {
    const double until = now() + 5;
    while (now() < until) {
        sendTo("127.0.0.1", port, tsPacket(0));
        if (seen.waitFor([](Collector& c) { return !c.bytes.empty(); }, 0.05)) return true;
    }
    return false;
}

std::string sourceDir() { return ORBELINE_SOURCE_DIR; }

}  // namespace

TEST(UdpPayload, RawAndRtpVariantsAndWhatIsDropped) {
    const Bytes ts = tsPacket(1);
    Bytes rtp{0x80, 33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // Two CSRCs, an extension of one word and four bytes of padding: the payload runs from byte 28
    // to n - 4.
    Bytes full{0xB2, 33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9};
    full.insert(full.end(), ts.begin(), ts.end());
    full.insert(full.end(), {0, 0, 0, 4});
    struct Case { const char* name; Bytes datagram; std::optional<size_t> offset; size_t length; };
    const Case cases[] = {
        {"raw", ts, 0, 188},
        {"rtp", concat({rtp, ts}), 12, 188},
        {"csrc+extension+padding", full, 28, 188},
        {"empty", {}, std::nullopt, 0},
        {"rtp without TS", concat({rtp, Bytes{0x00, 1, 2}}), std::nullopt, 0},
        {"not rtp", Bytes{0x40, 0x47, 0x47}, std::nullopt, 0},
        {"extension cut short", Bytes{0x92, 33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}, std::nullopt, 0},
        {"header only", rtp, std::nullopt, 0},
        {"padding past the start", concat({Bytes{0xA0, 33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x47, 1, 200}}), 12, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UdpReceiver::payloadOffset(c.datagram), c.offset) << c.name;
        EXPECT_EQ(UdpReceiver::payload(c.datagram).size(), c.length) << c.name;
    }
    EXPECT_EQ(UdpReceiver::payload(full)[0], 0x47);
}

// The join failure's hint names no platform setting in the translations: Linux has none to allow.
TEST(UdpMessages, TranslationsGiveTheLinuxWording) {
    ob::I18n::setLanguage("en");
    EXPECT_EQ(ob::I18n::translate("加入组播失败：请在系统设置里允许 Orbeline 访问本地网络（No such device）"),
              "Could not join the multicast group: check that the network interface has multicast enabled and that no "
              "firewall blocks IGMP (No such device)");
    EXPECT_EQ(ob::I18n::translate("10 秒未收到组播数据\n需开启 IGMP 代理且在同一局域网"),
              "No multicast data for 10 seconds\nAn IGMP proxy must be enabled and you must be on the same local network");
    EXPECT_EQ(ob::I18n::translate("无法打开 UDP 端口 5000（Address already in use）"),
              "Could not open UDP port 5000 (Address already in use)");
    ob::I18n::setLanguage("zh-Hant");
    EXPECT_EQ(ob::I18n::translate("组播中断"), "組播中斷");
    ob::I18n::setLanguage("zh-Hans");
    ob::plat::Defaults::standard().remove("language");
}

TEST(UdpReceiver, UnicastDatagramsArriveWholeAndCancellationEndsTheThread) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    Running run;
    run.start(sourceOf("udp://127.0.0.1:5100"));
    ASSERT_TRUE(sendUntilReceived(*run.seen, 5100)) << "nothing arrived";
    const size_t before = run.seen->received().size();
    const Bytes rtpWrapped = concat({Bytes{0x80, 33, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}, tsPacket(2), tsPacket(3)});
    sendTo("127.0.0.1", 5100, tsPacket(1));
    sendTo("127.0.0.1", 5100, Bytes{0x12, 0x34});  // no transport stream: dropped
    sendTo("127.0.0.1", 5100, rtpWrapped);
    ASSERT_TRUE(run.seen->waitFor([&](Collector& c) { return c.bytes.size() >= before + 3 * 188; }, 5));
    const Bytes got = run.seen->received();
    EXPECT_EQ(Bytes(got.begin() + long(before), got.end()), concat({tsPacket(1), tsPacket(2), tsPacket(3)}));
    EXPECT_GT(run.receiver->receiveBuffer(), 0);

    const double cancelledAt = now();
    run.stop();
    EXPECT_LT(now() - cancelledAt, 0.6);
    EXPECT_TRUE(run.seen->failures.empty());
    // The thread closed its socket: the port is free again.
    EXPECT_TRUE(udp::openUnicast(ipv4("127.0.0.1"), 5100));
}

TEST(UdpReceiver, CancelledWhileOpeningItLeavesNothingBehind) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    for (int i = 0; i < 5; ++i) {
        Running run;
        run.start(sourceOf("udp://@239.1.1.10:5106"));
        run.stop();
        EXPECT_TRUE(run.seen->failures.empty());
        EXPECT_EQ(procText("/proc/net/igmp").find(igmpGroup("239.1.1.10")), std::string::npos);
    }
    // Socket and port are free again.
    EXPECT_TRUE(udp::openUnicast(ipv4("0.0.0.0"), 5106));
}

TEST(UdpReceiver, ABusyPortIsReported) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    auto taken = udp::openUnicast(ipv4("0.0.0.0"), 5101);
    ASSERT_TRUE(taken);
    Running run;
    run.start(sourceOf("udp://@:5101"));
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 5));
    EXPECT_EQ(run.seen->failures[0].kind, UdpReceiver::Failure::Kind::open);
    EXPECT_EQ(run.seen->failures[0].message, "无法打开 UDP 端口 5101（Address already in use）");
    EXPECT_TRUE(run.receiver->waitFinished(1));
}

TEST(UdpReceiver, SilenceEndsWithIdleAfterTheLimit) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    for (const char* address : {"udp://127.0.0.1:5102", "udp://239.1.1.9:5102"}) {
        Running run;
        run.start(sourceOf(address), 1.0);
        ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 5)) << address;
        EXPECT_EQ(run.seen->failures[0].kind, UdpReceiver::Failure::Kind::idle);
        const double after = run.seen->failedAt[0] - run.startedAt;
        EXPECT_GE(after, 1.0) << address;
        // The limit plus one receive timeout, with room for a loaded machine starting the thread.
        EXPECT_LT(after, 1.9) << address;
        EXPECT_TRUE(run.receiver->waitFinished(1));
    }
}

TEST(UdpReceiver, DatagramsWithoutTransportStreamStillCountAsLife) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    Running run;
    run.start(sourceOf("udp://127.0.0.1:5103"), 0.8);
    const double until = now() + 1.6;
    while (now() < until) {
        sendTo("127.0.0.1", 5103, Bytes{0x00, 0x01, 0x02});
        ASSERT_FALSE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 0.2)) << "idle while fed";
    }
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 3));
    EXPECT_EQ(run.seen->failures[0].kind, UdpReceiver::Failure::Kind::idle);
    EXPECT_TRUE(run.seen->received().empty());
}

TEST(UdpReceiver, AnFccServerWithoutMulticastIsPlainUnicast) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    UdpReceiver::Source source = sourceOf("udp://127.0.0.1:5104");
    source.fcc = "127.0.0.1:9999";
    Running run;
    run.start(source);
    ASSERT_TRUE(sendUntilReceived(*run.seen, 5104));
    run.stop();
}

TEST(UdpReceiver, FloodsOfRandomDatagramsChangeNothing) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    Running run;
    run.start(sourceOf("udp://127.0.0.1:5105"), 5);
    std::mt19937 random(33);
    auto fd = udp::openUnicast(ipv4("127.0.0.1"), 0, 0, 0);
    ASSERT_TRUE(fd);
    for (int i = 0; i < 20000; ++i) {
        Bytes datagram(1 + random() % 1500);
        for (auto& byte : datagram) byte = uint8_t(random());
        udp::sendTo(fd->get(), datagram, udp::ipv4Address(ipv4("127.0.0.1"), 5105));
    }
    EXPECT_FALSE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 0.3));
    run.stop();
    EXPECT_TRUE(run.seen->failures.empty());
}

// ffmpeg feeds the groups, as a head end would.
class Multicast : public testing::Test {
protected:
    void SetUp() override {
        ORBELINE_REQUIRE_PRIVATE_NETWORK();
        if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        file_ = testsupport::ts_h264_aac_10s();
        ASSERT_FALSE(file_.empty());
    }
    void send(const std::string& output, const std::string& format = "mpegts") {
        const fs::path log = ob::test::scratch("ffmpeg") / "sender.log";
        ASSERT_TRUE(sender_.start("exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i " + testsupport::shell_quote(file_) +
                                      " -c copy -f " + format + " " + testsupport::shell_quote(output),
                                  log.string()));
    }
    fs::path file_;
    testsupport::ChildProcess sender_;
};

TEST_F(Multicast, AnySourceGroupFromFfmpegJoinsAndLeavesAtCancel) {
    Running run;
    run.start(sourceOf("udp://@239.1.1.1:5000"));
    send("udp://239.1.1.1:5000?ttl=1&pkt_size=1316");
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return c.bytes.size() >= 400 * 188; }, 10));
    EXPECT_NE(procText("/proc/net/igmp").find(igmpGroup("239.1.1.1")), std::string::npos);
    run.receiver->cancel();
    // The membership goes with cancel() itself, while the thread still holds its socket.
    EXPECT_EQ(procText("/proc/net/igmp").find(igmpGroup("239.1.1.1")), std::string::npos);
    EXPECT_TRUE(run.receiver->waitFinished(0.6));
    expectCleanTransportStream(run.seen->received());
}

TEST_F(Multicast, RtpWrappedStreamFromFfmpeg) {
    Running run;
    run.start(sourceOf("rtp://239.1.1.2:5002"));
    send("rtp://239.1.1.2:5002?ttl=1", "rtp_mpegts");
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return c.bytes.size() >= 400 * 188; }, 10));
    run.stop();
    expectCleanTransportStream(run.seen->received());
}

TEST_F(Multicast, SourceSpecificGroupTakesOnlyItsSender) {
    Running run;
    run.start(sourceOf("udp://127.0.0.1@232.1.1.1:5004"));
    send("udp://232.1.1.1:5004?ttl=1&pkt_size=1316&localaddr=127.0.0.1");
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return c.bytes.size() >= 200 * 188; }, 10));
    const std::string filter = procText("/proc/net/mcfilter");
    EXPECT_NE(filter.find("0xe8010101"), std::string::npos) << filter;
    EXPECT_NE(filter.find("0x7f000001"), std::string::npos) << filter;
    // Another sender's datagrams to the group never arrive.
    for (int i = 0; i < 50; ++i) sendTo("232.1.1.1", 5004, tsPacket(0xEE), "127.0.0.2");
    run.stop();
    const Bytes got = run.seen->received();
    for (size_t at = 0; at + 188 <= got.size(); at += 188) ASSERT_NE(Bytes(got.begin() + long(at) + 1, got.begin() + long(at) + 188), Bytes(187, 0xEE));
    expectCleanTransportStream(got);
}

// The fake FCC server on its own control port (the core skips servers that went silent for ten
// minutes, process-wide, so no two cases share one).
class FastChannelChange : public testing::Test {
protected:
    void SetUp() override {
        ORBELINE_REQUIRE_PRIVATE_NETWORK();
        if (!testsupport::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    }
    // Starts the server and waits until the group has run for a while.
    void serve(uint16_t controlPort, const std::string& group, uint16_t groupPort, const std::string& options) {
        log_ = ob::test::scratch("fcc-" + std::to_string(controlPort)) / "server.log";
        ASSERT_TRUE(server_.start("exec python3 " + testsupport::shell_quote(sourceDir() + "/tests/OrbelineMac/engine/fcc_server.py") + " --control-port " +
                                      std::to_string(controlPort) + " --group " + group + " --group-port " +
                                      std::to_string(groupPort) + " " + options,
                                  log_.string()));
        ASSERT_TRUE(waitForLog("ready", 10));
    }
    std::string logText() {
        std::ifstream file(log_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    bool waitForLog(const std::string& word, double seconds) {
        const double until = now() + seconds;
        while (now() < until) {
            if (logText().find(word) != std::string::npos) return true;
            if (!server_.running()) return logText().find(word) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::optional<uint32_t> burstStart() {
        const std::string text = logText();
        const size_t at = text.find("burst ");
        if (at == std::string::npos) return std::nullopt;
        return uint32_t(std::stoul(text.substr(at + 6)));
    }
    // Every transport packet from the first delivered one on, once and in order.
    void expectUnbroken(const Bytes& bytes) {
        const auto indexes = packetIndexes(bytes);
        ASSERT_GT(indexes.size(), 1000u);
        size_t gaps = 0;
        for (size_t i = 1; i < indexes.size(); ++i) gaps += indexes[i] != indexes[i - 1] + 1;
        EXPECT_EQ(gaps, 0u) << "first " << indexes.front() << ", last " << indexes.back();
    }
    fs::path log_;
    testsupport::ChildProcess server_;
};

struct Dialect {
    const char* name;
    uint16_t controlPort;
    const char* group;
    const char* options;
};

void PrintTo(const Dialect& dialect, std::ostream* out) { *out << dialect.name << " " << dialect.options; }

class FccDialect : public FastChannelChange, public testing::WithParamInterface<Dialect> {};

// The burst starts behind the group and catches up; the RTP sequence wraps near the switch.
TEST_P(FccDialect, BurstThenGroupWithEveryPacketOnce) {
    const Dialect& d = GetParam();
    serve(d.controlPort, d.group, 6000,
          std::string("--rate 400 --warmup 200 --back 150 --count 1000 --first-seq 65181 ") + d.options);
    Running run;
    run.start(sourceOf(std::string("rtp://") + d.group + ":6000?fcc=127.0.0.1:" + std::to_string(d.controlPort) +
                       (std::string(d.name) == "huawei" ? "&fcc-type=huawei" : "")),
              3);  // the end is the idle limit: a sender paused on a busy machine must not cut it short
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.bytes.empty(); }, 5));
    EXPECT_LT(now() - run.startedAt, 1.0) << "the burst came late";
    ASSERT_TRUE(server_.wait_exit(10000));
    // The server's group ended: the receiver then goes idle.
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 5));
    EXPECT_EQ(run.seen->failures[0].kind, UdpReceiver::Failure::Kind::idle);
    const auto start = burstStart();
    ASSERT_TRUE(start) << logText();
    EXPECT_NE(logText().find("stop"), std::string::npos) << "no stop reached the server";
    const auto indexes = packetIndexes(run.seen->received());
    ASSERT_FALSE(indexes.empty());
    EXPECT_EQ(indexes.front(), *start);
    // The group ran to its end: under ThreadSanitizer on a loaded machine the last datagrams may
    // still be on their way when the idle end is reported, so a few at the very end may be missing;
    // nothing between the burst's start and the last one received may be.
    EXPECT_LE(1000u * 7 - 1 - indexes.back(), 7u * 4) << "the group was not received to its end";
    expectUnbroken(run.seen->received());
}

INSTANTIATE_TEST_SUITE_P(Both, FccDialect,
                         testing::Values(Dialect{"telecom", 7101, "239.3.3.1", ""},
                                         Dialect{"huawei", 7102, "239.3.3.2", "--dialect huawei"},
                                         // Forged replies and media from another address change nothing.
                                         Dialect{"telecom", 7103, "239.3.3.3", "--forge"},
                                         Dialect{"huawei", 7104, "239.3.3.4", "--dialect huawei --forge"}),
                         [](const auto& info) {
                             return std::string(info.param.name) + (std::string(info.param.options).find("forge") != std::string::npos ? "Forged" : "");
                         });

TEST_F(FastChannelChange, ASilentServerGivesPlainMulticast) {
    serve(7105, "239.3.3.5", 6000, "--silent --rate 400 --warmup 100 --count 500");
    Running run;
    run.start(sourceOf("rtp://239.3.3.5:6000?fcc=127.0.0.1:7105"), 1);
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.bytes.empty(); }, 5));
    // The core gives up on the server after 200 ms; the group follows at once.
    EXPECT_LT(now() - run.startedAt, 1.0);
    ASSERT_TRUE(server_.wait_exit(10000));
    ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 5));
    const auto indexes = packetIndexes(run.seen->received());
    ASSERT_FALSE(indexes.empty());
    EXPECT_GT(indexes.front(), 100u * 7);  // joined where the group was, no burst
    EXPECT_EQ(indexes.front() % 7, 0u);
    expectUnbroken(run.seen->received());
}

// Replies that name a loopback, broadcast or multicast server are refused by the core: the
// group follows as if the server were silent, and nothing goes to the named address.
TEST_F(FastChannelChange, RepliesNamingUnusableServersGivePlainMulticast) {
    uint16_t port = 7110;
    for (const char* named : {"127.0.0.9", "255.255.255.255", "224.0.0.1"}) {
        SCOPED_TRACE(named);
        // The group runs 2.5 s: the receiver joins it only after the unusable reply, and on a loaded
        // machine that came late enough to leave fewer than the thousand packets checked of a 1 s run.
        serve(port, "239.3.3.7", 6000, std::string("--rate 400 --warmup 100 --count 1000 --reply-address ") + named);
        Running run;
        run.start(sourceOf("rtp://239.3.3.7:6000?fcc=127.0.0.1:" + std::to_string(port)), 1);
        ASSERT_TRUE(server_.wait_exit(10000));
        ASSERT_TRUE(run.seen->waitFor([](Collector& c) { return !c.failures.empty(); }, 5));
        const auto indexes = packetIndexes(run.seen->received());
        ASSERT_FALSE(indexes.empty());
        const auto start = burstStart();
        ASSERT_TRUE(start);
        EXPECT_GT(indexes.front(), *start) << "the burst was taken";
        expectUnbroken(run.seen->received());
        ++port;
    }
}

TEST_F(FastChannelChange, CancellationEndsThePhaseWithoutAReport) {
    serve(7106, "239.3.3.6", 6000, "--silent --count 2000");
    Running run;
    run.start(sourceOf("rtp://239.3.3.6:6000?fcc=127.0.0.1:7106"), 3);
    run.stop();
    EXPECT_TRUE(run.seen->failures.empty());
    server_.stop();
}
