// The deinterlacer's queue side: pacing against the render clock, reordering, the field chain,
// the GPU step and the diagnostics.
#include "engine/Deinterlacer.h"

#include <algorithm>
#include <cmath>

#include "engine/GPU.h"
#include "platform/exec/Clock.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ob {

namespace {

// Seconds of system uptime, used only for the diagnostics timings.
double uptime() { return plat::systemClock().uptime(); }

// Bounds of the pacing: outputs queued ahead of the clock, decodes in flight, the pending list's
// compaction step, and the queue left when the wake timer fires.
constexpr size_t kMaxAhead = 24;
constexpr int kMaxInFlight = 6;
constexpr size_t kCompactAt = 65;
constexpr size_t kWakeAt = 13;
// Up to this many decoded frames are held while a gap in presentation order waits for its missing
// frame.
constexpr int kReorderHold = 4;
// A step between frames longer than this is a gap, and it does not become the frame duration.
constexpr plat::Ticks kLongestFrame = plat::kTicksPerSecond / 5;
constexpr int kPoolThreshold = 40;
constexpr const char* kNoGPU = "GPU 不可用，无法去隔行";

}  // namespace

// The constructor is private so that every instance is owned by a `shared_ptr`, which each queued
// block takes through `shared_from_this`.
std::shared_ptr<Deinterlacer> Deinterlacer::make(std::shared_ptr<plat::VideoRenderer> renderer,
                                                 std::shared_ptr<plat::RenderClock> synchronizer, bool software) {
    return std::shared_ptr<Deinterlacer>(new Deinterlacer(std::move(renderer), std::move(synchronizer), software));
}

// The first diagnostics window is measured from construction.
Deinterlacer::Deinterlacer(std::shared_ptr<plat::VideoRenderer> renderer, std::shared_ptr<plat::RenderClock> synchronizer,
                           bool software)
    : renderer_(std::move(renderer)), synchronizer_(std::move(synchronizer)), software_(software), windowAt_(uptime()) {}

// Frees the converter that `toNV12` caches in `scaler_`; a null context is a no-op for libswscale.
Deinterlacer::~Deinterlacer() { sws_freeContext(scaler_); }

void Deinterlacer::prewarmGPU() { GPU::prewarm(); }

uint64_t Deinterlacer::generation() const {
    std::lock_guard guard(live_.lock);
    return live_.value;
}

bool Deinterlacer::isCurrent(uint64_t generation) const { return this->generation() == generation; }

void Deinterlacer::enqueue(const plat::VideoSample& sample) {
    // The generation is read on the caller's thread. A sample handed in before a flush but
    // reaching the queue after it is dropped here.
    queue_.async([self = shared_from_this(), sample, generation = generation()] {
        if (self->stopped_ || !self->isCurrent(generation)) return;
        self->pending_.push_back({sample, generation});
        // Counts accepted samples, so that `skipToKeyframe` rescans only when new samples have
        // come.
        ++self->submitted_;
        self->pump();
    });
}

void Deinterlacer::kick() {
    queue_.async([self = shared_from_this()] { self->pump(); });
}

void Deinterlacer::finish() {
    queue_.async([self = shared_from_this(), generation = generation()] {
        if (self->stopped_ || !self->isCurrent(generation)) return;
        self->ending_ = true;
        self->pump();
    });
}

bool Deinterlacer::finished() const { return finished_; }

void Deinterlacer::flush() {
    {
        // Outputs are handed over under this lock after checking the generation, so once the
        // renderer is flushed here no picture of the earlier run can follow.
        std::lock_guard guard(live_.lock);
        ++live_.value;
        renderer_->flush();
    }
    // Each side's state is cleared on its own queue, so neither queue's fields are touched from
    // another thread.
    queue_.async([self = shared_from_this()] { self->reset(); });
    decodeQueue_.async([self = shared_from_this()] { self->dropSession(); });
}

