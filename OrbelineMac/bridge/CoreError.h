// Stand-in for the bridge's core error until the bridge lands.
#pragma once

#include <string>

namespace ob {

struct CoreError {
    std::string message;
    std::string localizedDescription() const { return message; }
    friend bool operator==(const CoreError&, const CoreError&) = default;
};

}  // namespace ob
