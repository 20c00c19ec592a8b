// A stand-in for the video view in the player benchmarks: it pulls the picture due now sixty
// times a second, as the display does, and notes when its renderer last became ready for display
// (the moment the engine's first-frame event comes from).
#pragma once

#include "platform/exec/MainQueue.h"
#include "platform/media/VideoRenderer.h"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace ob::bench {

inline std::optional<std::chrono::steady_clock::time_point> lastReady;

class DisplayPull final : public QWidget {
public:
    explicit DisplayPull(std::shared_ptr<plat::VideoRenderer> renderer) : renderer_(std::move(renderer)) {
        QObject::connect(&ticker_, &QTimer::timeout, this, [this] { renderer_->frameForDisplay(renderer_->clock()->hostNow()); });
        ticker_.start(16);
        listener_ = renderer_->onReadyForDisplayChanged([watched = renderer_] {
            plat::MainQueue::post([watched] {
                if (watched->readyForDisplay()) lastReady = std::chrono::steady_clock::now();
            });
        });
    }
    ~DisplayPull() override { renderer_->removeListener(listener_); }

private:
    std::shared_ptr<plat::VideoRenderer> renderer_;
    QTimer ticker_;
    uint64_t listener_ = 0;
};

}  // namespace ob::bench
