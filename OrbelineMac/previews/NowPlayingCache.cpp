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
    return lookupIds(std::move(ids), at, version);
}

const std::unordered_map<int64_t, NowNext>& NowPlayingCache::lookupIds(std::vector<int64_t> ids, TimePoint at,
                                                                      int64_t version) {
    // Whole minutes since 1970, cut toward zero like the seconds.
    const int64_t minute = unixSeconds(at) / 60;
    if (key_ && key_->minute == minute && key_->version == version && key_->ids == ids) return items_;

    // The exact date goes to the guide; the minute only keys the memo. A long list is asked in
    // parts: an answer slot per channel of a hundred thousand is a passing block of tens of
    // megabytes, which the allocator then keeps as resident memory.
    std::unordered_map<int64_t, NowNext> items;
    std::vector<int64_t> part;
    for (size_t from = 0; from < ids.size() || (from == 0 && ids.empty()); from += kQueryPart) {
        const size_t to = std::min(ids.size(), from + kQueryPart);
        const bool whole = from == 0 && to == ids.size();
        if (!whole) part.assign(ids.begin() + std::ptrdiff_t(from), ids.begin() + std::ptrdiff_t(to));
        const std::vector<int64_t>& asked = whole ? ids : part;
        std::vector<std::optional<NowNext>> answers = query_(asked, at);
        const size_t count = std::min(asked.size(), answers.size());
        for (size_t i = 0; i < count; ++i)
            if (answers[i]) items.insert_or_assign(asked[i], std::move(*answers[i]));
        if (whole) break;
    }
    key_ = Key{minute, version, std::move(ids)};
    items_ = std::move(items);
    return items_;
}

}  // namespace ob
