// Choices stored under channel names by an earlier version move to identity keys; source and
// channel options reach the channels of a list; lines of one channel are grouped.
#include "library/Library.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace ob {

namespace {

// Lengths are compared first, so std::equal never reads past the end of b. Each byte goes through
// unsigned char before tolower, which keeps the call defined for bytes above 127. Only single
// bytes are folded, so multibyte UTF-8 letters must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// All or nothing: an absent array, or an array with any element that is not a string, gives
// nullopt. A mixed array is therefore treated like a missing one, while an empty array gives an
// empty vector.
std::optional<std::vector<std::string>> textArray(const std::optional<plat::Array>& array) {
    if (!array) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& value : *array) {
        const auto* text = std::get_if<std::string>(&value);
        if (!text) return std::nullopt;
        out.push_back(*text);
    }
    return out;
}

}  // namespace

// Each of the four choice tables, and the favorites, moves only while its new defaultsKey entry is
// absent, so a second run finds everything done and returns early. With no channels nothing is
// written and the new keys stay absent, because old names can only be matched against a list.
void Library::migrateChoiceKeys(std::string_view id, const std::vector<Channel>& channels) {
    if (channels.empty()) return;
    // A pending favorites list forces favorites to migrate even when the new favorites key already
    // exists.
    auto pending = textArray(defaults_.array(defaultsKey("favoritesPending", id)));
    static const char* const names[] = {"lines", "audio", "kernel", "options"};
    bool needs[4] = {};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        needs[i] = !defaults_.contains(defaultsKey(names[i], id));
        any = any || needs[i];
    }
    const bool favoritesNeed = !defaults_.contains(defaultsKey("favorites", id)) || pending.has_value();
    if (!any && !favoritesNeed) return;

    // A table with no old dict stays empty here. wanted gathers every old name, so byName below
    // indexes only the channels that matter.
    plat::Dict old[4];
    std::unordered_set<std::string> wanted;
    for (int i = 0; i < 4; ++i) {
        if (!needs[i]) continue;
        // Old tables are read under "<name>.<id>", which is not the defaultsKey form they are
        // written under.
        if (auto dict = defaults_.dict(std::string(names[i]) + "." + std::string(id))) old[i] = std::move(*dict);
        for (const auto& entry : old[i]) wanted.insert(entry.first);
    }
    std::vector<std::string> favoriteNames;
    if (favoritesNeed) {
        // Pending names take precedence over the legacy "favorites.<id>" array. With neither of
        // them, no favorite names are carried over.
        if (pending) favoriteNames = *pending;
        else if (auto legacy = textArray(defaults_.array("favorites." + std::string(id)))) favoriteNames = *legacy;
        wanted.insert(favoriteNames.begin(), favoriteNames.end());
    }
    // Each name maps to every channel carrying it, in list order, so a name used in several groups
    // or lines has several entries.
    std::unordered_map<std::string, std::vector<const Channel*>> byName;
    for (const auto& channel : channels)
        if (wanted.count(channel.name)) byName[channel.name].push_back(&channel);

    for (int i = 0; i < 4; ++i) {
        if (!needs[i]) continue;
        plat::Dict migrated;
        for (const auto& [name, value] : old[i]) {
            auto found = byName.find(name);
            if (found == byName.end()) continue;
            std::vector<const Channel*> candidates;
            for (const Channel* channel : found->second) {
                // For "lines" the stored value is an address, and only channels with exactly that
                // url qualify. The other tables accept every channel of the name.
                if (std::string_view(names[i]) == "lines") {
                    const auto* address = std::get_if<std::string>(&value);
                    if (!address || *address != channel->url) continue;
                }
                candidates.push_back(channel);
            }
            if (candidates.empty()) continue;
            // New keys are (group, name), so a value moves only when all candidates share one
            // group. Example: "News" in groups A and B with an audio choice is dropped, while
            // "News" twice in group A yields one key, A/News.
            const bool oneGroup = std::all_of(candidates.begin(), candidates.end(),
                                              [&](const Channel* c) { return c->group == candidates.front()->group; });
            if (oneGroup) migrated.emplace(Channel::key(candidates.front()->group, candidates.front()->name), value);
        }
        // The table is written even when empty. Its new key then exists, so the old dict is not
        // read again.
        defaults_.set(defaultsKey(names[i], id), std::move(migrated));
    }
    if (favoritesNeed) {
        StringSet keys;
        // Favorites already stored under the new key are kept and merged. This matters when a
        // pending list arrives after the first migration.
        if (auto stored = textArray(defaults_.array(defaultsKey("favorites", id)))) keys.insert(stored->begin(), stored->end());
        // Unlike the choice tables, a favorite name found in several groups marks every one of
        // those channels.
        for (const auto& name : favoriteNames)
            if (auto found = byName.find(name); found != byName.end())
                for (const Channel* channel : found->second) keys.insert(Channel::key(channel->group, channel->name));
        defaults_.set(defaultsKey("favorites", id), plat::Array(keys.begin(), keys.end()));
        // With pending removed, whether favorites need migrating again depends only on the new
        // key.
        defaults_.remove(defaultsKey("favoritesPending", id));
    }
}

