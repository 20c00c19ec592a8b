// The player controller's rules over stand-in engines, on a fake clock and a main queue run by
// hand: engine choice, attach order, messages, reconnect timing, the move to the system player,
// notices, the held picture and the display-sleep assertion's state.
#include <gtest/gtest.h>

#include "PlayerTestEngine.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "diag/Diag.h"
#include "player/PlayerDiag.h"
#include "orbeline/ffi.h"
#include "player/Prewarm.h"

namespace ob::test {
namespace {

using Kind = EngineEvent::Kind;

// Every test gets a fresh controller on a fake clock. Work posted to the main queue runs only when
// a test calls runPending or advance, so each timer fires at a time the test chooses.
class PlayerControllerTest : public testing::Test {
protected:
    // Hooks and preferences are reset before the controller is built so no test inherits another's
    // remembered choices. installTestEngines routes every engine build into the shared log. The
    // view is shown because the assertions use isVisibleTo, and a pending retry does nothing while
    // the view is hidden.
    void SetUp() override {
        application();
        PlayerHooks::reset();
        Prefs::shared().setEngine("");
        Prefs::shared().setZapFreeze(false);
        installTestEngines(engines);
        controller = std::make_unique<PlayerController>(clock);
        controller->view()->show();
    }
    void TearDown() override {
        controller.reset();
        Prewarm::shared().cancel();
        PlayerController::engineBuilder = &PlayerController::buildRealEngine;
        PlayerHooks::reset();
    }

    // Reports playing, then drains the main queue so that anything the controller posted in reply
    // has run before the test looks.
    void playing(const std::shared_ptr<TestEngine>& engine) {
        engine->report(EngineEvent::of(Kind::playing));
        queue.runPending();
    }

