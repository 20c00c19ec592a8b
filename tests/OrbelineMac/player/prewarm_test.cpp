// Prewarm over stand-in engines on a fake clock: release after the press, expiry, hand-over to
// the controller with the buffered events, and every way a prewarm is refused.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "PlayerTestEngine.h"
#include "bridge/I18n.h"
#include "player/Prewarm.h"

namespace ob::test {
namespace {

using Kind = EngineEvent::Kind;

// Each test runs on a fake clock with a manual main queue driven by it, so queue.advance(seconds)
// runs scheduled work at exact times, and every engine built goes into the shared EngineLog.
class PrewarmTest : public testing::Test {
protected:
    // The application comes first, then the hooks are reset so nothing from an earlier test
    // carries over, and the test engines are installed before the controller is made so any engine
    // it builds lands in the log.
    void SetUp() override {
        application();
        PlayerHooks::reset();
        installTestEngines(engines);
        controller = std::make_unique<PlayerController>(clock);
        controller->view()->show();
    }
    // The prewarm is a shared instance that outlives the fixture, so it is cancelled here to leave
    // the next test with none; the real engine builder is put back for code that runs after this
    // suite.
    void TearDown() override {
        controller.reset();
        prewarm.cancel();
        PlayerController::engineBuilder = &PlayerController::buildRealEngine;
    }

    plat::FakeClock clock;
    // Declared after the clock, so the clock already exists when the queue is built from it.
    plat::ManualMainQueue queue{clock};
    std::shared_ptr<EngineLog> engines = std::make_shared<EngineLog>();
    std::unique_ptr<PlayerController> controller;
    // Made after the application, as in the program, so that it watches the windows.
    Prewarm& prewarm = (application(), Prewarm::shared());
};

TEST_F(PrewarmTest, APressReleasedWithoutActivationStopsTheEngine300msLater) {
    prewarm.start(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->prepared);
    prewarm.releaseSoon();
    queue.advance(0.29);
    EXPECT_FALSE(engine->stopped);
    queue.advance(0.01);
    EXPECT_TRUE(engine->stopped);
    EXPECT_FALSE(prewarm.engine());
}

// Without a release the expiry counts from start: still running at 1.99 s, stopped at 2.00 s.
TEST_F(PrewarmTest, AHeldPressExpiresAfterTwoSeconds) {
    prewarm.start(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    queue.advance(1.99);
    EXPECT_FALSE(engine->stopped);
    queue.advance(0.01);
    EXPECT_TRUE(engine->stopped);
}

// The second start on the same channel reuses the engine (one built) and cancels the pending
// release, so 0.5 s later, well past 0.3 s, it still runs.
TEST_F(PrewarmTest, PressingTheSameCardAgainKeepsTheEngineAndCancelsTheRelease) {
    Channel channel = channelAt("http://127.0.0.1/a.ts");
    prewarm.start(channel);
    prewarm.releaseSoon();
    prewarm.start(channel);
    queue.advance(0.5);
    EXPECT_EQ(engines->built.size(), 1u);
    EXPECT_FALSE(engines->last()->stopped);
}

// Events reported to the prewarm before play are handed over with the engine, so the controller
// hides its curtain and sets playingSince without any new event.
TEST_F(PrewarmTest, ActivationTakesThePreparedEngineAndItsEventsWithoutASecondEngine) {
    Channel channel = channelAt("http://127.0.0.1/a.ts");
    prewarm.start(channel);
    auto engine = engines->last();
    engine->report(EngineEvent::of(Kind::firstFrame));
    engine->report(EngineEvent::of(Kind::playing));
    queue.advance(0.15);
    controller->play(channel);
    EXPECT_EQ(engines->built.size(), 1u);
    EXPECT_EQ(controller->engine(), engine);
    EXPECT_FALSE(engine->stopped);
    EXPECT_FALSE(controller->curtain()->isVisibleTo(controller->view()));
    EXPECT_GT(controller->playingSince(), 0);
    // The expiry no longer touches a taken engine.
    queue.advance(3);
    EXPECT_FALSE(engine->stopped);
}

// A failure buffered before activation reaches the controller's message as soon as play is called,
// without a second engine.
TEST_F(PrewarmTest, APrewarmedFailureShowsItsMessageAtOnce) {
    Channel channel = channelAt("http://127.0.0.1/status/404");
    prewarm.start(channel);
    engines->last()->report(EngineEvent::withText(Kind::failed, "服务器返回 404"));
    controller->play(channel);
    EXPECT_EQ(engines->built.size(), 1u);
    EXPECT_EQ(controller->messageText(), I18n::translate(ob::tr("播放失败\n") + "服务器返回 404"));
}

// A hand-over needs matching headers: X-Token 1 against 2 stops the prewarmed engine and builds a
// second. Then a matching channel whose engine is no longer usable is also refused and stopped.
TEST_F(PrewarmTest, DifferentHeadersOrAnExpiredPreparationAreNotHandedOver) {
    Channel pressed = channelAt("http://127.0.0.1/a.ts");
    pressed.headers = {{"X-Token", "1"}};
    prewarm.start(pressed);
    auto first = engines->last();
    Channel activated = pressed;
    activated.headers = {{"X-Token", "2"}};
    controller->play(activated);
    EXPECT_TRUE(first->stopped);
    EXPECT_EQ(engines->built.size(), 2u);
    EXPECT_EQ(controller->engine(), engines->last());

    prewarm.start(pressed);
    auto expired = engines->last();
    expired->usable = false;
    controller->play(pressed);
    EXPECT_TRUE(expired->stopped);
    EXPECT_NE(controller->engine(), expired);
}

// background stops the engine at once, with no queue time passing.
TEST_F(PrewarmTest, HidingTheApplicationDropsThePrewarm) {
    prewarm.start(channelAt("http://127.0.0.1/a.ts"));
    prewarm.background();
    EXPECT_TRUE(engines->last()->stopped);
    EXPECT_FALSE(prewarm.engine());
}

// The handler is taken before cancel, so calling it afterwards shows that a dropped prewarm
// records no late events.
TEST_F(PrewarmTest, LateEventsOfADroppedPrewarmAreIgnored) {
    prewarm.start(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    auto handler = engine->onEvent;
    prewarm.cancel();
    handler(EngineEvent::of(Kind::playing));
    EXPECT_TRUE(prewarm.events().empty());
}

}  // namespace
}  // namespace ob::test

namespace ob::test {
namespace {

// Minimising reaches the prewarm through real Qt window events, not the fake queue, so this polls
// the event loop in 20 ms slices for up to 5 s, after both windows are minimised.
TEST_F(PrewarmTest, MinimisingEveryWindowDropsThePrewarm) {
    QWidget window;
    window.show();
    prewarm.start(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    window.showMinimized();
    controller->view()->showMinimized();
    QElapsedTimer timer;
    timer.start();
    while (!engine->stopped && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(engine->stopped);
}

}  // namespace
}  // namespace ob::test
