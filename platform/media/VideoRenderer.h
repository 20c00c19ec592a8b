// Decodes enqueued samples on its own thread and hands out the picture for a display time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/media/RenderClock.h"
#include "platform/media/VideoDecoder.h"
#include "platform/media/VideoFormat.h"

namespace ob::plat {

class VideoRenderer {
public:
    struct Metrics {
        int64_t total = 0, dropped = 0, corrupted = 0;
    };
    struct Status {
        bool failed = false;
        std::string text;
    };

    explicit VideoRenderer(std::shared_ptr<RenderClock>);
    ~VideoRenderer();
    VideoRenderer(const VideoRenderer&) = delete;
    VideoRenderer& operator=(const VideoRenderer&) = delete;

    // Any thread. The decode thread starts at the first sample. Pictures the display never takes
    // (a hidden view asks for none) are let go as the clock passes them, so the queue stays short
    // and the newest picture is ready when the display asks again.
    void enqueue(const VideoSample&);
    void enqueueDecoded(VideoFrame);
    // How later formats are decoded; the engine sets it after its capability check.
    void setDecodePath(DecodePath);
    // No more input for now: the decoder gives up the pictures it holds back for reordering.
    void endOfStream();
    void flush();
    void flushAndRemoveImage();

    bool readyForDisplay() const;
    // Called on the thread that made the change (display or decode thread); handlers only hop.
    uint64_t onReadyForDisplayChanged(std::function<void()>);
    void removeListener(uint64_t id);
    // Called for each picture the first time it is shown, with the host time it was shown for.
    void onPresented(std::function<void(const VideoFrame&, int64_t hostNs)>);
    // The running clock has passed the end of the picture shown and nothing waits to be decoded
    // or shown: the pictures ran dry. Called from frameForDisplay at each call while that lasts.
    uint64_t onRanDry(std::function<void()>);
    bool requiresFlushToResumeDecoding() const { return false; }
    Status status() const;
    Metrics metrics() const;
    std::optional<VideoFrame> displayedFrame() const;
    // The picture to show at the given host time: the first decoded picture at once (even
    // while the clock stands), afterwards the newest whose time has come; skipped ones are drops.
    std::optional<VideoFrame> frameForDisplay(int64_t hostNs);
    // Whether frameForDisplay at that host time has anything new to do: a picture other than the
    // one shown is due, or the pictures ran dry and someone listens. A display that redraws only
    // then keeps its last picture on screen without drawing it again.
    bool displayDue(int64_t hostNs) const;
    // Nothing waits to be decoded or shown.
    bool idle() const;
    const std::shared_ptr<RenderClock>& clock() const { return clock_; }

private:
    void run();
    void setReady(bool ready, std::unique_lock<std::mutex>& held);
    void resetLocked();
    // Lets go of decoded pictures that can no longer show: those whose successor is due too.
    // Nothing else takes them while the display asks for none.
    void dropPassedLocked();
    std::chrono::nanoseconds untilNextPassesLocked() const;
    bool ranDryLocked(int64_t hostNs) const;

    std::shared_ptr<RenderClock> clock_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<VideoSample> compressed_;
    size_t compressedBytes_ = 0;
    std::deque<VideoFrame> decoded_;
    std::optional<VideoFrame> displayed_;
    bool needFirst_ = true;
    bool ready_ = false;
    bool endPending_ = false;
    bool decoding_ = false;
    bool stop_ = false;
    uint64_t generation_ = 0;
    DecodePath path_ = DecodePath::software;
    Status status_;
    Metrics metrics_;
    std::vector<std::pair<uint64_t, std::function<void()>>> readyListeners_;
    uint64_t nextListener_ = 1;
    std::vector<std::function<void(const VideoFrame&, int64_t)>> presentedListeners_;
    std::vector<std::pair<uint64_t, std::function<void()>>> dryListeners_;
    std::thread thread_;
};

}  // namespace ob::plat
