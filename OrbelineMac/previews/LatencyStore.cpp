/*
 * Keeps a latency slot and the wall-clock time of each measurement per address, in two maps keyed
 * the same way. record writes both, and multicastRecentlyReachable joins them by address.
 */
#include "previews/LatencyStore.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <variant>

#include "engine/UdpReceiver.h"

namespace ob {

LatencyStore::LatencyStore(const plat::Clock& clock) : clock_(clock) {}

LatencyStore& LatencyStore::shared() {
    static LatencyStore store;
    return store;
}

LatencyStore::Slot& LatencyStore::slot(const std::string& address) {
    auto& slot = slots_[address];
    // Slots are held through unique_ptr and never removed, so the returned reference stays valid
    // while the store lives.
    if (!slot) slot = std::make_unique<Slot>();
    return *slot;
}

void LatencyStore::record(Latency latency, const std::string& address) {
    // The date is stamped even when the value is equal and observers are not told.
    measuredAt_[address] = clock_.wall();
    slot(address).setValue(latency);
}

std::optional<plat::TimePoint> LatencyStore::measuredAt(const std::string& address) const {
    const auto found = measuredAt_.find(address);
    if (found == measuredAt_.end()) return std::nullopt;
    return found->second;
}

bool LatencyStore::multicastRecentlyReachable() const {
    constexpr auto kRecent = std::chrono::seconds(600);
    const plat::TimePoint now = clock_.wall();
    for (const auto& [address, date] : measuredAt_) {
        // Entries 600 s old or older are skipped, and so are timeouts.
        if (now - date >= kRecent) continue;
        const auto slot = slots_.find(address);
        if (slot == slots_.end()) continue;
        const std::optional<Latency> value = slot->second->value();
        if (!value || value->kind != Latency::Kind::ms) continue;
        // Only the first four characters are lowercased and compared, so an address starting
        // "UDP:" or "Rtp:" passes. Addresses the parser rejects and unicast sources are skipped.
        std::string scheme = address.substr(0, 4);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (scheme != "rtp:" && scheme != "udp:") continue;
        const auto parsed = UdpReceiver::Source::parse(address);
        if (const auto* source = std::get_if<UdpReceiver::Source>(&parsed); source && source->multicast) return true;
    }
    return false;
}

}  // namespace ob
