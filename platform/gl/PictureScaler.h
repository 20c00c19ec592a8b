// Scales decoded pictures to the size they are shown at, as RGB images, on one worker thread
// shared by every view: the main thread only copies the result to the screen. The newest
// request wins; one still waiting when a newer one comes is dropped. Any thread.
#pragma once

#include <QImage>
#include <QSize>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/media/VideoFormat.h"

namespace ob::plat {

class PictureScaler {
public:
    // Called on the worker thread with the picture scaled to the asked size (a null image when
    // swscale could not convert it); hand it to the main thread.
    using Done = std::function<void(const VideoFrame&, QImage)>;

    explicit PictureScaler(Done done);
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    void scale(const VideoFrame& picture, QSize size);
    // Lets go of a picture the caller is done with on the worker thread. The last hold on a
    // decoded picture gives its buffer back to the decoder's pool under a lock the decoder's
    // threads take as they allocate, and a main thread waiting there for a decoder thread the
    // system put aside stalls the window.
    void retire(VideoFrame picture);

    // The conversion itself: BT.601 or BT.709 and range from the frame's tags (untagged pictures
    // taller than 576 lines are BT.709, as the GL presenter draws them); averaged when shrinking,
    // bilinear when enlarging.
    static QImage scaled(const VideoFrame& picture, QSize size);

private:
    void run();

    Done done_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::optional<std::pair<VideoFrame, QSize>> pending_;
    std::vector<VideoFrame> retired_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace ob::plat
