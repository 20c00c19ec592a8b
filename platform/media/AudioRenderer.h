// Plays timestamped PCM against the render clock through an AudioSink: aligned to the clock
// time at each write, corked while the clock stands, time-stretched at rates other than 1.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/AudioDecoder.h"
#include "platform/media/AudioSink.h"
#include "platform/media/RenderClock.h"

namespace soundtouch {
class SoundTouch;
}

namespace ob::plat {

class AudioRenderer {
public:
    AudioRenderer(std::shared_ptr<RenderClock>, std::unique_ptr<AudioSink>);
    ~AudioRenderer();
    AudioRenderer(const AudioRenderer&) = delete;
    AudioRenderer& operator=(const AudioRenderer&) = delete;

    void enqueue(PcmChunk);
    void flush();
    void setMuted(bool);
    bool muted() const;
    // Failed with "音频输出失败" when the sink could not be opened.
    MediaStatus status() const;
    // The sink lost its device and everything queued; the owner re-enqueues. Sink thread.
    uint64_t onFlushedAutomatically(std::function<void()>);
    void removeListener(uint64_t id);
    // Each block handed to the sink: media time of its first sample (or -1 for silence; while
    // time-stretched, the media time the block starts from) and the host time it will be heard.
    // Sink thread.
    void onWritten(std::function<void(Ticks pts, size_t frames, int64_t hostNs)>);
    // The clock has passed the last sample handed to the sink and nothing more is queued: the
    // sound ran dry. Called on the sink thread at each request of the sink while that lasts.
    uint64_t onRanDry(std::function<void()>);
    bool idle() const;

private:
    void writable(size_t bytes);
    void clockChanged();
    void alignLocked(Ticks target, std::vector<int16_t>& out, size_t wantFrames);
    void takeLocked(std::vector<int16_t>& out, size_t wantFrames);
    // Answers the media time the stretched block starts from, or -1 when it holds no sound.
    Ticks stretchLocked(double rate, Ticks target, std::vector<int16_t>& out, size_t wantFrames);
    void dropQueuedLocked();
    void resetStretchLocked();
    void leaveStretchLocked();
    Ticks stretchPositionLocked() const;
    void noteDriftLocked(Ticks drift, int64_t hostNs);
    std::optional<Ticks> steadyDriftLocked(int64_t windowNs) const;

    std::shared_ptr<RenderClock> clock_;
    std::unique_ptr<AudioSink> sink_;
    mutable std::mutex lock_;
    std::deque<PcmChunk> queue_;
    int rate_ = 0, channels_ = 0;
    bool synced_ = false;
    bool settling_ = false;
    // Where the next alignment aims, relative to the clock target of that moment: a correction
    // the recent readings asked for, kept while the silence it needs spans several requests.
    Ticks alignShift_ = 0;
    // Recent offsets of the queue's head from the clock target, with the host time of each:
    // the sink's latency estimate jitters, so the drift rules act on their median.
    std::deque<std::pair<int64_t, Ticks>> driftReadings_;
    bool muted_ = true;
    MediaStatus status_;
    std::unique_ptr<soundtouch::SoundTouch> stretch_;
    double stretchRate_ = 0;
    Ticks stretchFedEnd_ = -1;
    // What went into the time-stretch and may not have come out yet: back at rate 1 the
    // unheard part returns to the queue instead of being lost.
    std::deque<PcmChunk> stretchFed_;
    std::vector<float> stretchScratch_;
    std::vector<std::pair<uint64_t, std::function<void()>>> flushedListeners_;
    uint64_t nextListener_ = 1;
    std::vector<std::function<void(Ticks, size_t, int64_t)>> writtenListeners_;
    std::vector<std::pair<uint64_t, std::function<void()>>> dryListeners_;
    // Media time just past the last sample handed to the sink (or to the time-stretch); -1 none.
    Ticks writtenEnd_ = -1;
    // The clock has just started again from standing: the next alignment may go on with the sound.
    bool resuming_ = false;
    double lastRate_ = 0;
};

}  // namespace ob::plat