// Follows the same test as the early return in applyProfileOptions: true when per-channel options
// exist or the profile has non-empty request options.
bool Library::optionsApply(const Profile* profile, const OptionsMap& options) {
    return !options.empty() || (profile && !profile->requestOptions().isEmpty());
}

Playlist Library::applyProfileOptions(const Playlist& list, const Profile* profile, const OptionsMap& options) {
    std::optional<ChannelOptions> base;
    if (profile) {
        auto requested = profile->requestOptions();
        if (!requested.isEmpty()) base = std::move(requested);
    }
    // With nothing to apply, a copy of the input list comes back unchanged.
    if (!base && options.empty()) return list;
    Playlist out;
    out.groups = list.groups;
    out.epg = list.epg;
    out.channels.reserve(list.channels.size());
    for (const auto& original : list.channels) {
        Channel channel = original;
        if (base) {
            // A channel's own user agent and referer win; the profile fills only the empty ones.
            if (channel.userAgent.empty()) channel.userAgent = base->userAgent;
            if (channel.referer.empty()) channel.referer = base->referer;
            // Each profile header is checked against the original channel's headers by
            // case-insensitive name and appended only when the channel has none of that name.
            for (const auto& header : base->headers) {
                const bool own = std::any_of(original.headers.begin(), original.headers.end(),
                                             [&](const auto& h) { return equalsIgnoringCase(h.name, header.name); });
                if (!own) channel.headers.push_back(header);
            }
        }
        // Per-channel options are looked up by group/name key and applied after the profile
        // defaults.
        if (!options.empty())
            if (auto it = options.find(Channel::key(channel.group, channel.name)); it != options.end())
                channel = channel.applying(it->second);
        out.channels.push_back(std::move(channel));
    }
    return out;
}

LinesMap Library::lineIndex(const std::vector<Channel>& channels) {
    // The keys are sorted once and the map is filled in order: a tree insert per channel of a
    // list of hundreds of thousands costs far more. Within one key, each address counts once,
    // in list order.
    std::vector<std::string> keys;
    keys.reserve(channels.size());
    for (const auto& channel : channels) keys.push_back(Channel::key(channel.group, channel.name));
    // order holds list indices. Ties between equal keys fall back to the index, so each key's
    // channels stay in list order after sorting.
    std::vector<size_t> order(channels.size());
    for (size_t index = 0; index < order.size(); ++index) order[index] = index;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int compared = keys[a].compare(keys[b]);
        return compared != 0 ? compared < 0 : a < b;
    });
    LinesMap lines;
    std::unordered_set<std::string_view> urls;
    // Each pass takes one run [first, end) of equal keys from the sorted order.
    for (size_t first = 0; first < order.size();) {
        const std::string& key = keys[order[first]];
        size_t end = first + 1;
        while (end < order.size() && keys[order[end]] == key) ++end;
        std::vector<int64_t> ids;
        // The set holds views into channels, which outlives the loop; it is emptied for each key.
        // A key with a single channel skips the set. Example: urls x, y, x under one key give the
        // ids of the first x and of y.
        urls.clear();
        for (size_t at = first; at < end; ++at) {
            const Channel& channel = channels[order[at]];
            if (end - first == 1 || urls.insert(channel.url).second) ids.push_back(channel.id);
        }
        // The run's key is no longer read, so it is moved out. Sorted order is map order, so a
        // hint at the end places each insert without a search.
        lines.emplace_hint(lines.end(), std::move(keys[order[first]]), std::move(ids));
        first = end;
    }
    return lines;
}

std::pair<Playlist, LinesMap> Library::applyAndIndex(const Playlist& list, const Profile* profile,
                                                     const OptionsMap& options) {
    // Options never change a channel's name, group, address or key, all the index reads, so the
    // index of the list as read is that of the applied list and is built on a thread of its own.
    std::future<LinesMap> lines;
    try {
        // The lambda holds list by reference. The future is consumed before returning, and if
        // applyProfileOptions throws, the destructor of a std::async future waits for the thread,
        // so list outlives the work.
        lines = std::async(std::launch::async, [&list] { return lineIndex(list.channels); });
    } catch (const std::system_error&) {
        // No thread to be had: one after the other.
    }
    Playlist applied = applyProfileOptions(list, profile, options);
    // An invalid future means std::async threw, so the index is built here instead.
    return {std::move(applied), lines.valid() ? lines.get() : lineIndex(list.channels)};
}

// Texts that parse to empty options are dropped, so every entry in the result is non-empty.
OptionsMap Library::parseOptionTexts(const StringMap& texts) {
    OptionsMap out;
    for (const auto& [key, text] : texts) {
        auto parsed = ChannelOptions::parse(text);
        if (!parsed.isEmpty()) out.emplace(key, std::move(parsed));
    }
    return out;
}

}  // namespace ob