void Deinterlacer::stop() {
    {
        std::lock_guard guard(live_.lock);
        ++live_.value;
        renderer_->flush();
    }
    queue_.async([self = shared_from_this()] {
        // Set first, so `pump`, `fail` and later enqueues return early from now on.
        self->stopped_ = true;
        self->reset();
        self->pool_.reset();
        self->finished_ = true;
    });
    decodeQueue_.async([self = shared_from_this()] { self->dropSession(); });
}

Deinterlacer::Diagnostics Deinterlacer::diagnostics() const {
    std::lock_guard guard(publishedLock_);
    return published_;
}

// Returns to warm-up, so the next frames render spatial-only until the renderer has more than 5
// pictures ahead. It also re-arms `onFirstFrame`. `slow_`, `diag_` and `submitted_` are left as
// they are.
void Deinterlacer::reset() {
    pending_.clear();
    pendingHead_ = 0;
    inFlight_ = 0;
    scanned_ = -1;
    reorder_.clear();
    prev_.reset();
    cur_.reset();
    ahead_.clear();
    timer_.cancel();
    timer_ = {};
    timerTarget_.reset();
    announced_ = false;
    warming_ = true;
    warmedThrough_.reset();
    ending_ = false;
    finished_ = false;
    lastShown_.reset();
}

void Deinterlacer::fail(const std::string& message) {
    if (stopped_) return;
    // Set before calling `onError`, so a second failure returns early and the handler runs at most
    // once.
    stopped_ = true;
    finished_ = true;
    if (onError) onError(message);
}

void Deinterlacer::pump() {
    if (stopped_) return;
    const plat::Ticks now = synchronizer_->time();
    const double rate = synchronizer_->rate();
    // Starved: the newest picture handed over is already due, so the renderer has nothing ahead.
    // It is counted only on the change from not starved.
    const bool starved = rate > 0 && !ahead_.empty() && ahead_.back() <= now;
    if (starved && !wasStarved_) ++diag_.starved;
    wasStarved_ = starved;
    if (rate > 0 && !ahead_.empty()) {
        const double margin = double(ahead_.back() - now) / 90.0;
        window_.margin = window_.margin ? std::min(*window_.margin, margin) : margin;
    }
    if (uptime() - windowAt_ >= 1.0) publishDiagnostics();
    while (!ahead_.empty() && ahead_.front() <= now) ahead_.pop_front();
    if (slow_ && rate > 0 && pendingHead_ < pending_.size() &&
        now - pending_[pendingHead_].sample.pts > plat::kTicksPerSecond)
        skipToKeyframe(now);
    // Decodes are dispatched only while fewer than 24 pictures wait ahead and fewer than 6 decodes
    // are in flight. Otherwise samples stay pending until a wake or a finished decode pumps again.
    while (ahead_.size() < kMaxAhead && inFlight_ < kMaxInFlight && pendingHead_ < pending_.size()) {
        Pending next = pending_[pendingHead_++];
        ++inFlight_;
        decodeQueue_.async([self = shared_from_this(), next = std::move(next)] { self->decode(next.sample, next.generation); });
    }
    if (ending_ && pendingHead_ == pending_.size() && inFlight_ == 0) {
        // Every sample is decoded: the session gives up the pictures it holds, then the last
        // frames show (the drain's pictures reach this queue before its end does).
        ending_ = false;
        // Counted as in flight, so no second drain starts and later pumps see work outstanding
        // until the drain reports back.
        ++inFlight_;
        decodeQueue_.async([self = shared_from_this(), generation = generation()] { self->drainSession(generation); });
    }
    // The consumed prefix is erased in batches; at head 65 all 65 entries go at once.
    if (pendingHead_ >= kCompactAt) {
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(pendingHead_));
        pendingHead_ = 0;
    }
    scheduleWake(now);
}