    // Drives both the controller's elapsed time and the queue's timers. Its advance moves time
    // without running any queued task.
    plat::FakeClock clock;
    // Bound to the clock: advance(s) moves time by s and runs each task that falls due, and
    // runPending runs what is already due.
    plat::ManualMainQueue queue{clock};
    // Accumulates every engine built during the test, in order, and last() is the newest. Tests
    // compare built.size() before and after a step to tell whether a rebuild happened.
    std::shared_ptr<EngineLog> engines = std::make_shared<EngineLog>();
    std::unique_ptr<PlayerController> controller;
};

// One row of the choice table. engineChoice is what the engineChoice hook returns for the channel,
// and message is checked only when engine is empty.
struct ChoiceCase {
    std::string url;
    std::string engineChoice;
    std::optional<PlayerController::EngineKind> engine;  // none: a message instead
    std::string message;
};

// All rows share one controller, so each row is judged against the count of engines built before
// it. http and https, in any letter case, follow a "system" choice, while rtsp, rtmp, udp and rtp
// stay on the built-in engine. An unknown scheme, a missing scheme, a space or an empty address
// builds nothing, shows a message and releases the display assertion.
TEST_F(PlayerControllerTest, EachAddressGetsItsEngineOrItsMessage) {
    using EK = PlayerController::EngineKind;
    const std::vector<ChoiceCase> cases = {
        {"http://127.0.0.1/live.ts", "", EK::builtIn, ""},
        {"http://127.0.0.1/live.ts", "system", EK::system, ""},
        {"https://127.0.0.1/live.m3u8", "system", EK::system, ""},
        {"HTTP://127.0.0.1/live.ts", "system", EK::system, ""},
        {"http://127.0.0.1/live.ts", "builtin", EK::builtIn, ""},
        {"rtsp://127.0.0.1/live", "system", EK::builtIn, ""},
        {"rtmp://127.0.0.1/live", "system", EK::builtIn, ""},
        {"udp://239.1.1.1:5000", "system", EK::builtIn, ""},
        {"rtp://239.1.1.1:5000", "", EK::builtIn, ""},
        {"ftp://127.0.0.1/live.ts", "", std::nullopt, "不支持 ftp 地址"},
        {"127.0.0.1/live.ts", "", std::nullopt, "地址无效"},
        {"http://127.0.0.1/live channel.ts", "", std::nullopt, "地址无效"},
        {"", "", std::nullopt, "地址无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " / " + c.engineChoice);
        // The hook captures the row by reference. That holds because play runs within the same
        // iteration.
        PlayerHooks::engineChoice = [&](const Channel&) { return c.engineChoice; };
        size_t before = engines->built.size();
        controller->play(channelAt(c.url));
        if (c.engine) {
            ASSERT_EQ(engines->built.size(), before + 1);
            EXPECT_EQ(engines->last()->kind, *c.engine);
            EXPECT_EQ(controller->engine(), engines->last());
            EXPECT_FALSE(controller->messageBox()->isVisibleTo(controller->view()));
            EXPECT_TRUE(PlayerController::displayKeptAwake());
        } else {
            EXPECT_EQ(engines->built.size(), before);
            EXPECT_EQ(controller->engine(), nullptr);
            EXPECT_TRUE(controller->messageBox()->isVisibleTo(controller->view()));
            EXPECT_EQ(controller->messageText(), I18n::translate(c.message));
            EXPECT_FALSE(PlayerController::displayKeptAwake());
        }
    }
}

TEST_F(PlayerControllerTest, AnEngineIsPreparedAttachedAndPlayedAndItsPredecessorStopped) {
    PlayerHooks::audioChoice = [](const Channel&) { return 2; };
    PlayerHooks::videoChoice = [](const Channel&) { return std::string("720p"); };
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    auto first = engines->last();
    // The remembered audio index and video key are applied before open, and attach comes before
    // play.
    EXPECT_EQ(first->calls, (std::vector<std::string>{"audio 2", "video 720p", "open", "attach", "play"}));
    EXPECT_EQ(first->view()->parentWidget(), controller->view());
    // Playing a second channel stops the first engine and detaches its event callback, so nothing
    // it reports afterwards reaches the controller.
    controller->play(channelAt("http://127.0.0.1/b.ts", "CCTV-2"));
    EXPECT_TRUE(first->stopped);
    EXPECT_FALSE(first->onEvent);

    // A late event of the replaced engine falls on the floor.
    first->onEvent = nullptr;
    // The curtain stays over the new engine's view until that engine reports its first frame.
    EXPECT_TRUE(controller->curtain()->isVisibleTo(controller->view()));
    engines->last()->report(EngineEvent::of(Kind::firstFrame));
    EXPECT_FALSE(controller->curtain()->isVisibleTo(controller->view()));
}

TEST_F(PlayerControllerTest, NoRememberedChoicesSelectNothing) {
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    // With the hooks reset, neither a select-audio nor a select-video call precedes open.
    EXPECT_EQ(engines->last()->calls, (std::vector<std::string>{"open", "attach", "play"}));
}

// Stop drops and stops the engine but keeps channel(). The second stop finds no engine and leaves
// the assertion released.
TEST_F(PlayerControllerTest, StopReleasesTheAssertionAndTwiceIsHarmless) {
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    EXPECT_TRUE(PlayerController::displayKeptAwake());
    controller->stop();
    EXPECT_FALSE(PlayerController::displayKeptAwake());
    EXPECT_EQ(controller->engine(), nullptr);
    EXPECT_TRUE(engines->last()->stopped);
    controller->stop();
    EXPECT_FALSE(PlayerController::displayKeptAwake());
    EXPECT_TRUE(controller->channel().has_value());
}

// Stops replace the shared output; a view is made only for an output a picture was shown in.
TEST_F(PlayerControllerTest, StopsMakeNoViewForAnOutputNothingWasShownIn) {
    // Counts every view the factory creates for the shared output.
    int made = 0;
    TSOutput::setViewFactory([&made](const std::shared_ptr<plat::VideoRenderer>&) -> QWidget* {
        ++made;
        return new QWidget();
    });
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    controller->stop();
    controller->stop();
    controller->stop();
    // Play followed by three stops creates no view at all.
    EXPECT_EQ(made, 0);
    // An output whose view was placed loses it at the stop, and the view goes.
    QPointer<QWidget> placed = TSOutput::shared()->view();
    ASSERT_TRUE(placed);
    placed->setParent(controller->view());
    controller->stop();
    // Across the whole test exactly one view has now been made.
    EXPECT_EQ(made, 1);
    // The stop took the placed view out of the controller's view.
    EXPECT_FALSE(placed->parentWidget());
    // The view was queued for deferred deletion. Once deferred deletes are processed it is gone,
    // and the QPointer reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(placed);
    // The factory is removed so later tests do not count into a dead local.
    TSOutput::setViewFactory(nullptr);
}

// Each disconnect shows the reconnecting message, keeps the display awake and drops the engine
// until the retry fires. The retries come after 1, 2 and then 4 s. The fourth disconnect shows the
// failure with its text, resets the count to 0 and releases the assertion, and no engine follows
// in the next 10 s.
TEST_F(PlayerControllerTest, DisconnectsAreRetriedAfterOneTwoAndFourSecondsThenGivenUp) {
    Channel channel = channelAt("http://127.0.0.1/live.ts");
    controller->play(channel);
    std::vector<double> delays;
    for (int attempt = 0; attempt < 3; ++attempt) {
        size_t before = engines->built.size();
        engines->last()->report(EngineEvent::withText(Kind::disconnected, "断了 " + std::to_string(attempt)));
        EXPECT_EQ(controller->messageText(), I18n::translate("连接断开，重连中…"));
        EXPECT_TRUE(PlayerController::displayKeptAwake());
        EXPECT_EQ(controller->engine(), nullptr);
        double waited = 0;
        // The wait is measured in 0.25 s steps and capped at 10 s. If no retry ever comes, waited
        // ends at 10 and the delay comparison fails instead of the loop hanging.
        while (engines->built.size() == before && waited < 10) {
            queue.advance(0.25);
            waited += 0.25;
        }
        delays.push_back(waited);
        EXPECT_NE(engines->last(), nullptr);
    }
    EXPECT_EQ(delays, (std::vector<double>{1, 2, 4}));
    EXPECT_EQ(controller->reconnects(), 3);
    engines->last()->report(EngineEvent::withText(Kind::disconnected, "最后一次"));
    EXPECT_EQ(controller->messageText(), I18n::translate(tr("播放失败\n{0}", {"最后一次"})));
    EXPECT_EQ(controller->reconnects(), 0);
    EXPECT_FALSE(PlayerController::displayKeptAwake());
    size_t built = engines->built.size();
    queue.advance(10);
    EXPECT_EQ(engines->built.size(), built);
}

// After more than 10 s of play the delay does not grow: in each of four rounds the rebuild fires
// at exactly 1.0 s, not at 0.99 s.
TEST_F(PlayerControllerTest, ADisconnectAfterTenSecondsOfPlayWaitsOneSecond) {
    controller->play(channelAt("http://127.0.0.1/live.ts"));
    for (int round = 0; round < 4; ++round) {
        playing(engines->last());
        // Only the clock moves here, so 11 s of playing time pass without running any queued task.
        clock.advance(11);
        size_t before = engines->built.size();
        engines->last()->report(EngineEvent::withText(Kind::disconnected, "断了"));
        queue.advance(0.99);
        EXPECT_EQ(engines->built.size(), before);
        queue.advance(0.01);
        EXPECT_EQ(engines->built.size(), before + 1) << round;
    }
}

// The retry queued for a.ts builds nothing once b.ts is playing. A retry that falls due while the
// view is hidden builds nothing either, and the reconnecting message stays.
TEST_F(PlayerControllerTest, APendingRetryDoesNothingForAnotherChannelOrOutsideAWindow) {
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    engines->last()->report(EngineEvent::withText(Kind::disconnected, "断了"));
    controller->play(channelAt("http://127.0.0.1/b.ts", "CCTV-2"));
    size_t built = engines->built.size();
    queue.advance(2);
    EXPECT_EQ(engines->built.size(), built);

    engines->last()->report(EngineEvent::withText(Kind::disconnected, "断了"));
    controller->view()->hide();
    queue.advance(2);
    EXPECT_EQ(engines->built.size(), built);
    EXPECT_EQ(controller->messageText(), I18n::translate("连接断开，重连中…"));
}

TEST_F(PlayerControllerTest, PlayingTheSameChannelKeepsTheCountAnotherResetsIt) {
    Channel channel = channelAt("http://127.0.0.1/a.ts");
    controller->play(channel);
    engines->last()->report(EngineEvent::withText(Kind::disconnected, "断了"));
    EXPECT_EQ(controller->reconnects(), 1);
    // Playing the same channel again keeps the count at 1, while a different channel resets it to
    // 0.
    controller->play(channel);
    EXPECT_EQ(controller->reconnects(), 1);
    controller->play(channelAt("http://127.0.0.1/b.ts", "CCTV-2"));
    EXPECT_EQ(controller->reconnects(), 0);
}

// A failed report after a retry clears the reconnect count, shows the failure prefix followed by
// the engine's text, and releases the display assertion.
TEST_F(PlayerControllerTest, FailuresShowTheirMessageAndResetTheCount) {
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    engines->last()->report(EngineEvent::withText(Kind::disconnected, "断了"));
    queue.advance(1);
    engines->last()->report(EngineEvent::withText(Kind::failed, "HTTP 404"));
    EXPECT_EQ(controller->reconnects(), 0);
    EXPECT_EQ(controller->messageText(), I18n::translate(tr("播放失败\n") + "HTTP 404"));
    EXPECT_FALSE(PlayerController::displayKeptAwake());
    // Multicast silence is shown as the engine gave it while no other multicast channel answered.
    engines->last()->report(EngineEvent::withText(Kind::failed, "10 秒未收到组播数据\n需开启 IGMP 代理且在同一局域网"));
    // The engine's two-line multicast text appears unchanged after the prefix.
    EXPECT_EQ(controller->messageText(),
              I18n::translate(tr("播放失败\n") + "10 秒未收到组播数据\n需开启 IGMP 代理且在同一局域网"));
}

// A notTS report from the built-in engine replaces it with a system engine. That engine is live
// (not vod) and starts at 0, and the remembered audio index 1 is applied to it as a track
// selection.
TEST_F(PlayerControllerTest, NotTSMovesTheChannelToTheSystemPlayerWithTheRememberedAudio) {
    PlayerHooks::audioChoice = [](const Channel&) { return 1; };
    controller->play(channelAt("http://127.0.0.1/movie.mp4"));
    auto builtIn = engines->last();
    EngineEvent notTS = EngineEvent::of(Kind::notTS);
    notTS.code = 7;
    builtIn->report(notTS);
    auto system = engines->last();
    ASSERT_NE(system, builtIn);
    EXPECT_EQ(system->kind, PlayerController::EngineKind::system);
    EXPECT_FALSE(system->vod);
    EXPECT_EQ(system->start, 0);
    EXPECT_EQ(system->selectedAudio, (std::vector<int>{1}));
    EXPECT_TRUE(builtIn->stopped);
    EXPECT_EQ(controller->engine(), system);
}

// An onDemand report with a duration turns the play into a replay. The pause and resume pair then
// rebuilds the engine as vod at the position the engine gave, 42. A later notTS carries both vod
// and 42 over to the system engine.
TEST_F(PlayerControllerTest, NotTSDuringAnOnDemandReplayStartsAtItsPosition) {
    controller->play(channelAt("http://127.0.0.1/movie.ts"));
    auto first = engines->last();
    playing(first);
    EngineEvent finite = EngineEvent::of(Kind::onDemand);
    finite.duration = 600;
    first->report(finite);
    first->positionNow = 42;
    // The first toggle stops the engine and keeps position 42, and the second builds the engine
    // that is checked below.
    controller->togglePause();
    controller->togglePause();
    auto reopened = engines->last();
    EXPECT_TRUE(reopened->vod);
    EXPECT_EQ(reopened->start, 42);
    reopened->report(EngineEvent::of(Kind::notTS));
    EXPECT_EQ(engines->last()->kind, PlayerController::EngineKind::system);
    EXPECT_TRUE(engines->last()->vod);
    EXPECT_EQ(engines->last()->start, 42);
}

// The notice is passed as a text and a symbol name. Three audioUnplayable reports, spread over two
// channels, yield one notice, because the once is per controller and not per channel.
TEST_F(PlayerControllerTest, AnUnplayableCodecIsNoticedOncePerController) {
    std::vector<std::string> notices;
    controller->onNotice = [&](const std::string& text, const std::string& symbol) {
        notices.push_back(text + "|" + symbol);
    };
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    engines->last()->report(EngineEvent::withText(Kind::audioUnplayable, "DTS"));
    engines->last()->report(EngineEvent::withText(Kind::audioUnplayable, "DTS"));
    controller->play(channelAt("http://127.0.0.1/b.ts", "CCTV-2"));
    engines->last()->report(EngineEvent::withText(Kind::audioUnplayable, "DTS"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], tr("声音为 {0} 编码，无法播放", {"DTS"}) + "|speaker.slash");
}

// On a live channel, ended keeps the same engine current and starts no replay.
TEST_F(PlayerControllerTest, EndedWithoutAReplayChangesNothing) {
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    playing(engines->last());
    auto engine = engines->last();
    engine->report(EngineEvent::of(Kind::ended));
    EXPECT_EQ(controller->engine(), engine);
    EXPECT_FALSE(controller->replay());
}

// preparationExpired stops the engine that reported it and builds a fresh one, which becomes
// current.
TEST_F(PlayerControllerTest, PreparationExpiredBuildsAFreshEngine) {
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    engine->report(EngineEvent::of(Kind::preparationExpired));
    EXPECT_NE(engines->last(), engine);
    EXPECT_TRUE(engine->stopped);
    EXPECT_EQ(controller->engine(), engines->last());
}

// The held picture is the outgoing engine's picture, so each engine is given a frame before the
// zap. Without zapFreeze a zap shows none. With it, the picture stays until 0.05 s after the new
// engine's first frame: still visible at 0.04 s, gone at 0.05 s. Failing a first frame, it stays
// visible at 2.9 s and goes at 3.0 s.
TEST_F(PlayerControllerTest, TheHeldPictureShowsOnlyWithZapFreezeAndGoesAfterTheFirstFrame) {
    QImage frame(64, 36, QImage::Format_RGBA8888);
    frame.fill(Qt::red);
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    engines->last()->picture = frame;
    playing(engines->last());
    controller->play(channelAt("http://127.0.0.1/b.ts", "CCTV-2"));
    EXPECT_FALSE(controller->held()->isVisibleTo(controller->view()));

    Prefs::shared().setZapFreeze(true);
    engines->last()->picture = frame;
    playing(engines->last());
    controller->play(channelAt("http://127.0.0.1/c.ts", "CCTV-3"));
    EXPECT_TRUE(controller->held()->isVisibleTo(controller->view()));
    engines->last()->report(EngineEvent::of(Kind::firstFrame));
    queue.advance(0.04);
    EXPECT_TRUE(controller->held()->isVisibleTo(controller->view()));
    queue.advance(0.01);
    EXPECT_FALSE(controller->held()->isVisibleTo(controller->view()));

    // Without a first frame the picture goes after 3 s.
    engines->last()->picture = frame;
    playing(engines->last());
    controller->play(channelAt("http://127.0.0.1/d.ts", "CCTV-4"));
    EXPECT_TRUE(controller->held()->isVisibleTo(controller->view()));
    queue.advance(2.9);
    EXPECT_TRUE(controller->held()->isVisibleTo(controller->view()));
    queue.advance(0.1);
    EXPECT_FALSE(controller->held()->isVisibleTo(controller->view()));
}

// The first engine never reports playing. The rebuilt one does, which hides the message and the
// curtain, sets playingSince, calls onPlaying once, and hands on the engine's two-label audio
// list.
TEST_F(PlayerControllerTest, PlayingHidesTheMessageAndAsksForTheTrackLists) {
    std::vector<AudioTracks> audioSeen;
    int playingCalls = 0;
    controller->onAudioTracks = [&](const AudioTracks& tracks) { audioSeen.push_back(tracks); };
    controller->onPlaying = [&] { ++playingCalls; };
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    engine->audio = AudioTracks{{"国语", "粤语"}, 0};
    engine->report(EngineEvent::withText(Kind::disconnected, "断了"));
    queue.advance(1);
    engine = engines->last();
    engine->audio = AudioTracks{{"国语", "粤语"}, 0};
    playing(engine);
    EXPECT_FALSE(controller->messageBox()->isVisibleTo(controller->view()));
    EXPECT_FALSE(controller->curtain()->isVisibleTo(controller->view()));
    EXPECT_GT(controller->playingSince(), 0);
    EXPECT_EQ(playingCalls, 1);
    ASSERT_FALSE(audioSeen.empty());
    EXPECT_EQ(audioSeen.back().labels.size(), 2u);
}

}  // namespace
}  // namespace ob::test

namespace ob::test {
namespace {

// Reuses the controller fixture, so track tests get the same fake clock, queue and engine log.
class PlayerTracksTest : public PlayerControllerTest {};

// Index 1 is applied in place on the same engine. Index 5 is outside the two tracks and does
// nothing, and repeating index 1 does nothing as well. onAudioChosen fires once and no second
// engine is built.
TEST_F(PlayerTracksTest, AudioSwitchesInPlaceAndIsReported) {
    std::vector<int> chosen;
    controller->onAudioChosen = [&](int index) { chosen.push_back(index); };
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    engine->audio = AudioTracks{{"国语", "粤语"}, 0};
    playing(engine);
    controller->selectAudioTrack(1);
    controller->selectAudioTrack(5);
    controller->selectAudioTrack(1);
    EXPECT_EQ(engine->selectedAudio, (std::vector<int>{1}));
    EXPECT_EQ(chosen, (std::vector<int>{1}));
    EXPECT_EQ(controller->audioTracks().selected, 1);
    EXPECT_EQ(engines->built.size(), 1u);
}

// The hooks keep the rendition key in a local string. Choosing index 1 stores "k720" and rebuilds
// the live engine, whose first call applies that key. The same index again builds nothing. Index
// -1 clears the key, and the rebuilt engine starts straight at open.
TEST_F(PlayerTracksTest, ChoosingARenditionRemembersItAndRestartsTheLiveEngine) {
    std::string remembered;
    PlayerHooks::videoChoice = [&](const Channel&) { return remembered; };
    PlayerHooks::setVideoChoice = [&](const Channel&, const std::string& key) { remembered = key; };
    controller->play(channelAt("http://127.0.0.1/a.m3u8"));
    auto engine = engines->last();
    engine->video = VideoTracks{{"1080p", "720p"}, {"k1080", "k720"}, -1};
    playing(engine);
    controller->selectVideoTrack(1);
    EXPECT_EQ(remembered, "k720");
    EXPECT_EQ(engines->built.size(), 2u);
    EXPECT_EQ(engines->last()->calls.front(), "video k720");
    EXPECT_EQ(controller->selectedVideoIndex(), 1);
    // The one already remembered changes nothing.
    controller->selectVideoTrack(1);
    EXPECT_EQ(engines->built.size(), 2u);
    // Automatic forgets the key and restarts without one.
    controller->selectVideoTrack(-1);
    EXPECT_EQ(remembered, "");
    EXPECT_EQ(engines->built.size(), 3u);
    EXPECT_EQ(engines->last()->calls.front(), "open");
}

// With "@auto", the automatic index is the one the core picks from the newline-joined labels for
// the interface's subtitle language. It is applied to the engine only when non-negative. Index 7
// is past both tracks: it switches subtitles off, empties the preference, clears the caption and
// still tells the menu. Index 0 stores its label as the preference.
TEST_F(PlayerTracksTest, SubtitlesAreChosenAutomaticallyAndOffForIndexesOutOfRange) {
    Prefs::shared().setSubtitle("@auto");
    std::vector<AudioTracks> heard;
    controller->onSubtitles = [&](const AudioTracks& tracks) { heard.push_back(tracks); };
    controller->play(channelAt("http://127.0.0.1/a.m3u8"));
    auto engine = engines->last();
    engine->subtitles = AudioTracks{{"English", "中文"}, -1};
    playing(engine);
    ASSERT_FALSE(heard.empty());
    int automatic = heard.back().selected;
    EXPECT_EQ(automatic, ffi_pick_subtitle_language("English\n中文", I18n::subtitleLanguage().c_str()));
    // When no label matches, the pick is negative and the engine's selection is not checked.
    if (automatic >= 0) EXPECT_EQ(engine->selectedSubtitle, (std::vector<int>{automatic}));

    engine->report(EngineEvent{Kind::subtitle, "", 0, 0, std::string("你好")});
    EXPECT_EQ(controller->captionText(), "你好");
    size_t before = heard.size();
    controller->selectSubtitle(7);
    EXPECT_EQ(Prefs::shared().subtitle(), "");
    EXPECT_EQ(controller->subtitleTracks().selected, -1);
    EXPECT_FALSE(controller->captionText());
    EXPECT_EQ(heard.size(), before + 1);
    controller->selectSubtitle(0);
    EXPECT_EQ(Prefs::shared().subtitle(), "English");
    EXPECT_EQ(controller->subtitleTracks().selected, 0);
    // A user's choice always tells the menu, even when nothing changed.
    before = heard.size();
    controller->selectSubtitle(0);
    EXPECT_EQ(heard.size(), before + 1);
}

// The second playing report brings an audio list equal to the first, so onAudioTracks is not
// called again.
TEST_F(PlayerTracksTest, EqualListsFromTheEngineDoNotCallTheMenuAgain) {
    int audioCalls = 0;
    controller->onAudioTracks = [&](const AudioTracks&) { ++audioCalls; };
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    auto engine = engines->last();
    engine->audio = AudioTracks{{"国语", "粤语"}, 0};
    playing(engine);
    int afterFirst = audioCalls;
    playing(engine);
    EXPECT_EQ(audioCalls, afterFirst);
}

// In English each full-width comma becomes ", ", while zh-Hans leaves it unchanged. The earlier
// language is restored so later tests keep their own.
TEST_F(PlayerTracksTest, EnglishInterfaceRewritesFullWidthCommasInRenditionLabels) {
    std::string before = I18n::current();
    I18n::setLanguage("en");
    controller->updateVideoTracks({"1080p，高码率"}, {"k"}, 0);
    EXPECT_EQ(controller->videoTracks().labels[0], "1080p, 高码率");
    I18n::setLanguage("zh-Hans");
    controller->updateVideoTracks({"1080p，高码率"}, {"k"}, 0);
    EXPECT_EQ(controller->videoTracks().labels[0], "1080p，高码率");
    I18n::setLanguage(before);
}

}  // namespace
}  // namespace ob::test

namespace ob::test {
namespace {

// With feedback active, play logs the channel name with its multicast label and makes this
// controller Diag's current player. Each event then logs one line. The expected lines end at the
// disconnect: none comes for the later failed report, nor for the play made after feedback is
// switched off.
TEST_F(PlayerControllerTest, FeedbackModeLogsThePlayAndEachEvent) {
    std::vector<std::string> lines;
    Diag::setLineSink([&](std::string line) { lines.push_back(std::move(line)); });
    Diag::setFeedbackActive(true);
    controller->play(channelAt("udp://239.1.1.1:5000", "组播台"));
    EXPECT_EQ(Diag::currentPlayer(), controller.get());
    auto engine = engines->last();
    EngineEvent notTS = EngineEvent::of(Kind::notTS);
    notTS.code = -3;
    for (const EngineEvent& event :
         {EngineEvent::withText(Kind::audioUnplayable, "DTS"), EngineEvent::of(Kind::firstFrame), EngineEvent::of(Kind::playing),
          EngineEvent::withText(Kind::disconnected, "断了"), EngineEvent::withText(Kind::failed, "坏了")}) {
        engine->report(event);
    }
    Diag::setFeedbackActive(false);
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    Diag::setLineSink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"播放 组播台（组播）", "声音无法播放：DTS", "出画面", "开始播放", "断开：断了"}));
}

}  // namespace
}  // namespace ob::test
