// PlayerController: catch-up and on-demand playback, with seek, pause, end watch, continuation
// and the remembered positions.
#include "player/PlayerController.h"

#include <algorithm>
#include <cmath>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "player/PlayerDiag.h"
#include "library/History.h"
#include "platform/exec/MainQueue.h"
#include "platform/store/Defaults.h"
#include "player/PlayerHooks.h"
#include "player/PlayerView.h"

namespace ob {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

// Replay times are plain seconds since the epoch. For on-demand items they double as seconds into
// the item.
double secondsSince1970(TimePoint at) { return duration<double>(at.time_since_epoch()).count(); }

TimePoint dateOf(double seconds) {
    return TimePoint(duration_cast<TimePoint::duration>(duration<double>(seconds)));
}

TimePoint later(TimePoint at, double seconds) {
    return at + duration_cast<TimePoint::duration>(duration<double>(seconds));
}

}  // namespace

// A single shared instance backed by the standard defaults store, created on first use.
History& PlayerController::history() {
    static History instance(plat::Defaults::standard());
    return instance;
}

VodResume& PlayerController::vodResume() {
    static VodResume instance(plat::Defaults::standard());
    return instance;
}

// The current position is the replay start plus the engine's elapsed seconds, capped at the
// programme end. Example: from 20:10:00 plus 95 s gives 20:11:35. While paused, from already holds
// the frozen position.
std::optional<TimePoint> PlayerController::replayTime() const {
    if (!replay_) return std::nullopt;
    if (replayPaused_) return replay_->from;
    double played = 0;
    if (engine_) played = engine_->position().value_or(0);
    return std::min(later(replay_->from, played), replay_->programme.stop);
}

void PlayerController::startReplay(const Programme& programme, const Channel& channel, std::optional<TimePoint> at) {
    // The outgoing replay's position is stored before replay_ is replaced.
    saveReplayPosition();
    reconnectWork_.cancel();
    // Backoff only starts over when the channel changes. Moving between programmes of the same
    // channel keeps the count.
    if (!channel_ || !(*channel_ == channel)) reconnects_ = 0;
    channel_ = channel;
    // A requested time before the programme start is raised to the start. A missing time means the
    // start.
    TimePoint from = std::max(at.value_or(programme.start), programme.start);
    replay_ = Replay{programme, from, false, false, uptime(), false, false, std::nullopt};
    replayPaused_ = false;
    openReplay();
}

void PlayerController::beginOnDemand(const Channel& channel, double duration) {
    if (replay_) return;
    Programme programme;
    programme.start = dateOf(0);
    // On-demand items span from time zero to the duration in whole seconds, at least 1. Example:
    // 3600.7 s gives a stop of 3600 s.
    programme.stop = dateOf(std::max(std::floor(duration), 1.0));
    programme.title = channel.name;
    replay_ = Replay{programme, programme.start, false, true, uptime(), false, false, std::nullopt};
    replayPaused_ = false;
    auto position = vodResume().position(channel.url, duration);
    // With no remembered position, the engine that reported on-demand keeps playing from where it
    // is. Only the end watch is armed, and only if playback already started.
    if (!position) {
        if (playingSince_ > 0) scheduleEndCheck();
        stateChanged();
        if (onReplayChange) onReplayChange();
        return;
    }
    replay_->from = dateOf(*position);
    // Marks the open as a resume attempt, so a failure in handle() restarts from the beginning
    // instead.
    resumeTry_ = true;
    if (onNotice) onNotice(ob::tr("从 {0} 续播", {formatDuration(*position)}), "clock.arrow.circlepath");
    openReplay();
}

