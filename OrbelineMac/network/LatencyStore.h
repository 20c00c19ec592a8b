// The time to first byte last measured for each channel address, and when: the playback engine
// records what it saw when it opened a channel. Main thread only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridge/Model.h"
#include "bridge/Observation.h"
#include "platform/net/HttpClient.h"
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

    // Set while the player is shown: queued probes are dropped when it turns on, at most one
    // probe runs while it is set, and the preview store re-applies its pause rules on a change.
    bool playing() const { return playing_; }
    void setPlaying(bool playing);
    // The preview store's hook for playing changes.
    void setPlayingObserver(std::function<void()> observer) { playingObserver_ = std::move(observer); }

    // Channels waiting for a probe, first in first out. Callers queue channels, then pump().
    std::deque<Channel> queue;
    // Starts queued probes: at most 4 at once, 1 while playing.
    void pump();
    // Drops the queue and cancels running probes; a cancelled probe records nothing.
    void cancelAll();
    size_t runningProbes() const { return tasks_.size(); }
    // Times a channel's address to the first byte of its answer over HTTP (3 s limit); done is
    // called on the main thread with the milliseconds, or nothing for any failure.
    void measure(const Channel& channel, std::function<void(std::optional<int>)> done);

private:
    class Probe;
    struct Task {
        bool cancelled = false;
        std::shared_ptr<Probe> probe;
    };
    plat::HttpGroup& probeSession();

    const plat::Clock& clock_;
    bool playing_ = false;
    std::function<void()> playingObserver_;
    std::map<std::string, std::unique_ptr<Slot>> slots_;
    std::map<std::string, plat::TimePoint> measuredAt_;
    std::map<std::string, std::shared_ptr<Task>> tasks_;
    std::unique_ptr<plat::HttpGroup> session_;
    // Main-thread work of probes checks that the store still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ob
