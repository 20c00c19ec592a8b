#include "previews/LatencyStore.h"

namespace ob {

LatencyStore& LatencyStore::shared() {
    static LatencyStore store;
    return store;
}

LatencyStore::Slot& LatencyStore::slot(const std::string& address) {
    auto& slot = slots_[address];
    if (!slot) slot = std::make_unique<Slot>();
    return *slot;
}

void LatencyStore::record(Latency latency, const std::string& address) {
    measuredAt_[address] = plat::systemClock().wall();
    slot(address).setValue(latency);
}

std::optional<plat::TimePoint> LatencyStore::measuredAt(const std::string& address) const {
    const auto found = measuredAt_.find(address);
    if (found == measuredAt_.end()) return std::nullopt;
    return found->second;
}

}  // namespace ob
