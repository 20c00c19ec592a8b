#include "platform/media/PulseAudioSink.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>

namespace ob::plat {

namespace {
// A locked section of the main loop; callbacks already run inside one.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};
}  // namespace

PulseAudioSink::PulseAudioSink(std::string applicationName) : name_(std::move(applicationName)) {}

PulseAudioSink::~PulseAudioSink() {
    if (!loop_) return;
    {
        LoopLock held(loop_);
        closeStream();
        if (tick_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(tick_);
            tick_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void PulseAudioSink::onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioSink*>(self)->loop_, 0);
}

void PulseAudioSink::onStreamState(pa_stream* stream, void* self) {
    auto* sink = static_cast<PulseAudioSink*>(self);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && sink->onLost) sink->onLost();
    pa_threaded_mainloop_signal(sink->loop_, 0);
}

void PulseAudioSink::onUnderflow(pa_stream*, void* self) { static_cast<PulseAudioSink*>(self)->ranDry_ = true; }

// What was written and not yet read, plus the device's own delay, less what played since the
// server took those figures. The library's interpolated latency is smoothed: for about a second
// after every start or uncork it lags the server's figures by up to hundreds of milliseconds,
// which the renderer would take for drift.
int64_t PulseAudioSink::measureLatencyNs() const {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    if (!timing || !spec || timing->write_index_corrupt || timing->read_index_corrupt) return -1;
    const int64_t queued = std::max<int64_t>(timing->write_index - timing->read_index, 0);
    int64_t us = int64_t(pa_bytes_to_usec(uint64_t(queued), spec)) + int64_t(timing->sink_usec);
    // The figures' own time stamp, not their arrival: a busy machine delivers them late.
    if (timing->playing) us -= std::clamp<int64_t>(int64_t(pa_timeval_age(&timing->timestamp)), 0, 2'000'000);
    return std::max<int64_t>(us, 0) * 1000;
}

void PulseAudioSink::onMoved(pa_stream*, void* self) {
    auto* sink = static_cast<PulseAudioSink*>(self);
    if (sink->onLost) sink->onLost();
}

void PulseAudioSink::onWrite(pa_stream*, size_t bytes, void* self) { static_cast<PulseAudioSink*>(self)->offer(bytes); }

void PulseAudioSink::offer(size_t bytes) {
    if (!stream_ || bytes == 0) return;
    if (const int64_t latency = measureLatencyNs(); latency >= 0) latencyNs_ = latency;
    if (onWritable) onWritable(bytes);
}

// The server asks for data only when room opens up; a request we could not fill (nothing
// queued yet, or the clock standing) is offered again from this tick.
void PulseAudioSink::onTick(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
    auto* sink = static_cast<PulseAudioSink*>(self);
    if (sink->stream_ && !sink->corked_) {
        const size_t writable = pa_stream_writable_size(sink->stream_);
        if (writable != size_t(-1)) sink->offer(writable);
        // Fresh figures ten times a second, where the automatic updates slow to one in 1.5 s:
        // each set is off by up to a block of the server's, and many sets average that out.
        if (++sink->ticks_ % 10 == 0) {
            if (pa_operation* op = pa_stream_update_timing_info(sink->stream_, nullptr, nullptr)) pa_operation_unref(op);
        }
    }
    pa_context_rttime_restart(sink->context_, event, pa_rtclock_now() + 10000);
}

void PulseAudioSink::closeStream() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

MediaStatus PulseAudioSink::open(int rate, int channels) {
    if (rate <= 0 || channels <= 0 || channels > int(PA_CHANNELS_MAX)) return MediaError{-1, "bad PCM format"};
    if (!loop_) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return MediaError{-1, "no main loop"};
        pa_threaded_mainloop_set_name(loop_, "orbeline.aout");
        if (pa_threaded_mainloop_start(loop_) < 0) return MediaError{-1, "main loop did not start"};
    }
    LoopLock held(loop_);
    if (!context_) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name_.c_str());
        if (!context_) return MediaError{-1, "no context"};
        pa_context_set_state_callback(context_, onContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return MediaError{pa_context_errno(context_), "no sound server"};
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return MediaError{pa_context_errno(context_), "no sound server"};
            pa_threaded_mainloop_wait(loop_);
        }
    }
    closeStream();
    pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(rate), uint8_t(channels)};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, uint8_t(channels), PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context_, "playback", &spec, &map);
    if (!stream_) return MediaError{pa_context_errno(context_), "no stream"};
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_write_callback(stream_, onWrite, this);
    pa_stream_set_moved_callback(stream_, onMoved, this);
    pa_stream_set_underflow_callback(stream_, onUnderflow, this);
    // Timing is still interpolated by the library for whoever asks it; measureLatencyNs does
    // not. Without ADJUST_LATENCY the server keeps the whole target length as the stream's own
    // buffer; with it a 200 ms target shrank to about 120 ms, which a loaded machine's late
    // refills ran dry. On a busy machine the server's own requests for data come up to 200 ms
    // late, which drained a 300 ms buffer; half a second keeps a rate change's effect on what
    // is already buffered (8 % of it) within the 40 ms the renderer tolerates. No prebuffering:
    // the renderer places the sound itself, so the stream plays from the first sample written.
    const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                         PA_STREAM_VARIABLE_RATE | (corked_ ? PA_STREAM_START_CORKED : 0));
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(500000, &spec));
    attr.prebuf = 0;
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return MediaError{pa_context_errno(context_), "stream refused"};
    while (true) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return MediaError{pa_context_errno(context_), "stream failed"};
        pa_threaded_mainloop_wait(loop_);
    }
    rate_ = rate;
    adjust_ = 1.0;
    if (!tick_) tick_ = pa_context_rttime_new(context_, pa_rtclock_now() + 10000, onTick, this);
    return std::nullopt;
}

void PulseAudioSink::setCorked(bool corked) {
    if (!loop_) {
        corked_ = corked;
        return;
    }
    LoopLock held(loop_);
    corked_ = corked;
    if (stream_) {
        if (pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
    }
}

void PulseAudioSink::flush() {
    if (!loop_) return;
    LoopLock held(loop_);
    if (stream_) {
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    }
    ranDry_ = true;
}

void PulseAudioSink::setRateAdjust(double ratio) {
    if (!loop_ || std::fabs(ratio - adjust_) < 0.0005) return;
    LoopLock held(loop_);
    adjust_ = ratio;
    if (stream_ && rate_ > 0) {
        if (pa_operation* op = pa_stream_update_sample_rate(stream_, uint32_t(std::lround(rate_ * ratio)), nullptr,
                                                           nullptr))
            pa_operation_unref(op);
    }
}

void PulseAudioSink::write(std::span<const int16_t> samples) {
    if (!stream_) return;
    ranDry_ = false;
    pa_stream_write(stream_, samples.data(), samples.size() * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
}

}  // namespace ob::plat
