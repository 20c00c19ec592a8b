// The now/next memo of one view: answers again from memory while the minute, the guide version
// and the channel ids stay the same, so a view can ask on every refresh without a core call.
#pragma once

#include "bridge/Model.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ob {

class NowPlayingCache {
public:
    using Items = std::unordered_map<int64_t, NowNext>;

    // Channel id → now/next, only for channels with guide data. The same answer object comes back
    // while the memo holds, so callers can tell a new answer by its address.
    std::shared_ptr<const Items> lookup(const std::vector<Channel>& channels, TimePoint at, int64_t version);

private:
    struct Key {
        int64_t minute = 0;
        int64_t version = 0;
        std::vector<int64_t> ids;
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> key_;
    std::shared_ptr<const Items> items_ = std::make_shared<const Items>();
};

}  // namespace ob
