#include "platform/media/AudioRenderer.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ob::plat {

namespace {
// Heads further off the clock than this are dropped or preceded by silence.
constexpr Ticks kResyncTicks = 40 * 90;
// Smaller offsets beyond 10 ms are trimmed by a slight rate change of the sink, kept until the
// offset is under 3 ms; jitter of the latency estimate below that changes nothing.
constexpr double kMaxRateAdjust = 0.005;
constexpr Ticks kAdjustFromTicks = 10 * 90;
constexpr Ticks kAdjustUntilTicks = 3 * 90;
// The drift acted on is a median of recent readings, never one: a sound server's latency
// figures are off by up to a block of its own (tens of milliseconds on a loaded machine), and
// reacting to one such reading would cut, pad or resample sound that was in fact on time. Jumps
// are judged over half a second; the slow drift that rate trimming serves, over two.
constexpr int64_t kJumpWindowNs = 500'000'000;
constexpr int64_t kDriftWindowNs = 2'000'000'000;
constexpr size_t kDriftMinReadings = 5;
// Queued sound this close to the end of what was written continues it.
constexpr Ticks kContinuousTicks = 90;
}  // namespace

AudioRenderer::AudioRenderer(std::shared_ptr<RenderClock> clock, std::unique_ptr<AudioSink> sink)
    : clock_(std::move(clock)), sink_(std::move(sink)) {
    sink_->onWritable = [this](size_t bytes) { writable(bytes); };
    sink_->onLost = [this] {
        std::vector<std::pair<uint64_t, std::function<void()>>> listeners;
        {
            std::lock_guard guard(lock_);
            dropQueuedLocked();
            listeners = flushedListeners_;
        }
        for (auto& [id, listener] : listeners) listener();
    };
    clock_->onChange([this] { clockChanged(); });
}

AudioRenderer::~AudioRenderer() {
    if (auto* paced = dynamic_cast<PacedAudioSink*>(sink_.get())) paced->close();
    sink_.reset();
}

void AudioRenderer::clockChanged() {
    const double rate = clock_->rate();
    {
        std::lock_guard guard(lock_);
        synced_ = false;
        alignShift_ = 0;
        resuming_ = lastRate_ <= 0 && rate > 0;
        lastRate_ = rate;
    }
    sink_->setCorked(rate <= 0);
}

void AudioRenderer::enqueue(PcmChunk chunk) {
    if (chunk.rate <= 0 || chunk.channels <= 0 || chunk.samples.empty()) return;
    std::unique_lock held(lock_);
    if (chunk.rate != rate_ || chunk.channels != channels_) {
        // The sink takes its own lock and calls back into writable(): never open it under ours.
        rate_ = 0;
        channels_ = 0;
        queue_.clear();
        held.unlock();
        MediaStatus failed = sink_->open(chunk.rate, chunk.channels);
        sink_->setCorked(clock_->rate() <= 0);
        held.lock();
        if (failed) {
            status_ = MediaError{failed->status, "音频输出失败"};
            return;
        }
        rate_ = chunk.rate;
        channels_ = chunk.channels;
        synced_ = false;
        alignShift_ = 0;
        resetStretchLocked();
    }
    queue_.push_back(std::move(chunk));
}

void AudioRenderer::flush() {
    {
        std::lock_guard guard(lock_);
        dropQueuedLocked();
    }
    sink_->flush();
}

void AudioRenderer::setMuted(bool muted) {
    std::lock_guard guard(lock_);
    muted_ = muted;
}

bool AudioRenderer::muted() const {
    std::lock_guard guard(lock_);
    return muted_;
}

MediaStatus AudioRenderer::status() const {
    std::lock_guard guard(lock_);
    return status_;
}

uint64_t AudioRenderer::onFlushedAutomatically(std::function<void()> listener) {
    std::lock_guard guard(lock_);
    flushedListeners_.emplace_back(nextListener_, std::move(listener));
    return nextListener_++;
}

void AudioRenderer::removeListener(uint64_t id) {
    std::lock_guard guard(lock_);
    std::erase_if(flushedListeners_, [id](const auto& entry) { return entry.first == id; });
    std::erase_if(dryListeners_, [id](const auto& entry) { return entry.first == id; });
}

uint64_t AudioRenderer::onRanDry(std::function<void()> listener) {
    std::lock_guard guard(lock_);
    dryListeners_.emplace_back(nextListener_, std::move(listener));
    return nextListener_++;
}

void AudioRenderer::onWritten(std::function<void(Ticks, size_t, int64_t)> listener) {
    std::lock_guard guard(lock_);
    writtenListeners_.push_back(std::move(listener));
}

bool AudioRenderer::idle() const {
    std::lock_guard guard(lock_);
    // Samples still in the sink's buffer have not been heard yet.
    return queue_.empty() && (!stretch_ || stretch_->numSamples() == 0) && sink_->drained();
}

