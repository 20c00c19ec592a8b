// PreviewLoader: grabs of udp and rtp channels. The engine's UDP receiver gathers the stream
// (3 s idle limit, every datagram passed on at once); one such grab runs at a time, the others
// wait for the slot in the order they came.
#include "previews/PreviewLoader.h"
#include "previews/PreviewJob.h"

#include "platform/exec/Clock.h"

namespace ob {

namespace {
constexpr double kUdpIdleLimit = 3.0;
constexpr double kKeyframeLimit = 8.0;
}  // namespace

void PreviewLoader::startUdp(const std::shared_ptr<Job>& job) {
    if (udpBusy_) {
        job->udpQueued = true;
        udpWaiting_.push_back(job);
        return;
    }
    auto parsed = UdpReceiver::Source::parse(job->channel.url);
    if (const auto* message = std::get_if<std::string>(&parsed)) {
        finish(job, message->empty() ? "地址无效" : *message, true);
        return;
    }
    udpBusy_ = true;
    job->udpHolding = true;
    job->grab.reset();
    job->budget = kLiveBudget;
    job->live = true;
    job->grab.reset(ffi_preview_new(uint64_t(job->budget)));
    job->udpStarted = plat::systemClock().uptime();

    auto receiver = std::make_shared<UdpReceiver>();
    job->udp = receiver;
    // The receiver calls on its own thread; everything it says hops to the loader's queue, where
    // only the job's current receiver counts.
    std::weak_ptr<PreviewLoader> loader = weak_from_this();
    std::weak_ptr<Job> weakJob = job;
    std::weak_ptr<UdpReceiver> weakReceiver = receiver;
    auto onQueue = [loader, weakJob, weakReceiver](auto work) {
        auto owner = loader.lock();
        if (!owner) return;
        owner->queue_.async([loader, weakJob, weakReceiver, work = std::move(work)]() mutable {
            auto self = loader.lock();
            auto running = weakJob.lock();
            auto from = weakReceiver.lock();
            if (self && running && from && running->udp == from) work(*self, running);
        });
    };
    auto deliver = [onQueue](std::vector<uint8_t> batch) {
        onQueue([batch = std::move(batch)](PreviewLoader& self, const std::shared_ptr<Job>& running) {
            self.udpReceived(running, batch);
        });
    };
    auto failed = [onQueue](UdpReceiver::Failure failure) {
        onQueue([failure = std::move(failure)](PreviewLoader& self, const std::shared_ptr<Job>& running) {
            self.finish(running, failure.kind == UdpReceiver::Failure::Kind::idle ? "3 秒无数据" : failure.message, false);
        });
    };
    receiver->start(std::get<UdpReceiver::Source>(std::move(parsed)), std::move(deliver), std::move(failed), kUdpIdleLimit, 0);
    job->udpTimer = queue_.after(kKeyframeLimit, [loader, weakJob, weakReceiver] {
        auto self = loader.lock();
        auto running = weakJob.lock();
        auto from = weakReceiver.lock();
        if (self && running && from && running->udp == from) self->finish(running, "8 秒未取得关键帧", false);
    });
}

void PreviewLoader::udpReceived(const std::shared_ptr<Job>& job, std::span<const uint8_t> data) {
    if (!job->grab) return;
    if (!job->result.ttfb) job->result.ttfb = int((plat::systemClock().uptime() - job->udpStarted) * 1000);
    job->bytes += int64_t(data.size());
    const uint8_t state = ffi_preview_feed(job->grab.get(), data.data(), data.size());
    switch (state) {
        case 0: return;
        case 1:
            // The slot stays held until the job ends, decoding included.
            dropReceiver(*job);
            grabFrame(job);
            return;
        case 2: {
            const int32_t codec = ffi_preview_codec(job->grab.get());
            const char* name = codec ? ffi_codec_display_name(codec) : nullptr;
            if (codec && name) finish(job, std::string("视频为 ") + name + " 编码，无法硬解", true);
            else finish(job, "非 TS（格式 " + std::to_string(ffi_preview_state(job->grab.get())) + "）", true);
            return;
        }
        case 3: finish(job, "已收 " + std::to_string(job->budget / 1000) + " KB 仍无关键帧", true); return;
        default: finish(job, "未取得关键帧", false); return;
    }
}

void PreviewLoader::dropReceiver(Job& job) {
    job.udpTimer.cancel();
    if (job.udp) job.udp->cancel();
    job.udp.reset();
}

void PreviewLoader::releaseUdp(const std::shared_ptr<Job>& job) {
    if (job->udpQueued) {
        job->udpQueued = false;
        std::erase(udpWaiting_, job);
        return;
    }
    dropReceiver(*job);
    if (!job->udpHolding) return;
    job->udpHolding = false;
    udpBusy_ = false;
    // The slot goes to the oldest waiting job that still runs. One whose address turns out
    // unusable ends without taking it, so the next one is tried rather than left waiting.
    while (!udpBusy_ && !udpWaiting_.empty()) {
        auto next = std::move(udpWaiting_.front());
        udpWaiting_.pop_front();
        next->udpQueued = false;
        const auto running = jobs_.find(next->id);
        if (running != jobs_.end() && running->second == next) startUdp(next);
    }
}

}  // namespace ob
