#include "network/LatencyStore.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <variant>

#include "network/UdpAddress.h"
#include "bridge/HostHeaders.h"
#include "library/HostRewrite.h"
#include "platform/exec/MainQueue.h"
#include "platform/net/UrlPolicy.h"
#include "network/NetQueue.h"

namespace ob {

LatencyStore::LatencyStore(const plat::Clock& clock) : clock_(clock) {}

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
    measuredAt_[address] = clock_.wall();
    slot(address).setValue(latency);
}

std::optional<plat::TimePoint> LatencyStore::measuredAt(const std::string& address) const {
    const auto found = measuredAt_.find(address);
    if (found == measuredAt_.end()) return std::nullopt;
    return found->second;
}

void LatencyStore::setPlaying(bool playing) {
    const bool was = playing_;
    playing_ = playing;
    if (!was && playing) cancelAll();
    pump();
    if (was != playing && playingObserver_) playingObserver_();
}

bool LatencyStore::multicastRecentlyReachable() const {
    constexpr auto kRecent = std::chrono::seconds(600);
    const plat::TimePoint now = clock_.wall();
    for (const auto& [address, date] : measuredAt_) {
        if (now - date >= kRecent) continue;
        const auto slot = slots_.find(address);
        if (slot == slots_.end()) continue;
        const std::optional<Latency> value = slot->second->value();
        if (!value || value->kind != Latency::Kind::ms) continue;
        std::string scheme = address.substr(0, 4);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (scheme != "rtp:" && scheme != "udp:") continue;
        const auto parsed = UdpSource::parse(address);
        if (const auto* source = std::get_if<UdpSource>(&parsed); source && source->multicast) return true;
    }
    return false;
}


// One probe's transfer, on the net queue: the first byte (or the end of an empty body) of an
// answer with a status below 400 is the measurement; anything else is a failure.
class LatencyStore::Probe final : public plat::HttpTaskDelegate, public std::enable_shared_from_this<Probe> {
public:
    Probe(std::shared_ptr<HostRewrite::Redirects> redirects, std::function<void(std::optional<int>)> done)
        : redirects_(std::move(redirects)), done_(std::move(done)) {}

    void begin(plat::HttpGroup& session, plat::HttpRequest request) {
        netQueue().async([self = shared_from_this(), &session, request = std::move(request)]() mutable {
            if (self->finished_) return;
            self->started_ = plat::systemClock().uptime();
            self->task_ = session.start(std::move(request), self);
        });
    }

    // Any thread: the transfer ends without a result.
    void cancel() {
        netQueue().async([self = shared_from_this()] {
            self->finished_ = true;
            self->task_.cancel();
        });
    }

    bool willRedirect(const plat::HttpResponse& response, plat::HttpRequest& next) override {
        if (!redirects_) return true;
        HostRewrite::Request proposed{next.url, {}};
        for (const auto& header : next.headers) proposed.headers.push_back({header.name, header.value});
        std::optional<std::string> location;
        if (auto value = plat::headerValue(response.headers, "Location")) location = std::string(*value);
        const auto followed = redirects_->willRedirect(proposed, location);
        if (!followed) {
            finish(std::nullopt);
            return false;
        }
        next.url = followed->url;
        for (const auto& header : followed->headers) plat::setHeader(next.headers, header.name, header.value);
        return true;
    }

    bool didReceiveResponse(const plat::HttpResponse& response) override {
        if (response.status < 200 || response.status >= 400) {
            finish(std::nullopt);
            return false;
        }
        return true;
    }

    void didReceiveData(std::span<const uint8_t> data) override {
        if (data.empty() || finished_) return;
        finish(elapsedMs());
        task_.cancel();
    }

    void didComplete(std::optional<plat::NetError> error) override {
        if (error) finish(std::nullopt);
        else finish(elapsedMs());
    }

private:
    int elapsedMs() const { return int((plat::systemClock().uptime() - started_) * 1000); }

    void finish(std::optional<int> result) {
        if (finished_) return;
        finished_ = true;
        plat::MainQueue::post([done = std::move(done_), result] { done(result); });
    }

    std::shared_ptr<HostRewrite::Redirects> redirects_;
    std::function<void(std::optional<int>)> done_;
    plat::HttpTask task_;
    double started_ = 0;
    bool finished_ = false;  // net queue only
};

plat::HttpGroup& LatencyStore::probeSession() {
    if (!session_) session_ = std::make_unique<plat::HttpGroup>(netHttp(), 2);
    return *session_;
}

void LatencyStore::cancelAll() {
    queue.clear();
    for (auto& [address, task] : tasks_) {
        task->cancelled = true;
        if (task->probe) task->probe->cancel();
    }
    tasks_.clear();
}

void LatencyStore::pump() {
    while (true) {
        if ((playing_ && !tasks_.empty()) || (!playing_ && tasks_.size() >= 4)) return;
        if (queue.empty()) return;
        Channel channel = std::move(queue.front());
        queue.pop_front();
        auto task = std::make_shared<Task>();
        const std::string address = channel.url;
        std::weak_ptr<bool> alive = alive_;
        std::weak_ptr<Task> weakTask = task;
        // A task already stored for the address is replaced without being cancelled.
        tasks_[address] = task;
        measure(channel, [this, alive, weakTask, address](std::optional<int> ms) {
            auto task = weakTask.lock();
            if (alive.expired() || !task || task->cancelled) return;
            record(ms ? Latency::of(*ms) : Latency::timedOut(), address);
            tasks_.erase(address);
            pump();
        });
    }
}

void LatencyStore::measure(const Channel& channel, std::function<void(std::optional<int>)> done) {
    if (plat::hasForbiddenUrlCharacters(channel.url) || !plat::parseUrl(channel.url)) {
        plat::MainQueue::post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    HostRewrite::Request first{channel.url, {}};
    first.setField("User-Agent", channel.userAgent.empty() ? "Orbeline" : channel.userAgent);
    if (!channel.referer.empty()) first.setField("Referer", channel.referer);
    for (const auto& header : channel.headers) first.setField(header.name, header.value);
    HostRewrite::Prepared prepared;
    try {
        prepared = HostRewrite::request(std::move(first), [channel](const std::string& from, HostRewrite::Request& next) {
            HostHeaders::apply([&](const std::string& name, const std::string& value) { next.setField(name, value); },
                               from, channel);
        });
    } catch (const HostRewrite::Loop&) {
        plat::MainQueue::post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    plat::HttpRequest request;
    request.url = prepared.request.url;
    request.origin = plat::UrlOrigin::probe;
    request.connectTimeout = 3;
    request.idleTimeout = 3;
    for (const auto& header : prepared.request.headers) plat::setHeader(request.headers, header.name, header.value);
    auto probe = std::make_shared<Probe>(prepared.redirects, std::move(done));
    if (const auto task = tasks_.find(channel.url); task != tasks_.end() && !task->second->probe)
        task->second->probe = probe;
    probe->begin(probeSession(), std::move(request));
}

}  // namespace ob
