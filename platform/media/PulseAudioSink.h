// PulseAudio playback on a threaded main loop "orbeline.aout"; its latency comes from the
// server's timing figures, brought forward to the moment it is read.
#pragma once

#include <atomic>
#include <string>

#include "platform/media/AudioSink.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace ob::plat {

class PulseAudioSink final : public AudioSink {
public:
    explicit PulseAudioSink(std::string applicationName = "Orbeline");
    ~PulseAudioSink() override;
    MediaStatus open(int rate, int channels) override;
    void setCorked(bool) override;
    void flush() override;
    int64_t latencyNs() const override { return latencyNs_.load(); }
    // The server reports running out of data once everything written was played.
    bool drained() const override { return ranDry_.load(); }
    void setRateAdjust(double ratio) override;
    void write(std::span<const int16_t>) override;

private:
    static void onContextState(pa_context*, void*);
    static void onStreamState(pa_stream*, void*);
    static void onWrite(pa_stream*, size_t, void*);
    static void onMoved(pa_stream*, void*);
    static void onUnderflow(pa_stream*, void*);
    static void onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*);
    void offer(size_t bytes);
    int64_t measureLatencyNs() const;
    void closeStream();
    std::string name_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* tick_ = nullptr;
    int rate_ = 0;
    double adjust_ = 1.0;
    bool corked_ = true;
    std::atomic<int64_t> latencyNs_{0};
    std::atomic<bool> ranDry_{true};
    unsigned ticks_ = 0;
};

}  // namespace ob::plat
