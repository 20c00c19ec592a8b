// A thread-safe memory cache that forgets the least recently used entries beyond a count limit
// and, when given one, a total cost limit. Reads from any thread count as uses.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ob::plat {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
public:
    // 0 for either limit means no limit of that kind.
    explicit LruCache(size_t countLimit = 0, size_t costLimit = 0) : countLimit_(countLimit), costLimit_(costLimit) {}

    std::optional<Value> object(const Key& key) {
        std::lock_guard guard(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        entries_.splice(entries_.end(), entries_, found->second);
        return found->second->value;
    }

    bool contains(const Key& key) const {
        std::lock_guard guard(mutex_);
        return index_.count(key) != 0;
    }

    void set(const Key& key, Value value, size_t cost = 0) {
        std::lock_guard guard(mutex_);
        if (const auto found = index_.find(key); found != index_.end()) {
            totalCost_ -= found->second->cost;
            entries_.erase(found->second);
            index_.erase(found);
        }
        entries_.push_back(Entry{key, std::move(value), cost});
        index_.emplace(key, std::prev(entries_.end()));
        totalCost_ += cost;
        evict();
    }

    void remove(const Key& key) {
        std::lock_guard guard(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return;
        totalCost_ -= found->second->cost;
        entries_.erase(found->second);
        index_.erase(found);
    }

    void removeAll() {
        std::lock_guard guard(mutex_);
        entries_.clear();
        index_.clear();
        totalCost_ = 0;
    }

    void setCountLimit(size_t limit) {
        std::lock_guard guard(mutex_);
        countLimit_ = limit;
        evict();
    }

    size_t count() const {
        std::lock_guard guard(mutex_);
        return entries_.size();
    }

    size_t totalCost() const {
        std::lock_guard guard(mutex_);
        return totalCost_;
    }

private:
    struct Entry {
        Key key;
        Value value;
        size_t cost = 0;
    };

    // The newest entry stays even when it alone exceeds the cost limit.
    void evict() {
        while (entries_.size() > 1 && ((countLimit_ && entries_.size() > countLimit_) ||
                                       (costLimit_ && totalCost_ > costLimit_))) {
            totalCost_ -= entries_.front().cost;
            index_.erase(entries_.front().key);
            entries_.pop_front();
        }
    }

    mutable std::mutex mutex_;
    size_t countLimit_;
    size_t costLimit_;
    size_t totalCost_ = 0;
    std::list<Entry> entries_;
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace ob::plat