// Nothing queued or written any more: the next sound is placed against the clock afresh.
void AudioRenderer::dropQueuedLocked() {
    queue_.clear();
    synced_ = false;
    alignShift_ = 0;
    writtenEnd_ = -1;
    resetStretchLocked();
}

void AudioRenderer::resetStretchLocked() {
    if (stretch_) stretch_->clear();
    stretchFedEnd_ = -1;
    stretchFed_.clear();
}

// Media time of the next sample out of the time-stretch: what was fed, less what it holds.
Ticks AudioRenderer::stretchPositionLocked() const {
    const double heldFrames = stretch_->numSamples() * stretchRate_ + stretch_->numUnprocessedSamples();
    return stretchFedEnd_ - Ticks(heldFrames * kTicksPerSecond / rate_);
}

// Back to rate 1: what the time-stretch took in but has not given out goes back to the front
// of the queue, so the sound continues where the stretched part stopped.
void AudioRenderer::leaveStretchLocked() {
    const Ticks position = stretchPositionLocked();
    for (auto chunk = stretchFed_.rbegin(); chunk != stretchFed_.rend(); ++chunk) {
        if (chunk->end() <= position) break;
        if (chunk->pts >= position) {
            queue_.push_front(std::move(*chunk));
        } else {
            queue_.push_front(chunk->slice(int((position - chunk->pts) * chunk->rate / kTicksPerSecond)));
        }
    }
    resetStretchLocked();
    // The sound goes on from there; a small offset from the clock is trimmed like any drift.
    synced_ = true;
    driftReadings_.clear();
}

void AudioRenderer::noteDriftLocked(Ticks drift, int64_t hostNs) {
    while (!driftReadings_.empty() && hostNs - driftReadings_.front().first > kDriftWindowNs)
        driftReadings_.pop_front();
    driftReadings_.emplace_back(hostNs, drift);
}

std::optional<Ticks> AudioRenderer::steadyDriftLocked(int64_t windowNs) const {
    if (driftReadings_.empty()) return std::nullopt;
    const int64_t newest = driftReadings_.back().first;
    std::vector<Ticks> drifts;
    for (const auto& [at, drift] : driftReadings_)
        if (newest - at <= windowNs) drifts.push_back(drift);
    if (drifts.size() < kDriftMinReadings) return std::nullopt;
    const auto middle = drifts.begin() + long(drifts.size() / 2);
    std::nth_element(drifts.begin(), middle, drifts.end());
    return *middle;
}

// Drops what the clock has passed and puts silence before what it has not reached, so the
// next sample written is the one for the target time.
void AudioRenderer::alignLocked(Ticks target, std::vector<int16_t>& out, size_t wantFrames) {
    // The clock started again where the sound stood (after a stall): the sound goes on from
    // the sample after the last one written. Aligning it to the clock would cut what passed
    // between the restart and this first request; a small offset is trimmed like any drift.
    const bool resumed = std::exchange(resuming_, false);
    if (resumed && !queue_.empty() && writtenEnd_ >= 0 && std::llabs(queue_.front().pts - writtenEnd_) <= kContinuousTicks &&
        std::llabs(queue_.front().pts - target) <= kResyncTicks) {
        synced_ = true;
        alignShift_ = 0;
        settling_ = false;
        driftReadings_.clear();
        return;
    }
    while (!queue_.empty() && queue_.front().end() <= target) queue_.pop_front();
    if (queue_.empty()) return;
    PcmChunk& head = queue_.front();
    if (head.pts < target) {
        const auto skip = int((target - head.pts) * head.rate / kTicksPerSecond);
        head = head.slice(skip);
    } else if (head.pts > target) {
        const auto owed = size_t((head.pts - target) * rate_ / kTicksPerSecond);
        out.insert(out.end(), std::min(owed, wantFrames) * size_t(channels_), 0);
        // More silence than this request holds: the next one goes on with it.
        if (owed > wantFrames) return;
    }
    synced_ = true;
    alignShift_ = 0;
    settling_ = true;
    driftReadings_.clear();
}

void AudioRenderer::takeLocked(std::vector<int16_t>& out, size_t wantFrames) {
    const size_t want = wantFrames * size_t(channels_);
    while (out.size() < want && !queue_.empty()) {
        PcmChunk& head = queue_.front();
        const size_t room = (want - out.size()) / size_t(channels_);
        const auto frames = size_t(head.frames());
        if (frames <= room) {
            out.insert(out.end(), head.samples.begin(), head.samples.end());
            writtenEnd_ = head.end();
            queue_.pop_front();
        } else {
            out.insert(out.end(), head.samples.begin(), head.samples.begin() + long(room * size_t(channels_)));
            head = head.slice(int(room));
            writtenEnd_ = head.pts;
        }
    }
}