void PlayerController::openReplay() {
    if (!channel_ || !replay_) return;
    // Each open cancels the previous engine's end and reconnect timers and resets the stall
    // baseline, so they cannot fire against the new engine.
    endWork_.cancel();
    lastEndCheck_.reset();
    reconnectWork_.cancel();
    playingSince_ = 0;
    view_->messageBox->hide();
    view_->still->hide();
    timelineChanged();
    if (replay_->ondemand) {
        source_ = channel_;
        auto engine = makeEngine(*channel_, true, secondsSince1970(replay_->from));
        if (engine) {
            attach(engine, std::nullopt);
        } else {
            attach(nullptr, ob::tr("播放失败\n地址无效"));
        }
        stateChanged();
    } else {
        // An already cut catch-up has its cut end moved forward to now, never past the programme
        // end, so a reopen covers what has aired since.
        if (replay_->cutEnd) replay_->cutEnd = std::min(replay_->programme.stop, now());
        TimePoint end = replay_->cutEnd.value_or(replay_->programme.stop);
        auto answer = Core::catchup(*channel_, replay_->from, end);
        if (!answer) {
            attach(nullptr, ob::tr("无法回看\n{0}", {localizedDescription(answer.failure())}));
        } else {
            const CatchupSource& found = answer.value();
            replay_->inferred = found.inferred;
            // A positive start offset from the catch-up source marks a time-shift stream.
            // moveToSystemPlayer and retryAiringReplay branch on this flag.
            replay_->dash = found.startMs > 0;
            source_ = found.channel;
            if (found.startMs < 1) {
                auto engine = makeEngine(found.channel, true, 0);
                if (engine) {
                    attach(engine, std::nullopt);
                } else {
                    attach(nullptr, ob::tr("回看失败\n不支持此回看地址"));
                }
            } else {
                // The time-shift start only the built-in engine can use; no engine choice here.
                auto engine = engineBuilder(EngineKind::builtIn, found.channel, true,
                                            static_cast<double>(found.startMs) / 1000);
                if (engine) {
                    int audio = PlayerHooks::audioChoice(*channel_);
                    if (audio >= 0) engine->selectAudioTrack(audio);
                }
                attach(engine, std::nullopt);
            }
        }
        stateChanged();
    }
    if (onReplayChange) onReplayChange();
}

void PlayerController::seekReplay(TimePoint to) {
    if (!replay_) return;
    // Seeks stop 5 s before the programme end and 10 s behind now, and never go earlier than the
    // start. Example: programme 20:00–21:00 at 20:30 now gives a limit of 20:29:50. If that limit
    // falls before the start, the start wins.
    TimePoint latest = std::min(later(replay_->programme.stop, -5), later(now(), -10));
    TimePoint target = std::max(std::min(to, latest), replay_->programme.start);
    replay_->from = target;
    replayPaused_ = false;
    reconnects_ = 0;
    openReplay();
}

void PlayerController::togglePause() {
    if (!replay_) return;
    if (replayPaused_) {
        replayPaused_ = false;
        // Resuming an on-demand item paused within its last second starts it over from the
        // beginning.
        if (replay_->ondemand && replay_->from > later(replay_->programme.stop, -1))
            replay_->from = replay_->programme.start;
        openReplay();
        return;
    }
    // The live position is frozen into from before the engine is stopped, because replayTime reads
    // the engine.
    replay_->from = replayTime().value_or(replay_->from);
    replayPaused_ = true;
    keepDisplayAwake(false);
    // The last frame is shown as a still while paused. A null snapshot leaves the still hidden.
    QImage frozen = engine_ ? engine_->snapshot() : QImage();
    view_->still->setImage(frozen);
    view_->still->setVisible(!frozen.isNull());
    endWork_.cancel();
    reconnectWork_.cancel();
    stopEngine();
    engine_.reset();
    playingSince_ = 0;
    replaceSharedOutput();
    stateChanged();
    if (onReplayChange) onReplayChange();
}

void PlayerController::scheduleEndCheck() {
    endWork_.cancel();
    if (!replay_ || replayPaused_) return;
    auto at = replayTime();
    if (!at) return;
    // Remaining time is measured to the cut end if set, else the programme stop.
    double remaining = duration<double>(replay_->cutEnd.value_or(replay_->programme.stop) - *at).count();
    // Playback counts as stalled when the position moved less than half a second since the
    // previous check.
    bool stalled = lastEndCheck_ && duration<double>(*at - *lastEndCheck_).count() < 0.5;
    lastEndCheck_ = *at;
    // The replay ends near its end, or when stalled with under 30 s left. Otherwise the check
    // reruns after the remaining time, at least 1 s. Example: 120 s left means another check in
    // 120 s.
    if (remaining <= 0.5 || (stalled && remaining < 30)) {
        replayEnded();
        return;
    }
    QPointer<PlayerController> weak(this);
    endWork_ = plat::MainQueue::after(std::max(remaining, 1.0), [weak] {
        if (weak) weak->scheduleEndCheck();
    });
}

