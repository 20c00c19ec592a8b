// Latency probes against the local peer: what is measured, what times out, and the limits on
// probes running at once.
#include <gtest/gtest.h>

#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "PreviewPeer.h"
#include "network/LatencyStore.h"
#include "network/NetQueue.h"

namespace ob {
namespace {

Channel at(const std::string& url, const std::string& userAgent = "") {
    Channel channel;
    channel.name = "probe";
    channel.url = url;
    channel.userAgent = userAgent;
    return channel;
}

class LatencyProbe : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer().running()); }
    // A probe may still be posting its answer from the net queue; let it finish first.
    void TearDown() override {
        store.cancelAll();
        netQueue().sync([] {});
    }
    static test::PreviewPeer& peer() { return test::PreviewPeer::shared(); }

    // Runs the main queue until the condition holds; a guard against a hang, not a pace.
    template <class Condition>
    bool runUntil(Condition condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) {
            main.runPending();
            if (!condition()) main.waitForWork(0.01);
        }
        return condition();
    }

    std::optional<Latency> probe(const Channel& channel) {
        store.queue.push_back(channel);
        store.pump();
        EXPECT_TRUE(runUntil([&] { return store.runningProbes() == 0 && store.slot(channel.url).value(); }));
        return store.slot(channel.url).value();
    }

    plat::FakeClock clock;
    plat::ManualMainQueue main{clock};
    LatencyStore store{clock};
};

TEST_F(LatencyProbe, AnswersBelow400AreMeasuredAndTheRestTimeOut) {
    test::writeFile(peer().www() / "probe.ts", std::string(5000, 'x'));
    test::writeFile(peer().www() / "empty.ts", "");
    struct Case {
        std::string path;
        bool measured;
    } cases[] = {{"/files/probe.ts", true},
                 {"/files/empty.ts", true},
                 {"/notmodified", true},
                 {"/redirect/files/probe.ts", true},
                 {"/status/404", false},
                 {"/stall", true}};  // the headers come at once; the body's first byte never does
    for (const Case& c : cases) {
        const auto result = probe(at(peer().url(c.path)));
        ASSERT_TRUE(result) << c.path;
        if (c.path == "/stall") {
            EXPECT_EQ(*result, Latency::timedOut()) << c.path;
            continue;
        }
        EXPECT_EQ(result->kind == Latency::Kind::ms, c.measured) << c.path;
    }
    EXPECT_EQ(probe(at("not an address")), Latency::timedOut());
    EXPECT_EQ(peer().seen("/files/probe.ts")["headers"]["User-Agent"], "Orbeline");
    probe(at(peer().url("/files/probe.ts?ua"), "Box/2"));
    EXPECT_EQ(peer().seen("/files/probe.ts")["headers"]["User-Agent"], "Box/2");
}

TEST_F(LatencyProbe, FourRunAtOnceOneWhilePlayingAndPlayingCancels) {
    for (int i = 0; i < 6; ++i) store.queue.push_back(at(peer().url("/files/held.ts?delay=1&n=" + std::to_string(i))));
    store.pump();
    EXPECT_EQ(store.runningProbes(), 4u);
    EXPECT_EQ(store.queue.size(), 2u);
    // Turning playing on drops the queue and cancels what runs; nothing is recorded.
    store.setPlaying(true);
    EXPECT_EQ(store.runningProbes(), 0u);
    EXPECT_TRUE(store.queue.empty());
    for (int i = 0; i < 3; ++i) store.queue.push_back(at(peer().url("/files/held.ts?delay=0.3&p=" + std::to_string(i))));
    store.pump();
    EXPECT_EQ(store.runningProbes(), 1u);
    ASSERT_TRUE(runUntil([&] { return store.queue.empty() && store.runningProbes() == 0; }));
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(store.measuredAt(peer().url("/files/held.ts?delay=1&n=" + std::to_string(i)))) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(store.measuredAt(peer().url("/files/held.ts?delay=0.3&p=" + std::to_string(i)))) << i;
    store.setPlaying(false);
    EXPECT_EQ(store.runningProbes(), 0u);
}

}  // namespace
}  // namespace ob
