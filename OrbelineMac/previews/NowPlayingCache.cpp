#include "previews/NowPlayingCache.h"

#include "bridge/Core.h"

namespace ob {

std::shared_ptr<const NowPlayingCache::Items> NowPlayingCache::lookup(const std::vector<Channel>& channels, TimePoint at,
                                                      int64_t version) {
    Key key;
    key.ids.reserve(channels.size());
    for (const Channel& channel : channels) key.ids.push_back(channel.id);
    key.minute = unixSeconds(at) / 60;
    key.version = version;
    if (key_ && *key_ == key) return items_;
    std::vector<std::optional<NowNext>> answers = Core::nowNext(key.ids, at);
    Items items;
    const size_t count = std::min(answers.size(), key.ids.size());
    for (size_t i = 0; i < count; ++i)
        if (answers[i]) items[key.ids[i]] = std::move(*answers[i]);
    key_ = std::move(key);
    items_ = std::make_shared<const Items>(std::move(items));
    return items_;
}

}  // namespace ob