void Deinterlacer::skipToKeyframe(plat::Ticks now) {
    // A scan runs only when samples were added since the last one.
    if (submitted_ == scanned_) return;
    scanned_ = submitted_;
    std::optional<size_t> target;
    // Picks the latest sync sample at or before `now`; if there is none, it picks the first one
    // after `now`. With sync samples at 10, 20 and 30 and now at 25, the head moves to 20.
    for (size_t i = pendingHead_ + 1; i < pending_.size(); ++i) {
        if (!pending_[i].sample.sync) continue;
        if (pending_[i].sample.pts <= now) target = i;
        else if (!target) {
            target = i;
            break;
        } else break;
    }
    if (!target) return;
    ++diag_.jumps;
    diag_.jumped += int64_t(*target - pendingHead_);
    pendingHead_ = *target;
}

void Deinterlacer::scheduleWake(plat::Ticks now) {
    const double rate = synchronizer_->rate();
    if (!(rate > 0 && pendingHead_ < pending_.size() && ahead_.size() >= kWakeAt)) {
        timer_.cancel();
        timer_ = {};
        timerTarget_.reset();
        return;
    }
    // Wakes when the picture 13th from the back falls due. `pump` then drops it and those before
    // it, leaving 12 queued and room to decode again.
    const plat::Ticks target = ahead_[ahead_.size() - kWakeAt];
    if (timerTarget_ == target) return;
    timerTarget_ = target;
    timer_.cancel();
    // Turns media ticks into wall milliseconds at the current rate, capped at 1 s, plus 2 ms so
    // the timer fires after the target. For example, 40 ms of media at rate 2 gives ceil(20) + 2 =
    // 22 ms.
    double delayMs = double(target - now) / double(plat::kTicksPerSecond) / rate * 1000.0;
    if (!std::isfinite(delayMs)) delayMs = 0;
    else delayMs = delayMs <= 0 ? 0 : std::ceil(std::min(delayMs, 1000.0)) + 2;
    // The timer holds only a weak reference, so a pending wake does not keep the deinterlacer
    // alive.
    std::weak_ptr<Deinterlacer> weak = shared_from_this();
    timer_ = queue_.after(delayMs / 1000.0, [weak] {
        if (auto self = weak.lock()) {
            // Cleared so that the `scheduleWake` inside this pump re-arms even for the same
            // target.
            self->timerTarget_.reset();
            self->pump();
        }
    });
}

void Deinterlacer::showLast(uint64_t generation) {
    // Every decode has finished and its frames were inserted: nothing more fills a gap, and the
    // last frame has no successor to wait for.
    while (!reorder_.empty() && !stopped_) {
        Frame released = std::move(reorder_.front());
        reorder_.erase(reorder_.begin());
        advance(std::move(released), generation);
    }
    // The clock stands at the end of the last frame, which has no successor: it is interpolated
    // with itself as the next frame (within its own fields while warming up), and shows even if
    // a busy machine brings it late. A warming chain may have shown it already.
    if (cur_ && (!lastShown_ || *lastShown_ < cur_->pts + lastDuration_ / 2))
        render(warming_ ? *cur_ : prev_ ? *prev_ : *cur_, *cur_, *cur_, lastDuration_, warming_, generation, true);
    finished_ = true;
}

void Deinterlacer::finishDecode(uint64_t generation, Outcome outcome) {
    if (!isCurrent(generation)) return;
    if (outcome.callMs) {
        window_.call += *outcome.callMs;
        window_.callMax = std::max(window_.callMax, *outcome.callMs);
        ++window_.calls;
    }
    if (outcome.error) ++diag_.errors;
    if (outcome.skip) ++diag_.skipped;
    // Clamped at zero; stale generations returned above, so the count `reset` zeroed is not
    // decremented by older decodes.
    inFlight_ = std::max(inFlight_ - 1, 0);
    pump();
}

