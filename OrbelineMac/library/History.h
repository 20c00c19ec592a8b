// Catch-up programmes watched (History) and positions reached in on-demand streams (VodResume).
// Main thread only; each list is loaded on first use and saved whole after every change.
#pragma once

#include "bridge/Model.h"
#include "platform/store/Defaults.h"

#include <optional>
#include <string>
#include <vector>

namespace ob {

class History {
public:
    struct Entry {
        std::string channel;  // "c"
        double start = 0;     // "s", seconds since 1970
        double stop = 0;      // "e"
        std::string title;    // "t"
        double pos = 0;       // "p"
        double at = 0;        // "a"
        std::optional<std::string> group;    // "g"
        std::optional<std::string> profile;  // "f"
        bool operator==(const Entry&) const = default;
    };

    explicit History(plat::Defaults& defaults) : defaults_(defaults) {}

    static constexpr size_t maxEntries = 200;
    static constexpr double maxAgeSeconds = 691200;
    // A stored history larger than this is not read: it cannot hold 200 sane entries.
    static constexpr size_t maxStoredBytes = 4 * 1024 * 1024;

    bool contains(const Channel& channel, double start);
    void record(const Channel& channel, const Programme& programme, double positionSeconds,
                std::optional<std::string> sourceID = std::nullopt);
    const std::vector<Entry>& list();
    int64_t version() const { return version_; }
    // Seconds since 1970; tests replace it.
    std::function<double()> now;

private:
    bool matches(const Entry& entry, const Channel& channel, const std::optional<std::string>& sourceID) const;
    void save();

    plat::Defaults& defaults_;
    std::optional<std::vector<Entry>> list_;
    int64_t version_ = 0;
};

class VodResume {
public:
    struct Entry {
        std::string url;   // "u"
        double pos = 0;    // "p", whole seconds
        double duration = 0;  // "d"
        double at = 0;     // "a"
        bool operator==(const Entry&) const = default;
    };

    explicit VodResume(plat::Defaults& defaults) : defaults_(defaults) {}

    static constexpr size_t maxEntries = 200;
    static constexpr double maxAgeSeconds = 2592000;

    bool contains(const std::string& url);
    std::optional<double> position(const std::string& url, double duration);
    void store(const std::string& url, double position, double duration);
    void remove(const std::string& url);
    const std::vector<Entry>& list();
    std::function<double()> now;

private:
    void save();

    plat::Defaults& defaults_;
    std::optional<std::vector<Entry>> list_;
};

std::string formatDuration(double seconds);

}  // namespace ob
