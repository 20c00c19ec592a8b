#include "AudioSink.h"

#include "platform/exec/ThreadName.h"

#include "RenderClock.h"

namespace ob::plat {

namespace {
constexpr int64_t kPeriodNs = 10'000'000;
}

PacedAudioSink::PacedAudioSink() = default;

PacedAudioSink::~PacedAudioSink() { close(); }

void PacedAudioSink::close() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

MediaStatus PacedAudioSink::open(int rate, int channels) {
    if (rate <= 0 || channels <= 0) return MediaError{-1, "bad PCM format"};
    std::lock_guard guard(lock_);
    rate_ = rate;
    channels_ = channels;
    if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

void PacedAudioSink::setCorked(bool corked) {
    {
        std::lock_guard guard(lock_);
        corked_ = corked;
    }
    wake_.notify_all();
}

void PacedAudioSink::write(std::span<const int16_t> samples) { consumed(samples, nowNs_); }

void PacedAudioSink::run() {
    setCurrentThreadName("orbeline.aout");
    std::unique_lock held(lock_);
    int64_t last = monotonicNs();
    double owedFrames = 0;
    while (!stop_) {
        wake_.wait_for(held, std::chrono::nanoseconds(kPeriodNs));
        if (stop_) break;
        const int64_t now = monotonicNs();
        if (corked_ || rate_ <= 0) {
            last = now;
            owedFrames = 0;
            continue;
        }
        owedFrames += double(now - last) * rate_ / 1e9;
        last = now;
        const auto frames = size_t(owedFrames);
        if (frames == 0) continue;
        owedFrames -= double(frames);
        const size_t bytes = frames * size_t(channels_) * 2;
        nowNs_ = now;
        auto writable = onWritable;
        held.unlock();
        if (writable) writable(bytes);
        held.lock();
    }
}

std::vector<int16_t> CaptureAudioSink::pcm() const {
    std::lock_guard guard(captureLock_);
    return pcm_;
}

void CaptureAudioSink::consumed(std::span<const int16_t> samples, int64_t hostNs) {
    {
        std::lock_guard guard(captureLock_);
        pcm_.insert(pcm_.end(), samples.begin(), samples.end());
    }
    if (onCapture) onCapture(samples, hostNs);
}

}  // namespace ob::plat