void Deinterlacer::decoded(uint64_t generation, Frame frame, double submittedAt) {
    if (!isCurrent(generation) || stopped_) return;
    // Latency in milliseconds from the sample's submission to its decoded frame.
    const double latency = (uptime() - submittedAt) * 1000.0;
    window_.dec += latency;
    window_.decMax = std::max(window_.decMax, latency);
    ++window_.decs;
    ++diag_.decoded;
    insert(std::move(frame), generation);
}

void Deinterlacer::insert(Frame frame, uint64_t generation) {
    // `upper_bound` places a frame after any with an equal time, keeping arrival order among them.
    const auto at = std::upper_bound(reorder_.begin(), reorder_.end(), frame.pts,
                                     [](plat::Ticks pts, const Frame& f) { return pts < f.pts; });
    reorder_.insert(at, std::move(frame));
    while (!reorder_.empty() && !stopped_) {
        const Frame& earliest = reorder_.front();
        // With 4 or fewer held, the earliest waits unless it lies within a quarter frame of where
        // the next frame is expected. With 3600-tick frames and `cur_` at 0, a frame at 3600 is
        // released, but one at 7200 waits.
        if (int(reorder_.size()) <= kReorderHold && cur_) {
            const double step = double(earliest.pts - cur_->pts - lastDuration_);
            if (!(std::fabs(step) < 0.25 * double(lastDuration_))) break;  // a gap: wait for the missing frame
        }
        Frame released = std::move(reorder_.front());
        reorder_.erase(reorder_.begin());
        advance(std::move(released), generation);
    }
}

void Deinterlacer::advance(Frame frame, uint64_t generation) {
    // Frames not later than the current one are dropped.
    if (cur_ && frame.pts <= cur_->pts) return;
    // While warming, each frame is rendered on its own, at once and spatial-only. Warming ends
    // once more than 5 pictures are ahead of the clock, and `warmedThrough_` keeps the normal path
    // from rendering that frame again.
    if (warming_) {
        if (cur_ && frame.pts - cur_->pts <= kLongestFrame) lastDuration_ = frame.pts - cur_->pts;
        render(frame, frame, frame, lastDuration_, true, generation);
        prev_ = std::move(cur_);
        cur_ = frame;
        const plat::Ticks now = synchronizer_->time();
        const auto later = std::count_if(ahead_.begin(), ahead_.end(), [now](plat::Ticks t) { return t > now; });
        if (later > 5) {
            warming_ = false;
            warmedThrough_ = frame.pts;
        }
        return;
    }
    if (!cur_) {
        cur_ = std::move(frame);
        return;
    }
    // After warming, a frame is rendered only when its successor arrives, with both neighbours, so
    // output runs one frame behind decoding.
    if (frame.pts - cur_->pts <= kLongestFrame) lastDuration_ = frame.pts - cur_->pts;
    if (!warmedThrough_ || cur_->pts > *warmedThrough_)
        render(prev_ ? *prev_ : *cur_, *cur_, frame, lastDuration_, false, generation);
    prev_ = std::move(cur_);
    cur_ = std::move(frame);
}

