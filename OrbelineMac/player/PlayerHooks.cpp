#include "player/PlayerHooks.h"

#include "bridge/Prefs.h"

namespace ob {

std::function<int(const Channel&)> PlayerHooks::audioChoice = [](const Channel&) { return -1; };
std::function<std::string(const Channel&)> PlayerHooks::videoChoice = [](const Channel&) { return std::string(); };
std::function<void(const Channel&, const std::string&)> PlayerHooks::setVideoChoice = [](const Channel&,
                                                                                         const std::string&) {};
std::function<void()> PlayerHooks::playbackStarted = [] {};
std::function<std::string(const Channel&)> PlayerHooks::engineChoice = [](const Channel&) {
    return Prefs::shared().engine();
};
std::function<std::optional<std::string>(const Channel&)> PlayerHooks::sourceID = [](const Channel&) {
    return std::optional<std::string>();
};

void PlayerHooks::reset() {
    audioChoice = [](const Channel&) { return -1; };
    videoChoice = [](const Channel&) { return std::string(); };
    setVideoChoice = [](const Channel&, const std::string&) {};
    playbackStarted = [] {};
    engineChoice = [](const Channel&) { return Prefs::shared().engine(); };
    sourceID = [](const Channel&) { return std::optional<std::string>(); };
}

}  // namespace ob
