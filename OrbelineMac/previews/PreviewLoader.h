// Carries out preview grabs: fetches a channel until the core's preview decoder holds one
// keyframe with its parameter sets (HTTP and HTTPS streams, HLS followed down to one segment),
// decodes that keyframe into a small NV12 picture and reports the outcome. Jobs live on
// "orbeline.preview", decoding runs on "orbeline.preview.decode".
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <orbeline/ffi.h>

#include "engine/VideoDecode.h"
#include "library/HostRewrite.h"
#include "platform/exec/SerialQueue.h"
#include "platform/net/HttpClient.h"
#include "previews/PreviewTypes.h"

namespace ob {

class PreviewLoader final : public PreviewGrabber, public std::enable_shared_from_this<PreviewLoader> {
public:
    static constexpr int64_t kLiveBudget = 1572864;       // 1.5 MiB of a live stream
    static constexpr int64_t kSegmentLength = 2097152;    // 2 MiB of a segment without a range
    static constexpr size_t kMaxPlaylist = 262144;        // 256 KiB of playlist text
    static constexpr int kMaxPlaylistSteps = 3;

    static std::shared_ptr<PreviewLoader> make();
    ~PreviewLoader() override;

    void setOnFinish(OnFinish onFinish) override;
    void start(uint64_t job, Channel channel, int size) override;
    void cancel(uint64_t job) override;

    // For tests: jobs still running, and whether a decoder is held and for which key. Not
    // callable from the loader's own queues.
    size_t runningJobs();
    std::string decoderKey();

    // "软解（…）": the summary's words for a picture decoded in software on this system.
    static const std::string& softwarePathText();

private:
    struct Job;
    class Transfer;
    struct GrabFree {
        void operator()(PreviewDecoder* decoder) const { ffi_preview_free(decoder); }
    };
    using Grab = std::unique_ptr<PreviewDecoder, GrabFree>;

    PreviewLoader();
    void startJob(uint64_t id, Channel channel, int size);
    void cancelJob(uint64_t id);
    void request(const std::shared_ptr<Job>& job, const std::string& url, int64_t offset, int64_t length, bool live,
                 bool fromPlaylist);
    bool transferRedirect(uint64_t token, const plat::HttpResponse& response, plat::HttpRequest& next);
    bool transferResponse(uint64_t token, const plat::HttpResponse& response);
    void transferData(uint64_t token, std::span<const uint8_t> data);
    void transferComplete(uint64_t token, std::optional<plat::NetError> error);
    void stopTransfer(const std::shared_ptr<Job>& job);
    void playlistReceived(const std::shared_ptr<Job>& job, std::string text, const std::string& url);
    void grabFrame(const std::shared_ptr<Job>& job);

    // UDP and RTP grabs: one at a time, through the UDP slot.
    void startUdp(const std::shared_ptr<Job>& job);
    void releaseUdp(const std::shared_ptr<Job>& job);
    void udpReceived(const std::shared_ptr<Job>& job, std::span<const uint8_t> data);
    void dropReceiver(Job& job);

    // RTMP and RTSP grabs: the decoder runs the session over a stream connection.
    void startPull(const std::shared_ptr<Job>& job, std::string url, const std::string& scheme);
    void flushOutput(Job& job);
    void pullReceive(const std::shared_ptr<Job>& job);
    void pullReceived(const std::shared_ptr<Job>& job, std::span<const uint8_t> data, bool ended);
    void dropConnection(Job& job);
    void finish(const std::shared_ptr<Job>& job, const std::string& message, bool unsupported);
    std::shared_ptr<Job> jobOfTransfer(uint64_t token) const;
    int elapsedMs(const Job& job) const;

    struct Decoded;
    Decoded decodeKeyframe(const plat::VideoSample& sample, const plat::VideoFormat& format, int32_t codec,
                           int32_t interlace, int width);
    void reportDecoded(const std::shared_ptr<Job>& job, Decoded decoded, int32_t interlace);
    void releaseDecoder();

    // Declared first so they are destroyed last, after the transfers that run on them.
    plat::SerialQueue queue_;
    plat::SerialQueue decodeQueue_;
    std::unique_ptr<plat::HttpClient> client_;
    std::unique_ptr<plat::HttpGroup> session_;

    std::mutex finishLock_;
    OnFinish onFinish_;

    // Loader queue only.
    std::unordered_map<uint64_t, std::shared_ptr<Job>> jobs_;
    std::unordered_map<uint64_t, std::shared_ptr<Job>> byTask_;
    uint64_t nextTransfer_ = 1;
    uint64_t nextPull_ = 0;
    bool udpBusy_ = false;
    std::deque<std::shared_ptr<Job>> udpWaiting_;

    // Decode queue only.
    std::unique_ptr<plat::VideoDecoder> vt_;
    VideoDecode::Path vtPath_ = VideoDecode::Path::hardware;
    std::string vtKey_;
    std::optional<plat::VideoFormat> vtFormat_;
};

}  // namespace ob
