#include "library/ScopeChannels.h"

#include <algorithm>

namespace ob {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

void ScopeChannels::addNames() {
    size_t bytes = 0;
    for (const Channel* channel : channels_) bytes += channel->name.size();
    names_.reserve(channels_.size(), bytes);
    for (const Channel* channel : channels_) names_.add(channel->name);
}

std::shared_ptr<const ScopeChannels> ScopeChannels::identityScope(std::shared_ptr<const Playlist> list) {
    auto scope = std::make_shared<ScopeChannels>();
    auto keys = std::make_shared<std::vector<std::string>>();
    std::unordered_map<std::string, uint32_t> seen;
    seen.reserve(list->channels.size());
    for (const Channel& channel : list->channels) {
        if ((channel.id >> 24) != 0) scope->ownSlot_ = false;
        if (!seen.try_emplace(Channel::key(channel.group, channel.name), uint32_t(keys->size())).second) continue;
        scope->channels_.push_back(&channel);
        keys->push_back(Channel::key(channel.group, channel.name));
    }
    seen.clear();
    scope->first_.resize(keys->size());
    for (size_t i = 0; i < keys->size(); ++i) {
        scope->keys_.push_back(&(*keys)[i]);
        scope->first_[i] = uint32_t(i);
        scope->firstOfKey_.emplace((*keys)[i], uint32_t(i));
    }
    scope->addNames();
    scope->owner_ = std::move(list);
    scope->keyOwner_ = std::move(keys);
    return scope;
}

std::shared_ptr<const ScopeChannels> ScopeChannels::allOf(std::shared_ptr<const Playlist> list,
                                                         std::shared_ptr<const LinesMap> lines) {
    const std::vector<Channel>& channels = list->channels;
    // Positions are 32-bit; a list past that (never a real one) gets keys of its own.
    if (!lines || channels.size() >= kNone) return identityScope(std::move(list));
    auto scope = std::make_shared<ScopeChannels>();
    scope->list_ = &channels;
    const int64_t firstId = channels.empty() ? 0 : channels.front().id;
    bool runOn = true;
    for (size_t at = 0; at < channels.size(); ++at) {
        if (channels[at].id != firstId + int64_t(at)) runOn = false;
        if ((channels[at].id >> 24) != 0) scope->ownSlot_ = false;
    }
    if (!runOn) {
        scope->positionOfId_.reserve(channels.size());
        for (size_t at = 0; at < channels.size(); ++at) scope->positionOfId_.try_emplace(channels[at].id, uint32_t(at));
    }
    const auto positionOf = [&](int64_t id) -> uint32_t {
        if (runOn) {
            const int64_t at = id - firstId;
            return at >= 0 && at < int64_t(channels.size()) ? uint32_t(at) : kNone;
        }
        auto found = scope->positionOfId_.find(id);
        return found == scope->positionOfId_.end() ? kNone : found->second;
    };
    // Each key's first channel: the index lists its ids in list order, so the first id is it.
    std::vector<const std::string*> keyAt(channels.size(), nullptr);
    for (const auto& [key, ids] : *lines) {
        if (ids.empty()) continue;
        const uint32_t at = positionOf(ids.front());
        if (at != kNone) keyAt[at] = &key;
    }
    // An index that does not match the list (never made by Library::lineIndex) is not trusted:
    // the keys are made here instead.
    const size_t placed = size_t(std::count_if(keyAt.begin(), keyAt.end(), [](const auto* key) { return key; }));
    if (placed != lines->size()) return identityScope(std::move(list));
    scope->scopeAt_.assign(channels.size(), kNone);
    scope->channels_.reserve(lines->size());
    scope->keys_.reserve(lines->size());
    for (size_t at = 0; at < channels.size(); ++at) {
        if (!keyAt[at]) continue;
        scope->scopeAt_[at] = uint32_t(scope->channels_.size());
        scope->channels_.push_back(&channels[at]);
        scope->keys_.push_back(keyAt[at]);
    }
    scope->addNames();
    scope->lines_ = std::move(lines);
    scope->owner_ = std::move(list);
    return scope;
}

std::shared_ptr<const ScopeChannels> ScopeChannels::listed(std::vector<Channel> channels, std::vector<std::string> keys) {
    auto scope = std::make_shared<ScopeChannels>();
    auto ownChannels = std::make_shared<const std::vector<Channel>>(std::move(channels));
    auto ownKeys = std::make_shared<const std::vector<std::string>>(std::move(keys));
    const size_t count = std::min(ownChannels->size(), ownKeys->size());
    scope->channels_.reserve(count);
    scope->keys_.reserve(count);
    scope->first_.resize(count);
    scope->firstOfKey_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        scope->channels_.push_back(&(*ownChannels)[i]);
        scope->keys_.push_back(&(*ownKeys)[i]);
        if (((*ownChannels)[i].id >> 24) != 0) scope->ownSlot_ = false;
        scope->first_[i] = scope->firstOfKey_.try_emplace((*ownKeys)[i], uint32_t(i)).first->second;
    }
    scope->addNames();
    scope->owner_ = std::move(ownChannels);
    scope->keyOwner_ = std::move(ownKeys);
    return scope;
}

std::shared_ptr<const ScopeChannels> ScopeChannels::plain(std::vector<Channel> channels) {
    auto scope = std::make_shared<ScopeChannels>();
    auto own = std::make_shared<const std::vector<Channel>>(std::move(channels));
    scope->channels_.reserve(own->size());
    for (const Channel& channel : *own) scope->channels_.push_back(&channel);
    scope->owner_ = std::move(own);
    return scope;
}

std::optional<size_t> ScopeChannels::find(std::string_view key) const {
    if (lines_) {
        auto found = lines_->find(key);
        if (found == lines_->end() || found->second.empty()) return std::nullopt;
        const int64_t id = found->second.front();
        uint32_t at = kNone;
        if (positionOfId_.empty()) {
            const int64_t offset = list_->empty() ? -1 : id - list_->front().id;
            if (offset >= 0 && offset < int64_t(list_->size())) at = uint32_t(offset);
        } else if (auto position = positionOfId_.find(id); position != positionOfId_.end()) {
            at = position->second;
        }
        if (at == kNone || scopeAt_[at] == kNone) return std::nullopt;
        return scopeAt_[at];
    }
    auto found = firstOfKey_.find(key);
    if (found == firstOfKey_.end()) return std::nullopt;
    return found->second;
}

ChannelList::ChannelList(std::vector<Channel> channels) : scope_(ScopeChannels::plain(std::move(channels))) {}

ChannelList::ChannelList(std::shared_ptr<const ScopeChannels> scope, std::shared_ptr<const std::vector<size_t>> rows)
    : scope_(std::move(scope)), rows_(std::move(rows)) {}

size_t ChannelList::size() const {
    if (rows_) return rows_->size();
    return scope_ ? scope_->size() : 0;
}

const Channel& ChannelList::operator[](size_t index) const {
    return (*scope_)[rows_ ? (*rows_)[index] : index];
}

std::vector<Channel> ChannelList::copy() const { return std::vector<Channel>(begin(), end()); }

bool operator==(const ChannelList& a, const ChannelList& b) {
    if (a.scope_ == b.scope_ && a.rows_ == b.rows_) return true;
    if (a.size() != b.size()) return false;
    // Rows of one shared scope are mostly the same channels: their addresses settle it.
    for (size_t i = 0; i < a.size(); ++i)
        if (&a[i] != &b[i] && !(a[i] == b[i])) return false;
    return true;
}

bool operator==(const ChannelList& a, const std::vector<Channel>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace ob
