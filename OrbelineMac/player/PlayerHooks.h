// The six process-wide slots through which the player asks the rest of the application for
// remembered choices. Each answers its default until the application fills it at launch; the
// player reads the slot at the moment of each call. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/Model.h"

namespace ob {

struct PlayerHooks {
    // The "engine" setting.
    static std::string defaultEngineChoice(const Channel&);

    // The remembered audio track index of the channel; -1 for none.
    static inline std::function<int64_t(const Channel&)> audioChoice = [](const Channel&) { return int64_t(-1); };
    // The remembered video rendition key; the empty text for none.
    static inline std::function<std::string(const Channel&)> videoChoice = [](const Channel&) { return std::string(); };
    // Remembers the key for the channel; the empty key forgets it.
    static inline std::function<void(const Channel&, const std::string&)> setVideoChoice =
        [](const Channel&, const std::string&) {};
    // Playback began (play-start stamp, preview quiet time).
    static inline std::function<void()> playbackStarted = [] {};
    // The engine chosen for the channel, else the "engine" setting; "system" means the system player.
    static inline std::function<std::string(const Channel&)> engineChoice = defaultEngineChoice;
    // The id of the source the channel belongs to, or none.
    static inline std::function<std::optional<std::string>(const Channel&)> sourceID =
        [](const Channel&) { return std::optional<std::string>(); };

    // Puts every slot back to its default (tests, and a library that goes away).
    static void reset();
};

}  // namespace ob
