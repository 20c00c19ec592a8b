// What a preview grab hands back, and the interface the preview store plans grabs through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/Model.h"
#include "engine/VideoDecode.h"
#include "platform/media/VideoFormat.h"

namespace ob {

// A card's picture: an immutable NV12 frame (limited range), at most 384 pixels wide.
using Picture = std::shared_ptr<const plat::VideoFrame>;

// The outcome of one grab.
struct PreviewResult {
    std::string name;                // the channel's name
    std::optional<std::string> url;  // the channel's address
    std::optional<int> ttfb;         // milliseconds to the first response or bytes
    Picture image;
    bool unsupported = false;  // permanent: not grabbed again until the user refreshes the card
    std::string summary;       // the outcome, ending in "，" + elapsed milliseconds + " ms"
    int64_t bytes = 0;
    std::optional<VideoDecode::Path> path;
    bool cancelled = false;
};

// Carries out grabs; start and cancel return at once and the work runs on the grabber's own
// queue, which also calls onFinish once per job.
class PreviewGrabber {
public:
    using OnFinish = std::function<void(uint64_t job, PreviewResult)>;

    virtual ~PreviewGrabber() = default;
    virtual void setOnFinish(OnFinish onFinish) = 0;
    virtual void start(uint64_t job, Channel channel, int size) = 0;
    virtual void cancel(uint64_t job) = 0;
};

}  // namespace ob
