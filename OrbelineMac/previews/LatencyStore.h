// The time to first byte last measured for each channel address, and when: the playback engine
// records what it saw when it opened a channel. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridge/Observation.h"
#include "platform/exec/Clock.h"

namespace ob {

// Milliseconds to the first byte, or a measurement that failed or timed out.
struct Latency {
    enum class Kind { ms, timeout };
    Kind kind = Kind::timeout;
    int ms = 0;

    static Latency of(int milliseconds) { return {Kind::ms, milliseconds}; }
    static Latency timedOut() { return {Kind::timeout, 0}; }
    bool operator==(const Latency& other) const {
        return kind == other.kind && (kind == Kind::timeout || ms == other.ms);
    }
};

class LatencyStore {
public:
    // One address's result; views may observe its value.
    class Slot {
    public:
        std::optional<Latency> value() const { return accessTracked(observation_, "value", value_); }
        void setValue(std::optional<Latency> latency) { withMutation(observation_, "value", value_, latency); }

    private:
        ObservationBox observation_ = ObservationBox::standard();
        Tracked<std::optional<Latency>> value_;
    };

    explicit LatencyStore(const plat::Clock& clock = plat::systemClock());

    static LatencyStore& shared();

    // The slot of an address, made empty on first use; it lives as long as the store.
    Slot& slot(const std::string& address);
    // Stamps the address with the current date and stores the result; an equal result leaves the
    // slot's observers alone.
    void record(Latency latency, const std::string& address);
    std::optional<plat::TimePoint> measuredAt(const std::string& address) const;
    // True when some multicast udp: or rtp: address gave data less than 600 s ago, so the local
    // network can receive multicast and a silent channel is that channel's own problem.
    bool multicastRecentlyReachable() const;

private:
    const plat::Clock& clock_;
    std::map<std::string, std::unique_ptr<Slot>> slots_;
    std::map<std::string, plat::TimePoint> measuredAt_;
};

}  // namespace ob
