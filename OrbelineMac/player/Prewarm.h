// The engine opened for a pressed channel card, ahead of its activation: at most one, with the
// events it reported meanwhile. The player takes it when the same request is activated within
// 2 s; otherwise it is stopped 0.3 s after the press ends, 2 s after it started, or when the
// application is hidden. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "platform/exec/WorkItem.h"
#include "enginecontract/EngineEvent.h"
#include "enginecontract/PlayerEngine.h"

namespace ob::plat {
class AppVisibility;
}

namespace ob {

class Prewarm {
public:
    struct Key {
        std::string url, userAgent, referer;
        std::vector<Channel::Header> headers;
        bool operator==(const Key&) const = default;
        static Key of(const Channel& channel);
    };
    struct Taken {
        std::shared_ptr<PlayerEngine> engine;
        std::vector<EngineEvent> events;
    };

    static constexpr double releaseDelay = 0.3;
    static constexpr double expiry = 2.0;

    static Prewarm& shared();

    void start(const Channel& channel);
    void releaseSoon();
    std::optional<Taken> take(const Channel& channel);
    void cancel();
    // The application was hidden (drops the prewarm) or shown again; the shell connects these.
    void background() { cancel(); }
    void foreground() {}

    const std::shared_ptr<PlayerEngine>& engine() const { return engine_; }
    const std::vector<EngineEvent>& events() const { return events_; }

private:
    Prewarm();
    ~Prewarm();

    std::shared_ptr<PlayerEngine> engine_;
    std::optional<Key> key_;
    std::vector<EngineEvent> events_;
    plat::WorkItem cancelWork_, expiryWork_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<plat::AppVisibility> visibility_;  // hiding the application drops the prewarm
};

}  // namespace ob
