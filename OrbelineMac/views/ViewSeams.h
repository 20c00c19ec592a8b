// Where the grid and the guide reach the engine prewarm and the preview store. Each entry does
// nothing until its service is connected, so the views work (and are tested) on their own.
#pragma once

#include "bridge/Model.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <vector>

namespace ob {

struct PrewarmSeam {
    std::function<void(const Channel&)> start;
    std::function<void()> releaseSoon;
    std::function<void()> cancel;

    static PrewarmSeam& shared();
};

struct PreviewSeam {
    // The channels on screen in display order, with the view that shows them.
    std::function<void(const std::vector<Channel>&, const void* owner)> show;
    std::function<void(const void* owner)> hide;
    std::function<void()> tick;
    // Pauses or resumes the preview scheduler, with the system uptime in milliseconds.
    std::function<void(bool paused, int64_t uptimeMs)> setPaused;
    std::function<void(const Channel&)> refresh;
    // The card's preview picture (null when none) and whether a refresh of it runs.
    std::function<QImage(const Channel&)> image;
    std::function<bool(const Channel&)> refreshing;

    static PreviewSeam& shared();
};

}  // namespace ob
