// The network path from Qt's network information (NetworkManager). Without a backend the path
// reads as usable Wi-Fi that costs nothing, so missing information never pauses anything.
#pragma once

#include <memory>

#include "platform/net/NetworkPath.h"

namespace ob::plat {

// A path monitor for the main thread.
std::unique_ptr<NetworkPath> makeSystemNetworkPath();

}  // namespace ob::plat
