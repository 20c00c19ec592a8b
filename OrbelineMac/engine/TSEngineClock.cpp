// TSEngine's clock policy: the preparation gate, the clock step, timeline restarts, read
// throttling of the HTTP input and the splice of on-demand timestamps.
#include <cstdlib>

#include "engine/TSEngine.h"
#include "platform/exec/Clock.h"

namespace ob {

namespace {
double uptime() { return plat::systemClock().uptime(); }
// Bytes of prepared samples that may be held before play is called.
constexpr int64_t kPreparationBudget = 2097152;
using State = TSClockPolicy::State;
}  // namespace

// The clock runs in the units of the timestamps; queuedAheadMs divides by 90 to get milliseconds.
int64_t TSEngine::clockTime() const { return out_->synchronizer->time(); }

// Before the end is sent, pictures held for reordering may still be missing. The end is therefore
// capped at the last dts plus the minimum reorder when that is earlier. Example: dts 9000, reorder
// 3000 and pts 15000 give a base of 12000; adding a frame duration of 3000 gives 15000.
int64_t TSEngine::videoEnd() const {
    // Once the decoder was told no more input comes, the pictures it held for reordering come
    // out too: the video ends with the last picture.
    if (endSent_) return lastVideoPts_ + frameDuration_;
    const int64_t base = lastVideoDts_ >= 0 && minReorder_ >= 0 && lastVideoDts_ + minReorder_ < lastVideoPts_
                             ? lastVideoDts_ + minReorder_
                             : lastVideoPts_;
    return base + frameDuration_;
}

int64_t TSEngine::queueEnd() const { return hasVideo_ && !audioOnly_ ? videoEnd() : lastAudioPts_; }

// Input counts as complete only when the stream has drained or ended, nothing is parked or queued
// to drain, no audio switch is running, and the session has reported that it ended.
bool TSEngine::inputComplete() const {
    return (draining_ || answerEnded_) && parked_.empty() && !drainQueued_ && !audioSwitching_ && !fetchesPending_;
}

// Until output is allowed, or while the clock is still behind the anchor, the playhead stays at
// the anchor.
int64_t TSEngine::playhead() const {
    const int64_t now = clockTime();
    return outputAllowed_ && now > anchor_ ? now : anchor_;
}

int64_t TSEngine::queuedAheadMs() const {
    const int64_t end = queueEnd();
    if (end < 0 || anchor_ < 0) return 0;
    // Example: an end of 270000 and a playhead of 180000 give 90000 / 90 = 1000 ms. A queue that
    // ends behind the playhead counts as 0.
    return std::max<int64_t>(end - playhead(), 0) / 90;
}

int64_t TSEngine::playableEnd() const {
    return ob::playableEnd(queueEnd(), lastAudioPts_, hasVideo_ && !audioOnly_ && !audioUnsupported_);
}

int64_t TSEngine::playableAheadMs() const { return ob::playableAheadMs(playableEnd(), playhead(), anchor_); }

// More data is wanted while less than 180000 (2 s) of playable media lies ahead. It is always
// wanted before an end or an anchor exists, and never while playback is interrupted.
bool TSEngine::wantsData() const {
    if (clockPolicy_.state == State::interrupted) return false;
    const int64_t end = playableEnd();
    if (end >= 0 && anchor_ >= 0) return end - playhead() < 180000;
    return true;
}

void TSEngine::handOff(Prepared prepared) {
    if (outputAllowed_) {
        enqueue(prepared);
        return;
    }
    // Example: 2,000,000 bytes held plus 200,000 new exceed 2,097,152, so preparation expires and
    // every input is stopped, unless play has already been called.
    if (preparedBytes_ + prepared.bytes > kPreparationBudget && !playCalled_) {
        preparationExpired_ = true;
        preparedSamples_.clear();
        preparedBytes_ = 0;
        networkTask_.cancel();
        closeConnection();
        stopUDP();
        watchdog_.cancel();
        if (hls_ || mode_ == Mode::dash) {
            stopAdaptive();
            invalidateNet();
        }
        return;
    }
    preparedBytes_ += prepared.bytes;
    preparedSamples_.push_back(std::move(prepared));
}

void TSEngine::startClock(int64_t at, double rate) {
    out_->synchronizer->setRate(rate, at);
    if (deinterlacer_) deinterlacer_->kick();
    if (!cues_.empty() || shownCue_) updateCues(at, false);
    mark(&Timeline::startRequested, uptime());
    if (rate == 1.0) mark(&Timeline::stable, uptime());
    post(EngineEvent::of(EngineEvent::Kind::playing));
}

void TSEngine::stepClock() {
    if (disposed_) return;
    int64_t end = queueEnd();
    const int64_t now = clockTime();
    // Once nothing more comes, no sound is left to wait for: the pictures play out past its end.
    if (hasVideo_ && !audioOnly_ && !audioUnsupported_ && !inputComplete()) {
        if (lastAudioPts_ >= 0) end = std::min(end, lastAudioPts_);
        else if (expectsAudio_ && clockPolicy_.state == State::waiting && anchor_ >= 0 && end - anchor_ < 45000)
            end = lastAudioPts_;
    }
    // While playback is interrupted, a queue that runs more than maxAhead past the playhead
    // restarts the timeline. When reads are held, this happens only after the reads have been
    // suspended for 8 s.
    if (clockPolicy_.state == State::interrupted && anchor_ >= 0) {
        const int64_t ahead = end - std::max(anchor_, now);
        if (ahead > clockPolicy_.maxAhead &&
            (!clockPolicy_.holdsReads || (readSuspended_ && uptime() - suspendedAt_ >= 8.0))) {
            restartTimeline();
            return;
        }
    }
    // liveFull_ marks a live queue that is at least about 20 s (1800001) ahead; releaseParked
    // stops releasing at that point.
    liveFull_ = !vod_ && anchor_ >= 0 && end - std::max(anchor_, now) >= 1800001;
    audioRetentionTime_ = now;
    audioHistory_.trim(now);
    if (!outputAllowed_ || (hasVideo_ && !audioOnly_ && !firstShown_) || anchor_ < 0 || end < anchor_) return;

    TSClockPolicy& policy = clockPolicy_;
    switch (policy.state) {
        case State::waiting: {
            const int64_t lead = end - anchor_;
            // An on-demand input shorter than the lead plays as it is.
            if (lead < 18000 && !(inputComplete() && lead > 0)) return;
            policy.slow = lead < 36000;
            policy.state = State::playing;
            startClock(anchor_, policy.slow ? 0.92 : 1.0);
            return;
        }
        case State::playing: {
            if (out_->synchronizer->rate() <= 0 || now < anchor_) return;
            const int64_t ahead = end - now;
            if (ahead < 0) {
                // The clock stands where the queued media ends, however late this step came:
                // the media that arrives next continues from there instead of falling behind
                // the clock and being dropped as late. Not when the queue ends behind where the
                // clock stood at a track switch (the new sound starts there): going back would
                // play again what was already played; the clock stands where it is.
                const int64_t standAt = audioResetAt_ >= 0 && end < audioResetAt_ ? std::max(now, end) : end;
                // Each stall owes another 500 ms, up to a cap of 2 s. A starved resume then waits
                // for a 2 s lead.
                policy.owed = std::min<int64_t>(policy.owed + 45000, 180000);
                policy.starved = true;
                policy.resumeAt = standAt;
                policy.state = State::buffering;
                out_->synchronizer->setRate(0, standAt);
                if (deinterlacer_) deinterlacer_->kick();
                return;
            }
            if (policy.slow && ahead >= 36000) {
                bool ends = false;
                if (policy.owed <= 0) {
                    ends = true;
                    if (policy.slowFrom >= 0) {
                        policy.owed = 0;
                        policy.slowFrom = -1;
                    }
                } else if (policy.slowFrom < 0) {
                    ends = true;
                } else if ((now - policy.slowFrom) * 8 / 92 >= policy.owed) {
                    ends = true;
                    policy.owed = 0;
                    policy.slowFrom = -1;
                }
                if (ends) {
                    policy.slow = false;
                    out_->synchronizer->setRate(1.0);
                    if (deinterlacer_) deinterlacer_->kick();
                    mark(&Timeline::stable, uptime());
                    updateCues(0, true);
                    return;
                }
            }
            // A live stream whose reads are held never jumps ahead.
            if (policy.holdsReads) {
                policy.snap = false;
                return;
            }
            // Right after a resume the limit is maxAhead itself; otherwise it is at least 2700000.
            // Example: ahead 3000000 against a limit of 2700000 restarts the clock 45000 before
            // the end at full rate.
            const int64_t limit = policy.snap ? policy.maxAhead : std::max<int64_t>(policy.maxAhead, 2700000);
            policy.snap = false;
            if (ahead > limit) {
                policy.slow = false;
                policy.owed = 0;
                policy.slowFrom = -1;
                startClock(end - 45000, 1.0);
            }
            return;
        }
        case State::buffering: {
            const int64_t lead = end - policy.resumeAt;
            // Once on-demand input has ended no more media comes: what is queued plays out instead
            // of waiting for a lead that can no longer build up (a stream whose last stretch, after
            // a lost segment, is shorter than the lead would otherwise never end).
            const bool rest = inputComplete() && lead > 0;
            bool slowResume = false;
            if (policy.starved) {
                if (lead < 180000 && !rest) return;
                // The resume is slow only while time is still owed and maxAhead is at most
                // 2700000.
                slowResume = policy.owed > 0 && policy.maxAhead <= 2700000;
            } else if (lead < 18000 && !rest) {
                return;
            }
            if (slowResume) {
                policy.slow = true;
                policy.slowFrom = policy.resumeAt;
            } else {
                policy.slow = lead < 36000;
                policy.slowFrom = -1;
            }
            policy.starved = false;
            policy.state = State::playing;
            startClock(policy.resumeAt, policy.slow ? 0.92 : 1.0);
            return;
        }
        case State::interrupted: return;
    }
}

void TSEngine::applyPlaying(bool playing) {
    // A call that matches the current state does nothing. A resume goes to waiting if the timeline
    // was restarted during the pause, and otherwise to buffering from the current clock. snap
    // makes the next playing step use maxAhead itself as its limit.
    if (disposed_ || !outputAllowed_ || playing == !userPaused_) return;
    userPaused_ = !playing;
    TSClockPolicy& policy = clockPolicy_;
    if (!playing) {
        policy.state = State::interrupted;
        out_->synchronizer->setRate(0);
        return;
    }
    if (policy.state == State::interrupted) {
        policy.snap = true;
        if (policy.restart) {
            policy.restart = false;
            policy.state = State::waiting;
        } else {
            policy.resumeAt = clockTime();
            policy.starved = false;
            policy.state = State::buffering;
        }
    }
    stepClock();
}

void TSEngine::restartTimeline() {
    // For on-demand input, the time already played is kept across the restart.
    if ((vod_ || ondemand_) && anchor_ >= 0) playedBefore_ += std::max<int64_t>(clockTime() - anchor_, 0);
    if (deinterlacer_) deinterlacer_->flush();
    else out_->videoRenderer->flush();
    out_->audioRenderer->flush();
    audioHistory_.removeAll();
    preparedSamples_.clear();
    preparedBytes_ = 0;
    out_->synchronizer->setRate(0);
    clockPolicy_.slow = false;
    clockPolicy_.resumeAt = -1;
    clockPolicy_.snap = false;
    clockPolicy_.slowFrom = -1;
    if (clockPolicy_.state == State::interrupted) clockPolicy_.restart = true;
    else clockPolicy_.state = State::waiting;
    // -1 marks each of these as unknown. minFrameGap_ starts at its maximum so that the first gap
    // measured replaces it.
    anchor_ = lastVideoPts_ = lastAudioPts_ = audioBase_ = lastVideoDts_ = minReorder_ = audioResetAt_ = -1;
    frameDuration_ = 0;
    minFrameGap_ = INT64_MAX;
    hasVideo_ = liveFull_ = firstShown_ = videoSent_ = false;
    // The flushed decoder is told again when the input is complete.
    endSent_ = false;
}

void TSEngine::park(std::span<const uint8_t> chunk) {
    // Parking live data makes the clock hold reads instead of jumping. Reads are suspended, but
    // not within 0.5 s of the last resume.
    if (!vod_) clockPolicy_.holdsReads = true;
    parked_.emplace_back(chunk.begin(), chunk.end());
    parkedBytes_ += int64_t(chunk.size());
    if (!readSuspended_ && uptime() - resumedAt_ >= 0.5) {
        readSuspended_ = true;
        suspendedAt_ = uptime();
        networkTask_.suspend();
    }
}

// Parked chunks are fed in order. When no data is wanted, on-demand input stops only once more
// than 1800089 is queued ahead, and live input only once liveFull_ is set; otherwise the chunks
// keep being released.
void TSEngine::releaseParked() {
    while (!parked_.empty() && !halted_) {
        if (!wantsData()) {
            if (vod_ || ondemand_) {
                const int64_t end = queueEnd();
                if (end >= 0 && anchor_ >= 0 && end - playhead() > 1800089) break;
            } else if (liveFull_) {
                break;
            }
        }
        std::vector<uint8_t> chunk = std::move(parked_.front());
        parked_.pop_front();
        parkedBytes_ -= int64_t(chunk.size());
        receiveStream(chunk);
    }
}

void TSEngine::dropParked() {
    parked_.clear();
    parkedBytes_ = 0;
    restartTimeline();
    if (readSuspended_) {
        readSuspended_ = false;
        resumedAt_ = uptime();
        networkTask_.resume();
    }
}

bool TSEngine::splice(SessionFrameRecord& frame) {
    // Kind 1 uses the video track's state, and every other kind uses audio's.
    const int s = frame.kind == 1 ? 0 : 1;
    const int64_t raw = frame.pts;
    if (splice_.observe(raw, s)) {
        const int64_t outEnd = std::max(lastVideoPts_ >= 0 ? videoEnd() : -1, lastAudioPts_);
        const int64_t own = s == 0 ? lastVideoPts_ : lastAudioPts_;
        const auto idx = size_t(s);
        // When observe returns true, a track that starts within 270000 (3 s) of the newest era's
        // raw start joins that era, with its own last pts as the floor. Otherwise it opens a new
        // era that is shifted onto the end of the output so far. Example: an output end of 900000
        // and raw 0 give a shift of 900000.
        if (splice_.era[idx] < splice_.newest && std::llabs(raw - splice_.newestRaw) <= 270000) {
            splice_.floor[idx] = own;
        } else {
            splice_.newest += 1;
            splice_.newestRaw = raw;
            splice_.newestShift = outEnd >= 0 ? outEnd - raw : splice_.shift[idx];
            splice_.floor[idx] = -1;
        }
        splice_.era[idx] = splice_.newest;
        splice_.shift[idx] = splice_.newestShift;
    }
    const int64_t mapped = splice_.map(raw, s, frame.keyframe == 1);
    // A frame that cannot be mapped is rejected; an accepted frame's dts moves by the same delta
    // as its pts.
    if (mapped < 0) return false;
    const int64_t delta = mapped - raw;
    frame.pts = mapped;
    if (frame.dts >= 0) frame.dts += delta;
    return true;
}

}  // namespace ob
