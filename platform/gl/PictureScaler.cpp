/*
 * Carries out the header's scaler. scale() and retire() queue work under lock_, start the worker
 * on first use and wake it. run() takes the whole queue at once, releases retired pictures and
 * converts the pending one outside the lock, then calls done_ on the worker. CachedScaler keeps
 * one swscale context on the worker and rebuilds it only when frame size, pixel format, target
 * size or colour tags change. The destructor sets stop_ and joins, so a conversion already running
 * finishes and calls done_ first, while a queued one is never converted.
 */
#include "platform/gl/PictureScaler.h"

#include "platform/exec/ThreadName.h"
#include "platform/gl/FrameColour.h"

#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace ob::plat {

namespace {

struct ScalerDeleter {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

// One scaler kept while pictures keep their layout and the view its size.
class CachedScaler {
public:
    QImage scale(const VideoFrame& picture, QSize size) {
        const AVFrame* frame = picture.frame.get();
        // A missing frame or an empty size gives a null image, which done_ still receives.
        if (!frame || frame->width <= 0 || frame->height <= 0 || size.width() < 1 || size.height() < 1) return {};
        const auto [bt709, fullRange] = frameColour(*frame);
        const Key key{frame->width, frame->height, frame->format, size.width(), size.height(), bt709, fullRange};
        if (!scaler_ || !(key == key_)) {
            // Shrinking averages (no aliasing, and cheaper than bilinear); enlarging interpolates.
            const bool shrinks = size.width() <= frame->width && size.height() <= frame->height;
            scaler_.reset(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), size.width(),
                                         size.height(), AV_PIX_FMT_BGRA, shrinks ? SWS_AREA : SWS_BILINEAR, nullptr,
                                         nullptr, nullptr));
            // On failure scaler_ stays null, so the next picture tries again.
            if (!scaler_) return {};
            const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
            // The source range follows the frame's tag and the output is full range. Brightness 0
            // and contrast and saturation of 1 << 16 (1.0 in swscale's 16.16 fixed point) leave
            // the picture unchanged.
            sws_setColorspaceDetails(scaler_.get(), coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                     1 << 16);
            // The key is stored only once a context exists for it.
            key_ = key;
        }
        // BGRA in memory is Qt's 0xAARRGGBB on a little-endian machine; swscale writes opaque alpha.
        QImage image(size, QImage::Format_RGB32);
        if (image.isNull()) return {};
        uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
        int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
        // sws_scale returns the height of the output slice; zero or less counts as a failed
        // conversion.
        if (sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0) return {};
        return image;
    }

private:
    struct Key {
        int width = 0, height = 0, format = -1, targetWidth = 0, targetHeight = 0;
        bool bt709 = false, fullRange = false;
        bool operator==(const Key&) const = default;
    };
    std::unique_ptr<SwsContext, ScalerDeleter> scaler_;
    Key key_;
};

}  // namespace

PictureScaler::PictureScaler(Done done) : done_(std::move(done)) {}

PictureScaler::~PictureScaler() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PictureScaler::scale(const VideoFrame& picture, QSize size) {
    {
        std::lock_guard guard(lock_);
        // A request a newer one overtakes is dropped, on the worker thread like the rest.
        if (pending_) retired_.push_back(std::move(pending_->first));
        pending_ = std::make_pair(picture, size);
        // The thread starts with the first picture: a view that never shows one costs nothing.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void PictureScaler::retire(VideoFrame picture) {
    {
        std::lock_guard guard(lock_);
        retired_.push_back(std::move(picture));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

// A fresh context for each call: nothing is cached between calls.
QImage PictureScaler::scaled(const VideoFrame& picture, QSize size) { return CachedScaler().scale(picture, size); }

void PictureScaler::run() {
    setCurrentThreadName("orbeline.vscale");
    // Only the worker touches this scaler, so its context needs no lock.
    CachedScaler scaler;
    std::unique_lock held(lock_);
    while (true) {
        wake_.wait(held, [this] { return stop_ || pending_.has_value() || !retired_.empty(); });
        // Stop wins over queued work: a pending job is left unconverted.
        if (stop_) return;
        std::vector<VideoFrame> retired = std::exchange(retired_, {});
        std::optional<std::pair<VideoFrame, QSize>> job = std::exchange(pending_, std::nullopt);
        // Unlocked while converting and releasing, so scale() and retire() callers do not wait on
        // the work.
        held.unlock();
        retired.clear();
        if (job) {
            QImage image = scaler.scale(job->first, job->second);
            done_(job->first, std::move(image));
            // Drops the worker's reference before lock_ is taken again, so a picture's release
            // never happens with lock_ held.
            job.reset();
        }
        held.lock();
    }
}

}  // namespace ob::plat
