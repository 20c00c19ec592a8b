// TSEngine with an RTSP input in this process: the engine queue's connection callbacks, the
// RTSP-over-UDP receive thread, the renderers' threads and the main thread's questions meet
// here, so this program also runs under ThreadSanitizer. The peer is the GStreamer RTSP server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "AppTestSupport.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/base/UniqueFd.h"
#include "platform/media/AudioSink.h"
#include "platform/store/Defaults.h"
#include "stream_servers.h"
#include "TestMainQueue.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using ob::test::TestMainQueue;

class EngineConnection : public testing::Test {
protected:
    static void SetUpTestSuite() {
        mainQueue_ = new TestMainQueue();
        ob::plat::installMainQueue(mainQueue_);
        ASSERT_TRUE(streamservers::make_rtsp_media());
        server_ = new streamservers::RtspServer();
        ASSERT_TRUE(server_->start("", "engine-connection"));
        ob::TSOutput::setSinkFactory([] { return std::make_unique<ob::plat::CaptureAudioSink>(); });
    }
    static void TearDownTestSuite() {
        delete server_;
        ob::plat::installMainQueue(nullptr);
        delete mainQueue_;
    }

    static fs::path log() { return server_->log; }
    static size_t count(const std::string& line) {
        const auto bytes = testsupport::read_file(log());
        std::istringstream text(std::string(bytes.begin(), bytes.end()));
        size_t found = 0;
        for (std::string each; std::getline(text, each);) found += each == line;
        return found;
    }
    static bool runUntil(const std::function<bool()>& condition, double seconds) {
        return mainQueue_->runUntil(condition, seconds);
    }
    static ob::Channel channel() {
        ob::Channel channel;
        channel.url = "rtsp://127.0.0.1:" + std::to_string(server_->port) + "/h264aac";
        return channel;
    }

    static inline TestMainQueue* mainQueue_ = nullptr;
    static inline streamservers::RtspServer* server_ = nullptr;
};

// Played over UDP and over TCP while this thread asks for the information all along; stop
// closes the session.
TEST_F(EngineConnection, PlaysAndStopsWhileTheMainThreadAsks) {
    for (const bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        ob::plat::Defaults::standard().set("rtspUdp", udp);
        const size_t closedBefore = count("closed");
        auto output = ob::TSOutput::shared();
        std::atomic<bool> stop{false};
        std::thread display([renderer = output->videoRenderer, &stop] {
            while (!stop) {
                renderer->frameForDisplay(renderer->clock()->hostNow());
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        auto engine = ob::TSEngine::make(channel(), false, 0);
        std::vector<ob::EngineEvent> events;
        engine->setOnEvent([&](const ob::EngineEvent& event) { events.push_back(event); });
        engine->prepare();
        engine->play();
        std::string label;
        const bool playing = runUntil(
            [&] {
                label = engine->playbackInfo().engine;
                return std::any_of(events.begin(), events.end(),
                                   [](const auto& event) { return event.kind == ob::EngineEvent::Kind::playing; });
            },
            20);
        EXPECT_TRUE(playing);
        EXPECT_EQ(label, udp ? "NativeMedia · RTSP（RTP over UDP）" : "NativeMedia · RTSP（RTP over TCP）");
        engine->stop();
        engine->setOnEvent({});
        EXPECT_TRUE(runUntil([&] { return count("closed") > closedBefore; }, 5)) << "the session stayed open";
        stop = true;
        display.join();
        ob::TSOutput::replaceShared();
    }
    ob::plat::Defaults::standard().set("rtspUdp", false);
}

// Every scheme's address is read as a URL before an input is chosen: one that is none fails as
// the channel's invalid address; a URL without a host reaches the connection, which refuses it.
TEST_F(EngineConnection, EachAddressFailsWithItsOwnMessage) {
    const struct {
        std::string url, message;
    } cases[] = {
        {"rtsp://127.0.0.1:" + std::to_string(server_->port) + "/h264 aac", "频道地址无效"},
        {"rtmp://127.0.0.1:1/live/a b", "频道地址无效"},
        {"rtsps://127.0.0.1:1/a%zz", "频道地址无效"},
        {"rtmps://127.0.0.1:port/live", "频道地址无效"},
        {"http://127.0.0.1:1/a b.ts", "频道地址无效"},
        {"udp://@239.1.1.1:5000|1", "频道地址无效"},
        {"", "频道地址无效"},
        {"rtsp:///x", "地址无效"},
        {"rtmp:///live/a", "地址无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ob::Channel channel;
        channel.url = c.url;
        auto engine = ob::TSEngine::make(channel, false, 0);
        std::vector<ob::EngineEvent> events;
        engine->setOnEvent([&](const ob::EngineEvent& event) { events.push_back(event); });
        engine->prepare();
        EXPECT_TRUE(runUntil([&] { return !events.empty(); }, 10));
        engine->stop();
        engine->setOnEvent({});
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, ob::EngineEvent::Kind::failed);
        EXPECT_EQ(events.front().text, c.message);
    }
}

// An engine let go without stop() still closes its connection, even to a peer that never
// answers (nothing arrives that could end the connection's wait).
TEST_F(EngineConnection, EngineLetGoClosesItsConnection) {
    ob::plat::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    ob::Channel silent;
    silent.url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    auto engine = ob::TSEngine::make(silent, false, 0);
    engine->prepare();
    ob::plat::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.valid());
    const timeval wait{5, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char request[4096];
    ASSERT_GT(::recv(peer.get(), request, sizeof request, 0), 0);  // the DESCRIBE
    engine.reset();
    // Work the engine posted (its events) runs out here; the connection ends without it.
    std::thread drain([] { mainQueue_->run(0.5); });
    EXPECT_EQ(::recv(peer.get(), request, sizeof request, 0), 0) << "the connection outlived its engine";
    drain.join();
}

}  // namespace