void PlayerController::replayEnded() {
    if (!channel_ || !replay_) return;
    if (replay_->ondemand) {
        // On-demand playback is paused at its end rather than advanced. Setting from to the stop
        // lets the next play start over through togglePause.
        if (!replayPaused_) togglePause();
        replay_->from = replay_->programme.stop;
        stateChanged();
        if (onReplayChange) onReplayChange();
        return;
    }
    if (replay_->cutEnd && *replay_->cutEnd < replay_->programme.stop) {
        // A catch-up whose cut end is under 10 s old has caught up with the live broadcast, so
        // live playback takes over. Otherwise it continues from the cut end, and openReplay
        // extends the cut to now.
        if (duration<double>(now() - *replay_->cutEnd).count() < 10) {
            play(*channel_);
        } else {
            replay_->from = *replay_->cutEnd;
            openReplay();
        }
        return;
    }
    // A finished programme moves on to whichever programme starts at its stop time, or to live if
    // none is known.
    if (auto next = Core::programme(*channel_, replay_->programme.stop)) {
        startReplay(*next, *channel_, std::nullopt);
    } else {
        play(*channel_);
    }
}

bool PlayerController::retryAiringReplay(const std::string& message) {
    // Only a catch-up that has not played, is not time-shifted or on-demand, and has no cut yet
    // qualifies. Each replay gets at most one such retry.
    if (!replay_ || replay_->ondemand || replay_->dash || replay_->played || replay_->cutEnd) return false;
    // The programme must still be airing.
    if (!(replay_->programme.stop > now())) return false;
    Diag::logReplayEndClamped(channel_ ? channel_->name : std::string(), message);
    replay_->cutEnd = now();
    reconnects_ = 0;
    openReplay();
    return true;
}

void PlayerController::replayDisconnected(const std::string& message) {
    if (retryAiringReplay(message)) return;
    if (!channel_ || !replay_) return;
    TimePoint at = replayTime().value_or(replay_->from);
    TimePoint end = replay_->cutEnd.value_or(replay_->programme.stop);
    // A drop within the last 30 s counts as the end of the replay rather than a reconnect.
    if (duration<double>(end - at).count() < 30) {
        replayEnded();
        return;
    }
    // The reconnect reopens the replay at the position reached, not at the original start.
    replay_->from = at;
    QPointer<PlayerController> weak(this);
    reconnect(channel_, message, [weak] {
        if (weak) weak->openReplay();
    });
}

void PlayerController::saveReplayPosition() {
    if (!replay_ || !channel_) return;
    auto at = replayTime();
    if (!at) return;
    // Replays opened under 10 s ago are only saved when an entry for them already exists, so brief
    // sampling leaves no trace. A pending resume attempt never overwrites the stored position.
    bool brief = uptime() - replay_->opened < 10;
    if (replay_->ondemand) {
        if (resumeTry_) return;
        if (brief && !vodResume().contains(channel_->url)) return;
        vodResume().store(channel_->url, secondsSince1970(*at), secondsSince1970(replay_->programme.stop));
        return;
    }
    if (brief && !history().contains(*channel_, secondsSince1970(replay_->programme.start))) return;
    history().record(*channel_, replay_->programme, secondsSince1970(*at), profileID_);
}

void PlayerController::clearReplay() {
    replay_.reset();
    replayPaused_ = false;
    resumeTry_ = false;
    endWork_.cancel();
    view_->still->hide();
    // The still's image is released as well as hidden.
    view_->still->setImage(QImage());
    stateChanged();
    if (onReplayChange) onReplayChange();
}

}  // namespace ob
