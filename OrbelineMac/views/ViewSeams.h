// Where the grid and the guide reach the engine prewarm and the preview store: each entry calls
// the application's shared service unless a test put its own in place (an empty entry does
// nothing), so the views can be driven and checked on their own.
#pragma once

#include "bridge/Model.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ob {

struct PrewarmSeam {
    std::function<void(const Channel&)> start;
    std::function<void()> releaseSoon;
    std::function<void()> cancel;

    static PrewarmSeam& shared();
    // The entries that call Prewarm::shared().
    static PrewarmSeam application();
};

// A card's preview picture: `identity` stays the same object while the picture does, so a card
// converts each picture once.
struct CardPicture {
    std::shared_ptr<const void> identity;
    std::function<QImage()> image;
};

struct PreviewSeam {
    // The channels on screen in display order, with the view that shows them.
    std::function<void(const std::vector<Channel>&, const void* owner)> show;
    std::function<void(const void* owner)> hide;
    std::function<void()> tick;
    // Pauses or resumes the preview scheduler, with the system uptime in milliseconds.
    std::function<void(bool paused, int64_t uptimeMs)> setPaused;
    std::function<void(const Channel&)> refresh;
    // Observed reads of a card's slot: its picture and whether a refresh of it runs.
    std::function<std::optional<CardPicture>(const Channel&)> picture;
    std::function<bool(const Channel&)> refreshing;

    static PreviewSeam& shared();
    // The entries that call PreviewStore::shared().
    static PreviewSeam application();
};

}  // namespace ob
