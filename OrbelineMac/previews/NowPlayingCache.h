// The programme now on air and the next one for a view's channels, asked of the guide at most
// once per minute, guide version and channel list. One per view, on that view's (main) thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bridge/Model.h"

namespace ob {

class NowPlayingCache {
public:
    // The guide query: one answer per id in the same order, all empty when the core fails.
    using Query = std::function<std::vector<std::optional<NowNext>>(const std::vector<int64_t>&, TimePoint)>;

    NowPlayingCache();
    explicit NowPlayingCache(Query query);

    // Channel id -> now/next for the channels that have guide data. The answer stays valid
    // until the next lookup.
    const std::unordered_map<int64_t, NowNext>& lookup(const std::vector<Channel>& channels, TimePoint at,
                                                       int64_t version);
    // The same for the channels' ids, in order.
    const std::unordered_map<int64_t, NowNext>& lookupIds(std::vector<int64_t> ids, TimePoint at, int64_t version);

    // Ids asked of the guide at once.
    static constexpr size_t kQueryPart = 4096;

private:
    struct Key {
        int64_t minute = 0;
        int64_t version = 0;
        std::vector<int64_t> ids;
    };

    Query query_;
    std::optional<Key> key_;
    std::unordered_map<int64_t, NowNext> items_;
};

}  // namespace ob
