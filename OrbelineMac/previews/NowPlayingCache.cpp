#include "previews/NowPlayingCache.h"

#include "bridge/Core.h"

namespace ob {

NowPlayingCache::NowPlayingCache() : NowPlayingCache(Query(&Core::nowNext)) {}

NowPlayingCache::NowPlayingCache(Query query) : query_(std::move(query)) {}

const std::unordered_map<int64_t, NowNext>& NowPlayingCache::lookup(const std::vector<Channel>& channels,
                                                                   TimePoint at, int64_t version) {
    std::vector<int64_t> ids;
    ids.reserve(channels.size());
    for (const Channel& channel : channels) ids.push_back(channel.id);
    // Whole minutes since 1970, cut toward zero like the seconds.
    const int64_t minute = unixSeconds(at) / 60;
    if (key_ && key_->minute == minute && key_->version == version && key_->ids == ids) return items_;

    // The exact date goes to the guide; the minute only keys the memo.
    std::vector<std::optional<NowNext>> answers = query_(ids, at);
    std::unordered_map<int64_t, NowNext> items;
    const size_t count = std::min(ids.size(), answers.size());
    items.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (answers[i]) items.insert_or_assign(ids[i], std::move(*answers[i]));
    key_ = Key{minute, version, std::move(ids)};
    items_ = std::move(items);
    return items_;
}

}  // namespace ob
