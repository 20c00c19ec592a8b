// The channels of one scope, each with its item key and its name prepared for search, made once
// and then shared read-only by the grid, the guide and the main window (never copied per view).
// The all scope of the loaded list is made by the library together with the list, off the main
// thread; it points into the published list and its line index instead of copying channels or
// keys. Any thread may make one; once shared it is only read, and whoever drops the last
// reference to a large one does it on the work pool (Library::freeOnPool).
#pragma once

#include "bridge/Model.h"
#include "library/LoadedSource.h"
#include "library/SearchText.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ob {

class ScopeChannels {
public:
    // The all scope of a list and its line index (Library::lineIndex of its channels): the first
    // channel of each identity key, in list order.
    static std::shared_ptr<const ScopeChannels> allOf(std::shared_ptr<const Playlist> list,
                                                      std::shared_ptr<const LinesMap> lines);
    // A scope the library listed (a group, the favourites, other sources), with each channel's
    // item key; channels sharing a key are told apart by the first of them.
    static std::shared_ptr<const ScopeChannels> listed(std::vector<Channel> channels, std::vector<std::string> keys);
    // Channels only, without keys or search texts (a list handed to the guide as it is).
    static std::shared_ptr<const ScopeChannels> plain(std::vector<Channel> channels);

    size_t size() const { return channels_.size(); }
    const Channel& operator[](size_t index) const { return *channels_[index]; }
    const std::string& key(size_t index) const { return *keys_[index]; }
    // The index of the first channel with the item key.
    std::optional<size_t> find(std::string_view key) const;
    // The index of the first channel with the key of the channel at the index.
    size_t first(size_t index) const { return first_.empty() ? index : first_[index]; }
    bool nameContains(size_t index, const SearchText& needle) const { return names_.contains(index, needle); }
    // Every channel is of the loaded list's own slot, so its item key is its identity key alone.
    bool ownSlot() const { return ownSlot_; }

private:
    // The all scope with keys made here, for a list without a matching line index.
    static std::shared_ptr<const ScopeChannels> identityScope(std::shared_ptr<const Playlist> list);
    void addNames();

    // What the channel and key pointers point into.
    std::shared_ptr<const void> owner_;
    std::shared_ptr<const void> keyOwner_;
    std::vector<const Channel*> channels_;
    std::vector<const std::string*> keys_;
    // The all scope finds a key through the line index: its first id, that id's list position,
    // and the scope index at that position.
    std::shared_ptr<const LinesMap> lines_;
    const std::vector<Channel>* list_ = nullptr;
    std::unordered_map<int64_t, uint32_t> positionOfId_;  // empty when ids run on from the first
    std::vector<uint32_t> scopeAt_;
    // A listed scope keeps its own map.
    std::unordered_map<std::string_view, uint32_t> firstOfKey_;
    std::vector<uint32_t> first_;
    SearchTexts names_;
    bool ownSlot_ = true;
};

// The rows of a scope: all of its channels, or those at some of its indexes, held by reference.
// Two lists are equal when they hold equal channels in the same order.
class ChannelList {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Channel;
        using difference_type = std::ptrdiff_t;
        using pointer = const Channel*;
        using reference = const Channel&;
        const_iterator() = default;
        const_iterator(const ChannelList* list, size_t at) : list_(list), at_(at) {}
        reference operator*() const { return (*list_)[at_]; }
        pointer operator->() const { return &(*list_)[at_]; }
        reference operator[](difference_type n) const { return (*list_)[size_t(difference_type(at_) + n)]; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { auto was = *this; ++at_; return was; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { auto was = *this; --at_; return was; }
        const_iterator& operator+=(difference_type n) { at_ = size_t(difference_type(at_) + n); return *this; }
        const_iterator& operator-=(difference_type n) { at_ = size_t(difference_type(at_) - n); return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return difference_type(a.at_) - difference_type(b.at_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        const ChannelList* list_ = nullptr;
        size_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = Channel;

    ChannelList() = default;
    // Takes the channels over as a list of its own.
    ChannelList(std::vector<Channel> channels);
    // The scope's channels at `rows` (all of them, in order, without rows).
    ChannelList(std::shared_ptr<const ScopeChannels> scope, std::shared_ptr<const std::vector<size_t>> rows = nullptr);

    size_t size() const;
    bool empty() const { return size() == 0; }
    const Channel& operator[](size_t index) const;
    const Channel& front() const { return (*this)[0]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    std::vector<Channel> copy() const;
    // Where a list of its own is wanted (the player's zapping list), the rows are copied.
    operator std::vector<Channel>() const { return copy(); }
    const std::shared_ptr<const ScopeChannels>& scope() const { return scope_; }

    friend bool operator==(const ChannelList& a, const ChannelList& b);
    friend bool operator==(const ChannelList& a, const std::vector<Channel>& b);

private:
    std::shared_ptr<const ScopeChannels> scope_;
    std::shared_ptr<const std::vector<size_t>> rows_;
};

}  // namespace ob
