// PlayerController: engine choice, start, attach and stop, the display-sleep assertion and the
// held last picture.
#include "player/PlayerController.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

#include <algorithm>
#include <cctype>

#include "bridge/I18n.h"
#include "bridge/Observation.h"
#include "bridge/Prefs.h"
#include "player/PlayerDiag.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "platform/exec/MainQueue.h"
#include "platform/media/SystemPlayer.h"
#include "platform/net/UrlPolicy.h"
#include "platform/text/UrlSyntax.h"
#include "platform/ui/PipController.h"
#include "platform/ui/DisplaySleep.h"
#include "player/AVPlayerEngine.h"
#include "player/PlayerFormat.h"
#include "player/PlayerHooks.h"
#include "player/PlayerView.h"
#include "player/Prewarm.h"

namespace ob {

// The controller's mute flag is a reference to the built-in engine's own atomic, so setting it
// here is the same store the engines read; there is no second copy to keep in step.
std::atomic<bool>& PlayerController::muted = TSEngine::playerMuted;

namespace {

// Matching is exact string equality against these eight schemes. Both play() and makeEngine() use
// this test, so an address with any other scheme gets a message or a null engine.
bool supportedScheme(const std::string& scheme) {
    static const std::vector<std::string> schemes = {"http", "https", "rtmp", "rtmps", "rtsp", "rtsps", "udp", "rtp"};
    return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

// The lowercased scheme of an address that parses as a URL, or nothing.
std::optional<std::string> schemeOf(const std::string& address) {
    if (!plat::parsesAsUrl(address)) return std::nullopt;
    return plat::urlScheme(address);
}

// A function-local static holding the process's one display-sleep assertion; an empty optional
// means none is held, and resetting it releases the assertion.
std::optional<plat::DisplaySleep>& displaySleep() {
    static std::optional<plat::DisplaySleep> held;
    return held;
}

}  // namespace

// watchAspect is armed once here and re-arms itself after every change.
PlayerController::PlayerController(const plat::Clock& clock)
    : clock_(clock), view_(std::make_unique<PlayerView>(*this)) {
    watchAspect();
}

// The picture follows the aspect setting as soon as it changes. The change is heard before the
// new value is stored, so the layout runs from the main queue, which then watches again.
void PlayerController::watchAspect() {
    // The posted block holds the controller through a QPointer, so a change heard after
    // destruction lays nothing out.
    QPointer<PlayerController> weak(this);
    withObservationTracking([] { (void)Prefs::shared().aspect(); },
                            [weak] {
                                // Observation tracking fires once per registration. Without the
                                // call to watchAspect inside this block, only the first aspect
                                // change would be followed.
                                plat::MainQueue::post([weak] {
                                    if (!weak) return;
                                    weak->layoutVideo();
                                    weak->watchAspect();
                                });
                            });
}

// Pending reconnect, end-check and held-picture work is cancelled before the engine stops, so none
// of it runs against a controller being torn down.
PlayerController::~PlayerController() {
    reconnectWork_.cancel();
    endWork_.cancel();
    heldWork_.cancel();
    stopEngine();
    pip_.reset();
}

QWidget* PlayerController::view() const { return view_.get(); }
QWidget* PlayerController::curtain() const { return view_->curtain; }
QWidget* PlayerController::still() const { return view_->still; }
QWidget* PlayerController::held() const { return view_->held; }
QWidget* PlayerController::shade() const { return view_->shade; }
QWidget* PlayerController::messageBox() const { return view_->messageBox; }
std::string PlayerController::messageText() const { return view_->messageBox->text(); }
QWidget* PlayerController::captionBox() const { return view_->captionBox; }
QWidget* PlayerController::captionImage() const { return view_->captionImage; }

bool PlayerController::inWindow() const { return view_->isVisible(); }

void PlayerController::play(const Channel& channel) {
    reconnectWork_.cancel();
    profileID_ = PlayerHooks::sourceID(channel);
    // The old engine's snapshot must be taken here, before attach stops it. It is taken only when
    // something has played (playingSince_ > 0), and a null image shows nothing.
    if (Prefs::shared().zapFreeze() && playingSince_ > 0 && engine_) {
        QImage last = engine_->snapshot();
        if (!last.isNull()) showHeld(last);
    }
    // The reconnect count restarts only for a different channel; playing the same channel again
    // keeps counting.
    if (!channel_ || !(*channel_ == channel)) reconnects_ = 0;
    // Called while channel_ still names the old channel, so the position is saved for what was
    // playing.
    saveReplayPosition();
    playingSince_ = 0;
    channel_ = channel;
    Diag::setCurrentPlayer(this);
    Diag::logPlay(channel.name, addressKindLabel(channel.url).value_or(""));
    source_ = channel;
    updateAudioTracks({}, 0);
    updateVideoTracks({}, {}, -1);
    updateSubtitles({}, -1, std::nullopt, false);
    clearCaptions();
    view_->messageBox->hide();
    if (replay_) clearReplay();
    timelineChanged();

    // A prewarmed engine's buffered events are replayed in order. The loop stops once handling an
    // event has made another engine current, so later events never reach the wrong engine.
    if (auto taken = Prewarm::shared().take(channel)) {
        auto engine = taken->engine;
        attach(engine, std::nullopt);
        for (const EngineEvent& event : taken->events) {
            if (engine_ != engine) break;
            handle(event);
        }
        return;
    }
    auto scheme = schemeOf(channel.url);
    if (!scheme) {
        attach(nullptr, ob::tr("地址无效"));
    } else if (supportedScheme(*scheme)) {
        attach(makeEngine(channel, false, 0), std::nullopt);
    } else {
        attach(nullptr, ob::tr("不支持 {0} 地址", {*scheme}));
    }
}

std::shared_ptr<PlayerEngine> PlayerController::makeEngine(const Channel& channel, bool vod, double start) {
    auto scheme = schemeOf(channel.url);
    if (!scheme || !supportedScheme(*scheme)) return nullptr;
    // The prefix test admits both http and https. An rtsp channel therefore always gets the
    // built-in engine, even when the hook chooses "system".
    bool system = scheme->rfind("http", 0) == 0 && PlayerHooks::engineChoice(channel) == "system";
    auto engine = engineBuilder(system ? EngineKind::system : EngineKind::builtIn, channel, vod, start);
    if (!engine) return nullptr;
    // A negative audio choice and an empty video key both mean "no preference". The choices are
    // set before prepare().
    int audio = PlayerHooks::audioChoice(channel);
    if (audio >= 0) engine->selectAudioTrack(audio);
    std::string key = PlayerHooks::videoChoice(channel);
    if (!key.empty()) engine->selectVideoTrack(key);
    return engine;
}

// Static, so a builder installed by a test applies to every controller.
PlayerController::EngineBuilder PlayerController::engineBuilder = &PlayerController::buildRealEngine;

std::shared_ptr<PlayerEngine> PlayerController::buildRealEngine(EngineKind kind, const Channel& channel, bool vod,
                                                                double start) {
    if (kind == EngineKind::system) return AVPlayerEngine::make(channel, vod, start);
    return TSEngine::make(channel, vod, start);
}

void PlayerController::attach(std::shared_ptr<PlayerEngine> engine, std::optional<std::string> message) {
    // The new engine is prepared before the old one stops. fresh records whether no engine was
    // current, for the picture-in-picture setup.
    if (engine) engine->prepare();
    bool fresh = engine_ == nullptr;
    stopEngine();
    engine_ = engine;
    clearCaptions();
    // The shared TSOutput is thrown away and replaced only when the new engine is not a TSEngine.
    if (engine && !dynamic_cast<TSEngine*>(engine.get())) replaceSharedOutput();
    view_->curtain->show();
    if (message) showMessage(*message, false);
    // With no engine the display may sleep again, and the curtain stays up behind the message.
    if (!engine) {
        keepDisplayAwake(false);
        return;
    }
    keepDisplayAwake(true);
    PlayerHooks::playbackStarted();
    QPointer<PlayerController> weak(this);
    std::weak_ptr<PlayerEngine> weakEngine = engine;
    // The handler acts only while the controller is alive and the reporting engine is still
    // current. Holding the engine weakly keeps the handler from keeping its own engine alive.
    engine->setOnEvent([weak, weakEngine](const EngineEvent& event) {
        auto reporting = weakEngine.lock();
        if (!weak || !reporting || weak->engine_ != reporting) return;
        weak->handle(event);
    });
    engine->attach(view_.get());
    view_->restack();
    layoutVideo();
    engine->play();
    setUpPictureInPicture(engine, fresh);
}

void PlayerController::stop() {
    keepDisplayAwake(false);
    saveReplayPosition();
    reconnectWork_.cancel();
    endWork_.cancel();
    hideHeld();
    stopEngine();
    engine_.reset();
    playingSince_ = 0;
    replaceSharedOutput();
}

void PlayerController::stopEngine() {
    if (!engine_) return;
    // The handler is cleared first, so events raised while the engine stops are not handled.
    engine_->setOnEvent(nullptr);
    engine_->stop();
}

void PlayerController::replaceSharedOutput() {
    // An output whose view was never asked for (nothing played in it) has none to take out.
    if (QWidget* shared = TSOutput::shared()->madeView()) {
        // The view is hidden and unparented at once, but it is deleted later from the event loop.
        if (shared->parentWidget()) {
            shared->hide();
            shared->setParent(nullptr);
        }
        shared->deleteLater();
    }
    TSOutput::replaceShared();
}

// Idempotent: an assertion is acquired only when none is held and released only when one is. A
// failed acquire leaves none, so the next call with awake set tries again.
void PlayerController::keepDisplayAwake(bool awake) {
    auto& held = displaySleep();
    if (awake && !held) {
        auto acquired = plat::DisplaySleep::acquire("Orbeline playback");
        if (acquired) held.emplace(std::move(acquired.value()));
    } else if (!awake && held) {
        held.reset();
    }
}

bool PlayerController::displayKeptAwake() { return displaySleep().has_value(); }

// The held picture covers the whole view with the overlays raised above it. The shade fades from 0
// to 0.5 over 200 ms, and the picture hides itself after 3 seconds.
void PlayerController::showHeld(const QImage& image) {
    view_->held->setImage(image);
    view_->held->setGeometry(view_->rect());
    view_->shade->setGeometry(view_->held->rect());
    view_->held->show();
    view_->held->raise();
    view_->messageBox->raise();
    view_->captionImage->raise();
    view_->captionBox->raise();
    if (view_->shadeFade) view_->shadeFade->stop();
    view_->shadeOpacity->setOpacity(0);
    auto* fade = new QPropertyAnimation(view_->shadeOpacity, "opacity", view_->shadeOpacity);
    fade->setDuration(200);
    fade->setStartValue(0.0);
    fade->setEndValue(0.5);
    view_->shadeFade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    hideHeld(3);
}

void PlayerController::hideHeld(double after) {
    // Cancelling first means only the latest timer can hide the picture.
    heldWork_.cancel();
    QPointer<PlayerController> weak(this);
    heldWork_ = plat::MainQueue::after(after, [weak] {
        if (weak) weak->hideHeld();
    });
}

void PlayerController::hideHeld() {
    heldWork_.cancel();
    heldWork_ = plat::WorkItem();
    // If the picture is already hidden, this does nothing. Otherwise the shade is left at 0.5, and
    // the image is cleared so the last frame is not kept.
    if (!view_->held->isVisibleTo(view_.get())) return;
    if (view_->shadeFade) view_->shadeFade->stop();
    view_->shadeOpacity->setOpacity(0.5);
    view_->held->hide();
    view_->held->setImage(QImage());
}

}  // namespace ob
