// Observation of model objects: a reader that reads properties inside an observation scope is
// called back once, on the writing thread and before the new value is stored, when any of them
// is about to change; writing an equal value calls nobody.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ob {

class ObservationTracking;

// Keeps, per property, the scopes waiting for its change. Changed only under the one
// process-wide delivery lock.
class ObservationRegistrar : public std::enable_shared_from_this<ObservationRegistrar> {
public:
    // mainThreadOnly: reads are recorded only on the main thread (the fallback registrar's rule);
    // otherwise a read in any thread's open scope is recorded.
    explicit ObservationRegistrar(bool mainThreadOnly) : mainThreadOnly_(mainThreadOnly) {}

    // Records a read of the property for the scope open on this thread, if any.
    void access(std::string_view key);
    // Calls, once each, the scopes waiting for this property; before the value is stored.
    void willSet(std::string_view key);

    // For tests: scopes waiting on a property.
    size_t waitingCount(std::string_view key) const;

private:
    friend class ObservationTracking;
    friend void withObservationTracking(const std::function<void()>&, std::function<void()>);

    const bool mainThreadOnly_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<ObservationTracking>>> waiting_;
};

// The registrar of one observed object; the first field of every observable class.
struct ObservationBox {
    // The registrar every observable object of this application uses: reads register on any thread.
    static ObservationBox standard() { return {std::make_shared<ObservationRegistrar>(false)}; }
    // The fallback registrar: reads register on the main thread only.
    static ObservationBox fallback() { return {std::make_shared<ObservationRegistrar>(true)}; }

    std::shared_ptr<ObservationRegistrar> registrar;
};

// The storage of one observed property.
template <class T>
struct Tracked {
    T value;
};

// Runs apply as an observation scope; onChange is called once when a property read in it is
// about to change.
void withObservationTracking(const std::function<void()>& apply, std::function<void()> onChange);

// The observed read: registers the read and answers the stored value.
template <class T>
const T& accessTracked(const ObservationBox& box, std::string_view key, const Tracked<T>& field) {
    box.registrar->access(key);
    return field.value;
}

// The observed write: an equal value is stored silently; a different one notifies first.
template <class T, class Equal = std::equal_to<T>>
void withMutation(const ObservationBox& box, std::string_view key, Tracked<T>& field, T value, Equal equal = {}) {
    if (equal(field.value, value)) {
        field.value = std::move(value);
        return;
    }
    box.registrar->willSet(key);
    field.value = std::move(value);
}

// Runs handler on the main thread under observation now and again after each change, for as
// long as owner lives. Call it on the main thread.
void keepObserving(std::weak_ptr<const void> owner, std::function<void()> handler);

}  // namespace ob
