/*
 * Paces PCM to the wall clock on its own thread. A tick every 10 ms counts the frames owed at the
 * sample rate, takes that many from the pending buffer, hands them to consumed(), and asks the
 * owner through onWritable to refill the buffer to about 300 ms. open() sets the format and starts
 * the thread. close() stops and joins it. write() is meant for use inside the onWritable call,
 * which runs with the lock released. latencyNs() reads atomics kept up to date under the lock and
 * takes no lock itself.
 */
#include "platform/media/AudioSink.h"

#include "platform/exec/SignalStack.h"
#include "platform/exec/ThreadName.h"

#include "platform/media/RenderClock.h"

#include <algorithm>

namespace ob::plat {

namespace {
// wait_for also returns early on a notify from setCorked or close, so ticks can be shorter;
// owedFrames follows the time actually elapsed.
constexpr int64_t kPeriodNs = 10'000'000;
// At 48000 Hz stereo the target is 48000 × 300 / 1000 × 2 = 28800 samples.
constexpr size_t kBufferMs = 300;
}

PacedAudioSink::PacedAudioSink() = default;

PacedAudioSink::~PacedAudioSink() { close(); }

void PacedAudioSink::close() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // On the pacing thread itself, close() only sets stop_; a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

MediaStatus PacedAudioSink::open(int rate, int channels) {
    if (rate <= 0 || channels <= 0) return MediaError{-1, "bad PCM format"};
    std::lock_guard guard(lock_);
    rate_ = rate;
    channels_ = channels;
    pending_.clear();
    notePendingLocked();
    // Once stop_ is set, a later open() starts no thread.
    if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

void PacedAudioSink::setCorked(bool corked) {
    {
        std::lock_guard guard(lock_);
        corked_ = corked;
        // Until the next tick sets consumedAtNs_ afresh, latencyNs() reports the whole pending
        // time without interpolation.
        running_ = false;
    }
    wake_.notify_all();
}

void PacedAudioSink::write(std::span<const int16_t> samples) {
    // Called from inside onWritable, on the pacing thread, while run() has the lock released.
    std::lock_guard guard(lock_);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    notePendingLocked();
}

void PacedAudioSink::notePendingLocked() {
    // Frames pending × 1e9 / rate, multiplied first to keep precision: 9600 stereo samples at
    // 48000 Hz are 4800 frames, or 100'000'000 ns.
    pendingNs_ = channels_ > 0 && rate_ > 0 ? int64_t(pending_.size() / size_t(channels_)) * 1'000'000'000 / rate_ : 0;
}

void PacedAudioSink::flush() {
    std::lock_guard guard(lock_);
    pending_.clear();
    notePendingLocked();
}

int64_t PacedAudioSink::latencyNs() const {
    const int64_t pending = pendingNs_.load();
    if (!running_) return pending;
    // With 100 ms pending and the last take 4 ms ago, this gives 96 ms; it never goes below 0.
    return std::max<int64_t>(pending - (monotonicNs() - consumedAtNs_.load()), 0);
}

void PacedAudioSink::run() {
    setCurrentThreadName("orbeline.aout");
    ensureSignalStack();
    std::unique_lock held(lock_);
    int64_t last = monotonicNs();
    double owedFrames = 0;
    while (!stop_) {
        wake_.wait_for(held, std::chrono::nanoseconds(kPeriodNs));
        if (stop_) break;
        const int64_t now = monotonicNs();
        // Time spent corked is not owed afterwards, so uncorking does not release a burst.
        if (corked_ || rate_ <= 0) {
            last = now;
            owedFrames = 0;
            continue;
        }
        // Fractions carry over: a 10.3 ms tick at 44100 Hz owes 454.23 frames, so 454 are taken
        // and 0.23 is kept.
        owedFrames += double(now - last) * rate_ / 1e9;
        last = now;
        const auto frames = size_t(owedFrames);
        owedFrames -= double(frames);
        // The time at which the device has taken exactly the frames counted so far.
        const int64_t takenAt = now - int64_t(owedFrames * 1e9 / rate_);
        const size_t channels = size_t(channels_);
        // What the device played since the last tick; a buffer that ran dry plays nothing.
        const size_t played = std::min(frames * channels, pending_.size());
        std::vector<int16_t> out(pending_.begin(), pending_.begin() + long(played));
        pending_.erase(pending_.begin(), pending_.begin() + long(played));
        notePendingLocked();
        consumedAtNs_ = takenAt;
        running_ = true;
        const size_t target = size_t(rate_) * kBufferMs / 1000 * channels;
        // Asked in bytes, 2 per int16 sample: with a target of 28800 and 20000 pending, this asks
        // for 17600 bytes.
        const size_t wanted = pending_.size() < target ? (target - pending_.size()) * 2 : 0;
        auto writable = onWritable;
        // consumed() and the onWritable handler reach write(), which takes lock_; std::mutex is
        // not recursive.
        held.unlock();
        if (!out.empty()) consumed(out, now);
        if (wanted && writable) writable(wanted);
        held.lock();
    }
}

std::vector<int16_t> CaptureAudioSink::pcm() const {
    std::lock_guard guard(captureLock_);
    return pcm_;
}

// Appends under the capture lock so pcm() can copy concurrently; onCapture is called outside it.
void CaptureAudioSink::consumed(std::span<const int16_t> samples, int64_t hostNs) {
    {
        std::lock_guard guard(captureLock_);
        pcm_.insert(pcm_.end(), samples.begin(), samples.end());
    }
    if (onCapture) onCapture(samples, hostNs);
}

}  // namespace ob::plat
