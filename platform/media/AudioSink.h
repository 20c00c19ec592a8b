// Where PCM goes: a sound server, nowhere, or a recording. The sink asks for bytes on its own
// thread through onWritable; the handler answers by calling write() before it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/media/MediaTypes.h"

namespace ob::plat {

class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual MediaStatus open(int rate, int channels) = 0;
    virtual void setCorked(bool) = 0;
    virtual void flush() = 0;
    // How long written samples take to be heard.
    virtual int64_t latencyNs() const = 0;
    // Everything written has been heard.
    virtual bool drained() const { return latencyNs() < 1'000'000; }
    // Small drift correction: the stream plays at rate x ratio.
    virtual void setRateAdjust(double ratio) = 0;
    // Only from inside onWritable.
    virtual void write(std::span<const int16_t>) = 0;

    std::function<void(size_t bytes)> onWritable;
    std::function<void()> onLost;
};

// Plays at the wall clock's pace on its own thread, like a device would: a buffer of about
// 300 ms is kept full and drained in real time, so a late wake-up of the thread is absorbed
// the way a sound card's buffer absorbs it. The latency it reports is what is pending less
// the time since the device last took from it.
class PacedAudioSink : public AudioSink {
public:
    PacedAudioSink();
    ~PacedAudioSink() override;
    MediaStatus open(int rate, int channels) override;
    void setCorked(bool) override;
    void flush() override;
    int64_t latencyNs() const override;
    bool drained() const override { return pendingNs_.load() == 0; }
    void setRateAdjust(double) override {}
    void write(std::span<const int16_t>) override;
    // Stops the pacing thread; the owner calls it before dropping its handlers.
    void close();

protected:
    virtual void consumed(std::span<const int16_t>, int64_t hostNs) = 0;

private:
    void run();
    void notePendingLocked();
    std::mutex lock_;
    std::condition_variable wake_;
    int rate_ = 0, channels_ = 0;
    bool corked_ = true, stop_ = false;
    std::vector<int16_t> pending_;
    // What is pending and when the device last took from it; between ticks the latency is
    // interpolated, as a sound server's timing is, so the renderer's target does not jump
    // when this thread runs late.
    std::atomic<int64_t> pendingNs_{0};
    std::atomic<int64_t> consumedAtNs_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class NullAudioSink final : public PacedAudioSink {
protected:
    void consumed(std::span<const int16_t>, int64_t) override {}
};

// Records every sample written and the host time it was asked for.
class CaptureAudioSink final : public PacedAudioSink {
public:
    // Called on the sink's thread with each block as it is consumed.
    std::function<void(std::span<const int16_t>, int64_t hostNs)> onCapture;
    std::vector<int16_t> pcm() const;

protected:
    void consumed(std::span<const int16_t>, int64_t hostNs) override;

private:
    mutable std::mutex captureLock_;
    std::vector<int16_t> pcm_;
};

}  // namespace ob::plat
