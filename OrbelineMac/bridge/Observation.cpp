#include "bridge/Observation.h"

#include <algorithm>

#include "platform/exec/MainQueue.h"

namespace ob {

namespace {

// Guards every registrar's waiting table and every tracking's callback and entries.
std::mutex& deliveryLock() {
    static std::mutex lock;
    return lock;
}

struct AccessRecord {
    std::weak_ptr<ObservationRegistrar> registrar;
    std::string key;
};

// Scopes open on this thread, innermost last.
thread_local std::vector<std::vector<AccessRecord>> openScopes;

}  // namespace

class ObservationTracking {
public:
    struct Entry {
        std::weak_ptr<ObservationRegistrar> registrar;
        std::string key;
    };
    std::function<void()> onChange;  // empty once delivered
    std::vector<Entry> entries;
};

void ObservationRegistrar::access(std::string_view key) {
    if (openScopes.empty()) return;
    if (mainThreadOnly_ && !plat::MainQueue::isMainThread()) return;
    openScopes.back().push_back({weak_from_this(), std::string(key)});
}

void ObservationRegistrar::willSet(std::string_view key) {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard hold(deliveryLock());
        const auto found = waiting_.find(std::string(key));
        if (found == waiting_.end()) return;
        std::vector<std::shared_ptr<ObservationTracking>> list = std::move(found->second);
        waiting_.erase(found);
        for (const auto& tracking : list) {
            if (!tracking->onChange) continue;
            callbacks.push_back(std::move(tracking->onChange));
            tracking->onChange = nullptr;
            for (const auto& entry : tracking->entries) {
                const std::shared_ptr<ObservationRegistrar> other = entry.registrar.lock();
                if (!other || (other.get() == this && entry.key == key)) continue;
                const auto waitingList = other->waiting_.find(entry.key);
                if (waitingList == other->waiting_.end()) continue;
                std::erase(waitingList->second, tracking);
                if (waitingList->second.empty()) other->waiting_.erase(waitingList);
            }
            tracking->entries.clear();
        }
    }
    // Outside the lock: a callback may read and write observed properties.
    for (const auto& callback : callbacks) callback();
}

size_t ObservationRegistrar::waitingCount(std::string_view key) const {
    std::lock_guard hold(deliveryLock());
    const auto found = waiting_.find(std::string(key));
    return found == waiting_.end() ? 0 : found->second.size();
}

void withObservationTracking(const std::function<void()>& apply, std::function<void()> onChange) {
    openScopes.emplace_back();
    struct Close {
        ~Close() { openScopes.pop_back(); }
    };
    std::vector<AccessRecord> records;
    {
        Close close;
        apply();
        records = std::move(openScopes.back());
    }
    if (records.empty()) return;
    auto tracking = std::make_shared<ObservationTracking>();
    tracking->onChange = std::move(onChange);
    for (const auto& record : records) tracking->entries.push_back({record.registrar, record.key});
    std::lock_guard hold(deliveryLock());
    for (const auto& record : records) {
        if (const auto registrar = record.registrar.lock()) registrar->waiting_[record.key].push_back(tracking);
    }
}

namespace {

void observeOnce(const std::weak_ptr<const void>& owner, const std::shared_ptr<std::function<void()>>& handler) {
    withObservationTracking(*handler, [owner, handler] {
        // Runs on the writer's thread before the new value is stored; the handler runs later
        // on the main thread and so sees the new value.
        plat::MainQueue::post([owner, handler] {
            if (owner.expired()) return;
            observeOnce(owner, handler);
        });
    });
}

}  // namespace

void keepObserving(std::weak_ptr<const void> owner, std::function<void()> handler) {
    if (owner.expired()) return;
    observeOnce(owner, std::make_shared<std::function<void()>>(std::move(handler)));
}

}  // namespace ob
