/*
 * Restores the player's hook slots to their defaults.
 */
#include "player/PlayerHooks.h"

#include "bridge/Prefs.h"

namespace ob {

std::string PlayerHooks::defaultEngineChoice(const Channel&) { return Prefs::shared().engine(); }

void PlayerHooks::reset() {
    audioChoice = [](const Channel&) { return int64_t(-1); };
    videoChoice = [](const Channel&) { return std::string(); };
    setVideoChoice = [](const Channel&, const std::string&) {};
    playbackStarted = [] {};
    // The default engine choice reads the "engine" preference at each call, not once at reset.
    engineChoice = defaultEngineChoice;
    sourceID = [](const Channel&) { return std::optional<std::string>(); };
}

}  // namespace ob
