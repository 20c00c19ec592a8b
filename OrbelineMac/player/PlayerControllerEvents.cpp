// PlayerController: engine events, messages, reconnects and the move to the system player.
#include "player/PlayerController.h"

#include <cmath>

#include "bridge/I18n.h"
#include "player/PlayerDiag.h"
#include "diag/Promo.h"
#include "library/History.h"
#include "platform/exec/MainQueue.h"
#include "player/PlayerHooks.h"
#include "player/PlayerView.h"
#include "network/LatencyStore.h"

namespace ob {

namespace {

const char* const multicastSilence = "10 秒未收到组播数据\n需开启 IGMP 代理且在同一局域网";
const char* const multicastSilenceHere = "10 秒未收到这个频道的组播数据\n其他频道正常，可能是源暂时中断";

}  // namespace

// Events are dropped when no channel is set. This keeps a late engine event from acting on a
// controller that has nothing to play.
void PlayerController::handle(const EngineEvent& event) {
    if (!channel_) return;
    Diag::logPlayerEvent(event);
    using Kind = EngineEvent::Kind;
    switch (event.kind) {
        case Kind::failed: {
            // A hard failure ends any backoff in progress, so the next disconnect starts again at
            // a one-second delay.
            reconnects_ = 0;
            std::string message = event.text;
            // The engine's general multicast-silence text is compared exactly. When other
            // multicast channels answered recently, it is replaced with the hint that only this
            // channel's source is silent.
            if (message == multicastSilence && LatencyStore::shared().multicastRecentlyReachable()) {
                message = multicastSilenceHere;
                Diag::logMulticastHint();
            }
            // A failed attempt to resume an on-demand item at its remembered position forgets that
            // position and reopens from the programme start. resumeTry_ is cleared first, so a
            // second failure falls through to the normal message.
            if (resumeTry_ && replay_ && replay_->ondemand) {
                resumeTry_ = false;
                vodResume().remove(channel_->url);
                replay_->from = replay_->programme.start;
                openReplay();
                return;
            }
            // A catch-up of a programme still airing gets one retry with its end cut to now before
            // any message is shown.
            if (retryAiringReplay(message)) return;
            bool catchup = replay_ && !replay_->ondemand;
            showMessage(ob::tr(catchup ? "回看失败\n" : "播放失败\n") + message, false);
            return;
        }
        case Kind::notTS:
            moveToSystemPlayer();
            return;
        case Kind::disconnected:
            // Replays go through replayDisconnected, which tracks the replay position. Live
            // playback reconnects with no retry callback, so reconnect rebuilds the engine from
            // the channel itself.
            if (replay_) {
                replayDisconnected(event.text);
            } else {
                reconnect(channel_, event.text, nullptr);
            }
            return;
        case Kind::onDemand:
            beginOnDemand(*channel_, event.duration);
            return;
        case Kind::subtitle:
            showCaption(event.caption);
            return;
        case Kind::subtitleImage:
            handleCaptionImage(event);
            return;
        case Kind::audioUnplayable:
            // The notice appears once for each codec text in a row. A repeat of the same codec
            // stays silent until a different one is reported.
            if (audioNoticed_ == event.text) return;
            audioNoticed_ = event.text;
            if (onNotice) onNotice(ob::tr("声音为 {0} 编码，无法播放", {event.text}), "speaker.slash");
            return;
        case Kind::firstFrame:
            view_->curtain->hide();
            if (view_->held->isVisibleTo(view_.get())) hideHeld(0.05);
            return;
        case Kind::playing: {
            view_->curtain->hide();
            if (view_->held->isVisibleTo(view_.get())) hideHeld(0.05);
            view_->messageBox->hide();
            // reconnect reads this timestamp. Playback lasting over 10 seconds resets the backoff
            // counter.
            playingSince_ = uptime();
            resumeTry_ = false;
            if (onPromo && Promo::shared().armed) {
                // Disarming before posting makes the promo run only once. The weak pointer and the
                // channel and callback checks drop the result if the controller is gone or has
                // stopped playing by then.
                Promo::shared().armed = false;
                QPointer<PlayerController> weak(this);
                plat::MainQueue::post([weak] {
                    Promo::shared().run([weak](const std::string& text) {
                        if (!weak || !weak->channel_ || !weak->onPromo) return false;
                        return weak->onPromo(text);
                    });
                });
            }
            if (replay_) {
                replay_->played = true;
                // Every start or restart of replay playback re-arms the end watch from the current
                // position.
                scheduleEndCheck();
            }
            if (engine_) applyTrackLists(engine_);
            if (onPlaying) onPlaying();
            return;
        }
        case Kind::preparationExpired:
            if (replay_) {
                openReplay();
            } else {
                // An expired live preparation is replaced by a fresh live engine on the same
                // channel.
                attach(makeEngine(*channel_, false, 0), std::nullopt);
            }
            return;
        case Kind::ended:
            if (replay_) replayEnded();
            return;
    }
}

void PlayerController::moveToSystemPlayer() {
    // source_ holds the resolved replay or on-demand address when one was opened, so the system
    // player gets that rather than the channel's own address.
    Channel handed = source_ ? *source_ : *channel_;
    bool vod = replay_.has_value();
    double start = 0;
    // Only on-demand and time-shift replays pass a start offset. For on-demand, the programme
    // begins at time zero, so from's seconds since the epoch are the position in the item.
    if (replay_ && (replay_->ondemand || replay_->dash)) {
        start = std::chrono::duration<double>(replay_->from.time_since_epoch()).count();
    }
    auto engine = engineBuilder(EngineKind::system, handed, vod, start);
    // If the system player cannot be built, the current engine stays attached.
    if (!engine) return;
    // The remembered audio track: the system player applies it to its item when it has one.
    int audio = PlayerHooks::audioChoice(*channel_);
    if (audio >= 0) engine->selectAudioTrack(audio);
    attach(engine, std::nullopt);
}

void PlayerController::reconnect(std::optional<Channel> channel, const std::string& reason,
                                 std::function<void()> retry) {
    // Example: a stream that played 15 s before dropping starts over at attempt 0.
    if (playingSince_ > 0 && uptime() - playingSince_ > 10) reconnects_ = 0;
    playingSince_ = 0;
    int attempt = reconnects_;
    // Attempts 0, 1 and 2 wait 1, 2 and 4 seconds. A fourth disconnect in a row gives up with the
    // failure message and resets the counter.
    if (attempt > 2) {
        reconnects_ = 0;
        showMessage(ob::tr("播放失败\n{0}", {reason}), false);
        return;
    }
    double delay = std::pow(2.0, attempt);
    reconnects_ = attempt + 1;
    stopEngine();
    engine_.reset();
    showMessage(ob::tr("连接断开，重连中…"), true);
    // Only one reconnect can be pending. A new disconnect replaces the earlier timer.
    reconnectWork_.cancel();
    QPointer<PlayerController> weak(this);
    reconnectWork_ = plat::MainQueue::after(delay, [weak, channel = std::move(channel), retry = std::move(retry)] {
        if (!weak) return;
        // The retry only runs if the controller still shows the same channel and is in a window.
        // Switching channels or leaving during the delay cancels it in effect.
        bool same = weak->channel_.has_value() == channel.has_value() && (!channel || *weak->channel_ == *channel);
        if (!same || !weak->inWindow()) return;
        if (retry) {
            retry();
        } else if (channel) {
            weak->attach(makeEngine(*channel, false, 0), std::nullopt);
        }
    });
}

void PlayerController::showMessage(const std::string& text, bool keepAwake) {
    // Failure messages let the display sleep. The reconnecting message passes true so the screen
    // stays on while it waits.
    if (!keepAwake) keepDisplayAwake(false);
    view_->curtain->show();
    hideHeld();
    clearCaptions();
    view_->messageBox->setText(I18n::translate(text));
    view_->messageBox->show();
    view_->messageBox->raise();
}

}  // namespace ob
