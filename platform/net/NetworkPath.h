// What the machine's network path is like right now: usable, on Wi-Fi or wired, and whether it
// is paid for by the byte. Changes are reported on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace ob::plat {

class NetworkPath {
public:
    struct Status {
        bool satisfied = true;
        bool onWiFi = true;  // Wi-Fi or wired: anything but a cellular link
        bool expensive = false;
        bool operator==(const Status&) const = default;
    };

    // Ends a change subscription when destroyed.
    class Subscription {
    public:
        Subscription() = default;
        explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
        Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                end_ = std::exchange(other.end_, nullptr);
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset() {
            if (auto end = std::exchange(end_, nullptr)) end();
        }

    private:
        std::function<void()> end_;
    };

    virtual ~NetworkPath() = default;
    virtual Status current() const = 0;
    virtual Subscription onChange(std::function<void(Status)> changed) = 0;
};

}  // namespace ob::plat