void Deinterlacer::render(const Frame& prev, const Frame& cur, const Frame& next, plat::Ticks duration,
                          bool spatialOnly, uint64_t generation, bool last) {
    // Each frame yields two pictures, at `p` and at `p + half`, each `half` long.
    const plat::Ticks p = cur.pts, half = duration / 2;
    // Whether the picture at `at` is still to show: in time, or the run's last not shown yet.
    auto wanted = [&](plat::Ticks at, plat::Ticks length, double rate, plat::Ticks now) {
        if (last) return !lastShown_ || at > *lastShown_;
        return rate == 0 || at + length > now;
    };
    // A frame wholly behind the clock is skipped before any GPU work and counts as two late
    // pictures.
    if (!last && synchronizer_->rate() > 0 && p + duration <= synchronizer_->time()) {
        diag_.late += 2;
        return;
    }
    GPU* gpu = GPU::shared();
    if (!gpu) {
        fail(kNoGPU);
        return;
    }
    const AVFrame& picture = *cur.buffer.frame;
    // The pool is rebuilt when the picture size changes. If it cannot be built, the frame shows
    // nothing.
    if (!pool_ || pool_->width() != picture.width || pool_->height() != picture.height) {
        pool_ = std::make_unique<plat::FramePool>(picture.width, picture.height, AV_PIX_FMT_NV12, kPoolThreshold);
        if (!pool_->valid()) {
            pool_.reset();
            return;
        }
    }
    auto output0 = pool_->get(&picture), output1 = pool_->get(&picture);
    if (!output0 || !output1) return;
    const double startedAt = uptime();
    const bool done = gpu->run(prev.buffer, cur.buffer, next.buffer, *output0, *output1, spatialOnly, cur.bottomFirst);
    const double tookMs = (uptime() - startedAt) * 1000.0;
    const double rate = synchronizer_->rate();
    const plat::Ticks now = synchronizer_->time();
    // When the GPU pass fails, the undeinterlaced frame shows for the full duration instead.
    if (!done) {
        if (wanted(p, duration, rate, now)) show(cur.buffer, p, duration, generation);
        return;
    }
    window_.gpu += tookMs;
    window_.gpuMax = std::max(window_.gpuMax, tookMs);
    ++window_.gpus;
    const plat::VideoFrame* outputs[2] = {&*output0, &*output1};
    // Each half is checked on its own, so a late first field can be skipped while the second still
    // shows.
    for (int i = 0; i < 2; ++i) {
        const plat::Ticks at = p + i * half;
        if (wanted(at, half, rate, now)) show(*outputs[i], at, half, generation);
    }
}

void Deinterlacer::show(const plat::VideoFrame& picture, plat::Ticks pts, plat::Ticks duration, uint64_t generation) {
    {
        std::lock_guard guard(live_.lock);
        if (live_.value != generation) return;
        renderer_->enqueueDecoded(plat::VideoFrame{picture.frame, pts, duration});
    }
    // Records the picture's time for the pacing: starvation, the margin, the wake timer and the
    // warm-up test.
    ahead_.push_back(pts);
    lastShown_ = pts;
    ++diag_.shown;
    if (!announced_) {
        announced_ = true;
        if (onFirstFrame) onFirstFrame();
    }
}

void Deinterlacer::publishDiagnostics() {
    diag_.decodeAvg = window_.decs ? window_.dec / double(window_.decs) : 0;
    diag_.decodeMax = window_.decMax;
    diag_.gpuAvg = window_.gpus ? window_.gpu / double(window_.gpus) : 0;
    diag_.gpuMax = window_.gpuMax;
    diag_.margin = window_.margin;
    // The window is about one second, so the number of decodes in it serves as frames per second.
    diag_.fps = window_.decs;
    diag_.callAvg = window_.calls ? window_.call / double(window_.calls) : 0;
    diag_.callMax = window_.callMax;
    const int64_t waiting = int64_t(pending_.size() - std::min(pendingHead_, pending_.size()));
    diag_.backlog = waiting + inFlight_;
    const double rate = synchronizer_->rate();
    if (rate > 0) {
        // Frames needed per wall second at the current rate; 40 ms frames at rate 1 need 25. Slow
        // mode starts after 3 windows in a row with at least that many samples waiting and
        // decoding below 80 % of it, and nothing shown here clears it.
        const double need = rate / (double(lastDuration_) / double(plat::kTicksPerSecond));
        if (waiting >= int64_t(need) && !slow_ && double(diag_.fps) < 0.8 * need) {
            if (++slowSeconds_ >= 3) {
                slow_ = true;
                diag_.slow = true;
            }
        } else {
            slowSeconds_ = 0;
        }
    }
    {
        std::lock_guard guard(publishedLock_);
        published_ = diag_;
    }
    // The window's sums restart for the next second.
    window_ = Window{};
    windowAt_ = uptime();
}

}  // namespace ob