Ticks AudioRenderer::stretchLocked(double rate, Ticks target, std::vector<int16_t>& out, size_t wantFrames) {
    if (!stretch_) stretch_ = std::make_unique<soundtouch::SoundTouch>();
    if (stretchRate_ != rate || stretchFedEnd_ < 0) {
        stretch_->clear();
        stretchFed_.clear();
        stretch_->setSampleRate(uint32_t(rate_));
        stretch_->setChannels(uint32_t(channels_));
        stretch_->setTempo(rate);
        stretchRate_ = rate;
        std::vector<int16_t> lead;
        alignLocked(target, lead, wantFrames);
        out.insert(out.end(), lead.begin(), lead.end());
        stretchFedEnd_ = queue_.empty() ? target : queue_.front().pts;
    } else {
        const Ticks position = stretchPositionLocked();
        if (std::llabs(position - target) > kResyncTicks) {
            stretchFedEnd_ = -1;
            stretchFed_.clear();
            return stretchLocked(rate, target, out, wantFrames);
        }
        while (!stretchFed_.empty() && stretchFed_.front().end() <= position) stretchFed_.pop_front();
    }
    const Ticks from = stretchPositionLocked();
    const size_t want = wantFrames - out.size() / size_t(channels_);
    while (stretch_->numSamples() < want && !queue_.empty()) {
        PcmChunk& head = queue_.front();
        stretchScratch_.resize(head.samples.size());
        std::transform(head.samples.begin(), head.samples.end(), stretchScratch_.begin(),
                       [](int16_t s) { return float(s) / 32768.0f; });
        stretch_->putSamples(stretchScratch_.data(), uint32_t(head.frames()));
        stretchFedEnd_ = head.end();
        writtenEnd_ = stretchFedEnd_;
        stretchFed_.push_back(std::move(head));
        queue_.pop_front();
    }
    stretchScratch_.resize(want * size_t(channels_));
    const uint32_t got = stretch_->receiveSamples(stretchScratch_.data(), uint32_t(want));
    for (size_t i = 0; i < size_t(got) * size_t(channels_); ++i)
        out.push_back(int16_t(std::clamp(std::lrint(stretchScratch_[i] * 32768.0f), -32768L, 32767L)));
    return got > 0 ? from : -1;
}

void AudioRenderer::writable(size_t bytes) {
    std::vector<int16_t> out;
    Ticks firstPts = -1;
    const int64_t hostNs = clock_->hostNow();
    std::vector<std::function<void(Ticks, size_t, int64_t)>> listeners;
    std::vector<std::pair<uint64_t, std::function<void()>>> dry;
    int channels = 0;
    int64_t latencyNs = 0;
    {
        std::lock_guard guard(lock_);
        channels = channels_;
        const double rate = clock_->rate();
        if (rate <= 0 || channels_ <= 0) return;
        const size_t wantFrames = bytes / (2 * size_t(channels_));
        if (wantFrames == 0) return;
        latencyNs = sink_->latencyNs();
        const Ticks heard = clock_->timeAt(hostNs);
        const Ticks target = heard + Ticks(double(latencyNs) * rate * kTicksPerSecond / 1e9);
        out.reserve(wantFrames * size_t(channels_));
        if (std::fabs(rate - 1.0) > 1e-6) {
            firstPts = stretchLocked(rate, target, out, wantFrames);
        } else {
            if (stretchFedEnd_ >= 0) leaveStretchLocked();
            if (synced_ && !queue_.empty()) {
                noteDriftLocked(queue_.front().pts - target, hostNs);
                const auto jump = steadyDriftLocked(kJumpWindowNs);
                const auto drift = steadyDriftLocked(kDriftWindowNs);
                // An alignment rests on one reading; the first readings after it say where the
                // clock really is, and a miss beyond the trimming threshold is put right at once.
                if (jump && (std::llabs(*jump) > kResyncTicks || (settling_ && std::llabs(*jump) > kAdjustFromTicks))) {
                    // Realigned where the readings agree the clock is, not where the last one says.
                    synced_ = false;
                    alignShift_ = queue_.front().pts - *jump - target;
                } else if (drift && std::llabs(*drift) > kAdjustFromTicks) {
                    sink_->setRateAdjust(*drift > 0 ? 1.0 - kMaxRateAdjust : 1.0 + kMaxRateAdjust);
                } else if (drift && std::llabs(*drift) < kAdjustUntilTicks) {
                    // Back at the nominal rate the sound server passes samples through untouched.
                    sink_->setRateAdjust(1.0);
                }
                if (jump) settling_ = false;
            }
            if (!synced_) alignLocked(target + alignShift_, out, wantFrames);
            firstPts = out.empty() && !queue_.empty() ? queue_.front().pts : -1;
            takeLocked(out, wantFrames);
        }
        if (muted_) std::fill(out.begin(), out.end(), 0);
        listeners = writtenListeners_;
        // The owner stops the clock where the sound ends, not where its own timer notices.
        if (queue_.empty() && writtenEnd_ >= 0 && heard >= writtenEnd_) dry = dryListeners_;
    }
    for (auto& [id, listener] : dry) listener();
    if (out.empty()) return;
    sink_->write(out);
    for (auto& listener : listeners) listener(firstPts, out.size() / size_t(channels), hostNs + latencyNs);
}

}  // namespace ob::plat
