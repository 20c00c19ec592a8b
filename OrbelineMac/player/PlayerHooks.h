// The six process-wide slots through which the player asks the rest of the application for
// remembered choices. Each answers its default until the shell fills it at launch; callers read
// the slot at the moment of each call. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge/Model.h"

namespace ob {

struct PlayerHooks {
    // The remembered audio track index of the channel, -1 for none.
    static std::function<int(const Channel&)> audioChoice;
    // The remembered video rendition key, empty for none.
    static std::function<std::string(const Channel&)> videoChoice;
    // Remembers the key for the channel; the empty key forgets it.
    static std::function<void(const Channel&, const std::string&)> setVideoChoice;
    // Records that playback started.
    static std::function<void()> playbackStarted;
    // The engine chosen for the channel, else the "engine" setting; "system" is the system player.
    static std::function<std::string(const Channel&)> engineChoice;
    // The id of the source the channel belongs to.
    static std::function<std::optional<std::string>(const Channel&)> sourceID;

    // Puts every slot back to its default (tests).
    static void reset();
};

}  // namespace ob
