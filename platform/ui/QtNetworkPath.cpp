/*
 * Adapts Qt's QNetworkInformation to the NetworkPath interface. The constructor loads the default
 * backend if none is loaded yet and subscribes to its reachability, transport-medium and metered
 * signals, each of which calls report. report reads a fresh Status through current and hands it to
 * every listener registered with onChange. The Subscription each registration returns erases its
 * listener by token. Without a backend, current returns a default Status and no signal ever fires.
 */
#include "platform/ui/QtNetworkPath.h"

#include <QMetaObject>
#include <QNetworkInformation>

#include <map>

namespace ob::plat {

namespace {

class QtNetworkPath final : public NetworkPath {
public:
    QtNetworkPath() {
        // The default backend is loaded only when no instance exists yet; if loading fails,
        // instance() stays null and the path stays silent.
        if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
        info_ = QNetworkInformation::instance();
        if (!info_) return;
        // A functor connected without a context object stays connected until the sender is
        // destroyed, so the connections are kept for the destructor to cut.
        auto changed = [this] { report(); };
        connections_.push_back(QObject::connect(info_, &QNetworkInformation::reachabilityChanged, changed));
        connections_.push_back(QObject::connect(info_, &QNetworkInformation::transportMediumChanged, changed));
        connections_.push_back(QObject::connect(info_, &QNetworkInformation::isMeteredChanged, changed));
    }

    ~QtNetworkPath() override {
        for (const auto& connection : connections_) QObject::disconnect(connection);
    }

    Status current() const override {
        if (!info_) return {};
        Status status;
        const auto reachability = info_->reachability();
        // Unknown counts as satisfied, so a backend that cannot tell does not stop anything;
        // Disconnected, Local or Site read as unsatisfied.
        status.satisfied = reachability == QNetworkInformation::Reachability::Online ||
                           reachability == QNetworkInformation::Reachability::Unknown;
        const auto features = info_->supportedFeatures();
        if (features.testFlag(QNetworkInformation::Feature::TransportMedium))
            status.onWiFi = info_->transportMedium() != QNetworkInformation::TransportMedium::Cellular;
        if (features.testFlag(QNetworkInformation::Feature::Metered)) status.expensive = info_->isMetered();
        return status;
    }

    Subscription onChange(std::function<void(Status)> changed) override {
        // Tokens start at 1 and only grow, so a removed token is never reused and erasing it twice
        // does nothing.
        const uint64_t token = nextToken_++;
        listeners_[token] = std::move(changed);
        return Subscription([this, token] { listeners_.erase(token); });
    }

private:
    void report() {
        const Status status = current();
        // Listeners are copied first, so one may subscribe or unsubscribe during the call without
        // invalidating the loop; a listener removed mid-report still gets this one report.
        auto listeners = listeners_;
        for (auto& [token, listener] : listeners) listener(status);
    }

    QNetworkInformation* info_ = nullptr;
    std::vector<QMetaObject::Connection> connections_;
    std::map<uint64_t, std::function<void(Status)>> listeners_;
    uint64_t nextToken_ = 1;
};

}  // namespace

std::unique_ptr<NetworkPath> makeSystemNetworkPath() { return std::make_unique<QtNetworkPath>(); }

}  // namespace ob::plat
