// The GPU deinterlacer of field-coded H.264: it decodes the engine's compressed video with a
// decoder of its own, puts the pictures back in presentation order, turns each into two
// progressive pictures (one per field) on the GPU and hands them, time-stamped, to the output's
// renderer. Output is paced against the render clock: decoding runs a bounded number of frames
// ahead, late work is dropped, and a decoder that cannot keep up skips to a keyframe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec/SerialQueue.h"
#include "platform/gl/FramePool.h"
#include "platform/media/RenderClock.h"
#include "platform/media/VideoDecoder.h"
#include "platform/media/VideoRenderer.h"

struct SwsContext;

namespace ob {

class Deinterlacer : public std::enable_shared_from_this<Deinterlacer> {
public:
    struct Diagnostics {
        double decodeAvg = 0, decodeMax = 0, gpuAvg = 0, gpuMax = 0;
        std::optional<double> margin;
        int64_t errors = 0, skipped = 0, dropped = 0, late = 0, starved = 0, fps = 0;
        double callAvg = 0, callMax = 0;
        int64_t backlog = 0, decoded = 0, shown = 0, idr = 0, keys = 0;
        std::string session;
        int64_t jumps = 0, jumped = 0;
        bool slow = false;
    };
    struct Frame {
        plat::VideoFrame buffer;  // NV12 8-bit with the decoder's colour tags
        plat::Ticks pts = 0;
        bool bottomFirst = false;  // the picture says its bottom field comes first
    };

    static std::shared_ptr<Deinterlacer> make(std::shared_ptr<plat::VideoRenderer> renderer,
                                              std::shared_ptr<plat::RenderClock> synchronizer, bool software);
    ~Deinterlacer();
    Deinterlacer(const Deinterlacer&) = delete;
    Deinterlacer& operator=(const Deinterlacer&) = delete;

    // Set before the first sample; called on the deinterlacer's queues.
    std::function<void(const std::string&)> onError;  // at most once, when it stops on its own
    std::function<void()> onFirstFrame;                // first output after creation or a flush

    // Any thread.
    void enqueue(const plat::VideoSample&);
    void kick();
    // No more samples come: once every pending sample is decoded, the frames held for
    // reordering and the last frame of the chain, which has no successor, are shown too.
    void finish();
    // The run was finished and its last picture handed to the renderer, or it stopped.
    bool finished() const;
    // Neither waits: no picture of the run before reaches the renderer once they return.
    void flush();
    void stop();
    // The last published diagnostics.
    Diagnostics diagnostics() const;

    // Builds the shared GPU state in the background (first engine's construction).
    static void prewarmGPU();

    // One picture of libavcodec as NV12 8-bit with its colour tags; nothing when it cannot be
    // converted. `scaler` caches the converter between calls.
    static std::optional<Frame> toNV12(const plat::VideoFrame&, SwsContext*& scaler);
    // Whether an access unit of 4-byte length-prefixed NAL units holds an IDR slice.
    static bool isIDR(const plat::VideoSample&);

private:
    struct Window {
        double dec = 0, decMax = 0;
        int64_t decs = 0;
        double gpu = 0, gpuMax = 0;
        int64_t gpus = 0;
        std::optional<double> margin;
        double call = 0, callMax = 0;
        int64_t calls = 0;
    };
    struct Generation {
        mutable std::mutex lock;
        uint64_t value = 0;
    };
    // What the decode step reports back to the queue.
    struct Outcome {
        std::optional<double> callMs;
        bool error = false, skip = false;
    };

    Deinterlacer(std::shared_ptr<plat::VideoRenderer>, std::shared_ptr<plat::RenderClock>, bool software);
    uint64_t generation() const;
    bool isCurrent(uint64_t generation) const;

    // On `queue_`.
    void reset();
    void pump();
    void skipToKeyframe(plat::Ticks now);
    void showLast(uint64_t generation);
    void scheduleWake(plat::Ticks now);
    void finishDecode(uint64_t generation, Outcome);
    void decoded(uint64_t generation, Frame, double submittedAt);
    void insert(Frame, uint64_t generation);
    void advance(Frame, uint64_t generation);
    // `last`: the run's last frame, whose pictures show however late, unless shown already.
    void render(const Frame& prev, const Frame& cur, const Frame& next, plat::Ticks duration, bool spatialOnly,
                uint64_t generation, bool last = false);
    void show(const plat::VideoFrame& picture, plat::Ticks pts, plat::Ticks duration, uint64_t generation);
    void publishDiagnostics();
    void fail(const std::string& message);

    // On `decodeQueue_`.
    void decode(const plat::VideoSample&, uint64_t generation);
    bool makeSession(const plat::VideoSample&, uint64_t generation);
    // Hands the session's finished pictures to the queue, timed from `submittedAt` when their
    // sample's own time is unknown.
    void deliver(uint64_t generation, double submittedAt);
    // The end of the run: the session gives up what it holds, then the last frames show.
    void drainSession(uint64_t generation);
    void dropSession();

    plat::SerialQueue queue_{"orbeline.deinterlace", plat::Priority::userInitiated};
    plat::SerialQueue decodeQueue_{"orbeline.deinterlace.decode", plat::Priority::userInitiated};
    Generation live_;
    const std::shared_ptr<plat::VideoRenderer> renderer_;
    const std::shared_ptr<plat::RenderClock> synchronizer_;
    const bool software_;

    // Decode side.
    std::unique_ptr<plat::VideoDecoder> session_;
    std::shared_ptr<const plat::VideoFormat> sessionFormat_;
    int sessionThreads_ = 0;
    bool needKey_ = true, keyAfterError_ = false;
    std::map<plat::Ticks, double> submittedAt_;  // by presentation time, for the decode latency
    SwsContext* scaler_ = nullptr;

    // Queue side.
    // Each sample keeps the generation it was handed in under: one that arrives, or is still
    // pending, after a flush belongs to the run before it and is decoded by nobody.
    struct Pending {
        plat::VideoSample sample;
        uint64_t generation = 0;
    };
    std::vector<Pending> pending_;
    size_t pendingHead_ = 0;
    int inFlight_ = 0;
    std::vector<Frame> reorder_;
    std::optional<Frame> prev_, cur_;
    plat::Ticks lastDuration_ = plat::kTicksPerSecond / 25;
    std::deque<plat::Ticks> ahead_;
    plat::WorkItem timer_;
    std::optional<plat::Ticks> timerTarget_;
    std::unique_ptr<plat::FramePool> pool_;
    bool stopped_ = false, announced_ = false, warming_ = true;
    bool ending_ = false;                // finish() came: the last samples are on their way
    std::atomic<bool> finished_{false};  // the last picture went to the renderer
    std::optional<plat::Ticks> lastShown_;  // time of the newest picture handed to the renderer
    std::optional<plat::Ticks> warmedThrough_;
    int slowSeconds_ = 0;
    bool slow_ = false;
    int64_t submitted_ = 0, scanned_ = -1;
    mutable std::mutex publishedLock_;
    Diagnostics published_;
    Diagnostics diag_;
    Window window_;
    double windowAt_ = 0;
    bool wasStarved_ = false;
};

}  // namespace ob
