// Scopes of the grid and the sidebar: group lists, channel lists, counts, titles, fold state
// and the sidebar's scope keys; and the list of shown sources.
#include "library/Library.h"

#include "bridge/I18n.h"

namespace ob {

namespace {

// Built with an explicit length of 8: construction from a plain char pointer would stop at the
// leading NUL and give an empty string. The leading NUL keeps this key apart from group names and
// source keys.
const std::string kAllSources = std::string("\0sources", 8);
// A source scope key is the mark plus an id for a whole source, or mark, id, mark, group for one
// group of it.
constexpr char kSourceMark = '\x02';

struct ScopeParts {
    std::string source;
    std::optional<std::string> group;
};

// Example: "\x02abc\x02News" gives source "abc" with group "News", "\x02abc" gives "abc" with no
// group, and "\x02abc\x02" gives "abc" with the empty, ungrouped group.
std::optional<ScopeParts> sourceParts(const std::string& key) {
    if (key.empty() || key[0] != kSourceMark) return std::nullopt;
    const size_t second = key.find(kSourceMark, 1);
    if (second == std::string::npos) return ScopeParts{key.substr(1), std::nullopt};
    return ScopeParts{key.substr(1, second - 1), key.substr(second + 1)};
}

template <class Keep>
std::vector<Channel> onePerKey(const std::vector<Channel>& list, Keep keep) {
    std::vector<Channel> out;
    StringSet seen;
    for (const auto& channel : list)
        if (keep(channel) && seen.insert(Channel::key(channel.group, channel.name)).second) out.push_back(channel);
    return out;
}

int64_t visibleCount(const GroupCounts& counts, const StringSet& hidden) {
    int64_t total = 0;
    for (const auto& [group, count] : counts)
        if (!hidden.count(group)) total += count;
    return total;
}

// With no group, every group is summed, hidden ones included; a group with no entry counts 0.
int64_t groupCount(const GroupCounts& counts, const std::optional<std::string>& group) {
    if (!group) return visibleCount(counts, {});
    auto it = counts.find(*group);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

// Each key is read as the group's length in decimal, a colon, then the group, so "4:News…" counts
// toward "News". There is one count per distinct key, not per line.
GroupCounts countGroups(const LinesMap& lines) {
    GroupCounts counts;
    for (const auto& [key, ids] : lines) {
        const size_t colon = key.find(':');
        const size_t length = std::stoull(key.substr(0, colon));
        counts[key.substr(colon + 1, length)] += 1;
    }
    return counts;
}

const Profile* Library::profile(std::string_view id) const {
    // Linear search that returns a pointer into profiles(), or nullptr when no id matches.
    for (const auto& p : profiles())
        if (p.id == id) return &p;
    return nullptr;
}

const Profile* Library::activeProfile() const { return activeID() ? profile(*activeID()) : nullptr; }

// Looks at the loaded source, not at activeID.
bool Library::isManualActive() const {
    if (!loadedID()) return false;
    const Profile* p = profile(*loadedID());
    return p && p->kind == Profile::Kind::manual;
}

std::vector<Profile> Library::shownSourceProfiles() const {
    std::vector<Profile> out;
    // Ids whose profile is gone are skipped. Callers treat index 0 as the loaded source, which
    // refreshVisibleSources puts first.
    for (const auto& ref : shownSources())
        if (const Profile* p = profile(ref.id)) out.push_back(*p);
    return out;
}

bool Library::hasUngroupedChannels() const { return groupCounts_.count("") > 0; }

// Groups come in playlist order with hidden ones removed; ungrouped channels are added last, as
// "", unless "" is hidden.
std::vector<std::string> Library::groups() const {
    std::vector<std::string> out;
    for (const auto& group : playlist().groups)
        if (!hiddenGroups().count(group)) out.push_back(group);
    if (hasUngroupedChannels() && !hiddenGroups().count("")) out.push_back("");
    return out;
}

std::vector<std::string> Library::sidebarGroups() const {
    auto out = groups();
    // A list whose only group is ungrouped shows no group rows in the sidebar.
    if (out.size() == 1 && out.front().empty()) return {};
    return out;
}

// Three sources, in order: the loaded playlist, a source held in a slot, then stored defaults. A
// stored array with any non-string element gives no groups at all.
std::vector<std::string> Library::groupNames(std::string_view id) const {
    if (loadedID() && *loadedID() == id) return playlist().groups;
    if (auto it = sources_.find(id); it != sources_.end()) return it->second->playlist.groups;
    std::vector<std::string> out;
    if (auto array = defaults_.array(defaultsKey("groups", id)))
        for (const auto& value : *array) {
            const auto* text = std::get_if<std::string>(&value);
            if (!text) return {};
            out.push_back(*text);
        }
    return out;
}

StringSet Library::hiddenGroups(std::string_view id) const {
    // Uses the same tiers as groupNames. A malformed stored array hides nothing.
    if (loadedID() && *loadedID() == id) return hiddenGroups();
    if (auto it = sources_.find(id); it != sources_.end()) return it->second->hiddenGroups;
    StringSet out;
    if (auto array = defaults_.array(defaultsKey("hidden", id)))
        for (const auto& value : *array) {
            const auto* text = std::get_if<std::string>(&value);
            if (!text) return {};
            out.insert(*text);
        }
    return out;
}

std::vector<std::string> Library::visibleGroups(std::string_view id) const {
    const StringSet hidden = hiddenGroups(id);
    bool ungrouped = false;
    // Whether ungrouped channels exist is known only for sources in a slot, so a source known only
    // from defaults never gets the "" group.
    if (!hidden.count(""))
        if (auto it = sources_.find(id); it != sources_.end()) ungrouped = it->second->groupCounts.count("") > 0;
    std::vector<std::string> out;
    for (auto& group : groupNames(id))
        if (!hidden.count(group)) out.push_back(std::move(group));
    if (ungrouped) out.push_back("");
    return out;
}

std::vector<Channel> Library::channels(const std::optional<std::string>& group) const {
    return onePerKey(playlist().channels, [&](const Channel& c) { return !group || c.group == *group; });
}

std::vector<Channel> Library::visibleChannels() const {
    return onePerKey(playlist().channels, [&](const Channel& c) { return !hiddenGroups().count(c.group); });
}

std::vector<Channel> Library::channelsOfSource(std::string_view id) const {
    if (loadedID() && *loadedID() == id) return visibleChannels();
    auto it = sources_.find(id);
    if (it == sources_.end()) return {};
    const auto& source = *it->second;
    return onePerKey(source.playlist.channels, [&](const Channel& c) { return !source.hiddenGroups.count(c.group); });
}

std::vector<Channel> Library::channelsOfSource(std::string_view id, const std::optional<std::string>& group) const {
    if (loadedID() && *loadedID() == id) return channels(group);
    auto it = sources_.find(id);
    if (it == sources_.end()) return {};
    return onePerKey(it->second->playlist.channels, [&](const Channel& c) { return !group || c.group == *group; });
}

// shown[0] is the loaded list, already in visibleChannels, so only the other shown sources are
// loaded and appended in shown order. Duplicates are removed per source, so a key present in two
// sources appears twice.
std::vector<Channel> Library::allSourceChannels() {
    auto shown = shownSourceProfiles();
    std::vector<std::string> ids;
    for (size_t i = 1; i < shown.size(); ++i) ids.push_back(shown[i].id);
    loadSources(ids);
    auto out = visibleChannels();
    for (const auto& id : ids) {
        auto more = channelsOfSource(id);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

bool Library::ensureSourceLoaded(const std::string& id) {
    loadSources({id});
    if (loadedID() && *loadedID() == id) return true;
    return std::any_of(bySlot_.begin(), bySlot_.end(), [&](const auto& s) { return s && s->id == id; });
}

// Scope keys: none means the loaded list; kAllSources means every shown source; a marked key means
// one source or one of its groups; anything else is a group of the loaded list, with "" for
// ungrouped.
std::vector<Channel> Library::channelsInSourceScope(const std::optional<std::string>& key) {
    if (!key) return visibleChannels();
    if (*key == kAllSources) return allSourceChannels();
    if (auto parts = sourceParts(*key)) {
        ensureSourceLoaded(parts->source);
        if (parts->group) return channelsOfSource(parts->source, parts->group);
        return channelsOfSource(parts->source);
    }
    return channels(*key);
}

// Unlike channelsInSourceScope this loads nothing: a source not in a slot gives nullopt, an
// unknown count.
std::optional<int64_t> Library::scopeCount(const std::optional<std::string>& key) const {
    if (!key) return visibleCount(groupCounts_, hiddenGroups());
    if (*key == kAllSources) {
        int64_t total = visibleCount(groupCounts_, hiddenGroups());
        auto shown = shownSourceProfiles();
        for (size_t i = 1; i < shown.size(); ++i)
            if (auto it = sources_.find(shown[i].id); it != sources_.end())
                total += visibleCount(it->second->groupCounts, it->second->hiddenGroups);
        return total;
    }
    if (auto parts = sourceParts(*key)) {
        auto it = sources_.find(parts->source);
        if (it == sources_.end()) return std::nullopt;
        // A single group is counted even if it is hidden.
        if (parts->group) return groupCount(it->second->groupCounts, parts->group);
        return visibleCount(it->second->groupCounts, it->second->hiddenGroups);
    }
    return groupCount(groupCounts_, *key);
}

std::string Library::scopeTitle(const std::optional<std::string>& key) const {
    // With no key, the loaded source's name is used when other sources are shown; otherwise a
    // fixed translated title.
    if (!key) {
        if (!shownSources().empty() && loadedID())
            if (const Profile* p = profile(*loadedID())) return p->name;
        return tr("全部");
    }
    if (*key == kAllSources) return tr("全部播放源");
    std::string group = *key;
    if (auto parts = sourceParts(*key)) {
        if (!parts->group) {
            const Profile* p = profile(parts->source);
            return p ? p->name : std::string();
        }
        group = *parts->group;
    }
    return group.empty() ? tr("未分组") : group;
}

// Only an ungrouped scope is rewritten, and only when ungrouped is the sole visible group: ""
// becomes "*", and "\x02id\x02" becomes "\x02id". Every other case gives nullopt.
std::optional<std::string> Library::normalizedScope(const std::optional<std::string>& key) const {
    if (!key) return std::nullopt;
    if (key->empty()) {
        auto list = groups();
        if (list.size() == 1 && list.front().empty()) return std::string("*");
        return std::nullopt;
    }
    auto parts = sourceParts(*key);
    if (!parts || !parts->group || !parts->group->empty()) return std::nullopt;
    auto list = loadedID() && *loadedID() == parts->source ? groups() : visibleGroups(parts->source);
    if (list.size() == 1 && list.front().empty()) return std::string(1, kSourceMark) + parts->source;
    return std::nullopt;
}

std::optional<std::string> Library::sourceIDOfScope(const std::optional<std::string>& key) const {
    if (!key) return loadedID();
    // Keys that start with NUL, as kAllSources does, or with \x01 belong to no source; plain group
    // keys belong to the loaded source.
    if (!key->empty() && ((*key)[0] == '\0' || (*key)[0] == '\x01')) return std::nullopt;
    if (auto parts = sourceParts(*key)) return parts->source;
    return loadedID();
}

bool Library::isSourceScope(const std::optional<std::string>& key) const {
    if (!key) return !shownSources().empty();
    if (*key == kAllSources) return true;
    auto parts = sourceParts(*key);
    return parts && !parts->group;
}

bool Library::isSourceExpanded(std::string_view id) const {
    // A stored choice wins. Without one, only the loaded source counts as expanded.
    if (auto it = sourceFold().find(id); it != sourceFold().end()) return it->second;
    return loadedID() && *loadedID() == id;
}

void Library::setSourceExpanded(const std::string& id, bool expanded) {
    // When the state already matches, including the default, nothing is stored.
    if (expanded == isSourceExpanded(id)) return;
    auto fold = sourceFold();
    fold[id] = expanded;
    setTracked("sourceFold", sourceFold_, std::move(fold));
    plat::Dict stored;
    for (const auto& [key, value] : sourceFold()) stored.emplace(key, value);
    defaults_.set("sourceExpanded", std::move(stored));
}

std::vector<std::optional<std::string>> Library::sourceSections(const Scope& selected, bool ignoreFold,
                                                                bool expandAll) const {
    // The all-sources row and the loaded list row always come first; with no shown sources they
    // are the only rows.
    std::vector<std::optional<std::string>> out{kAllSources, std::nullopt};
    std::optional<std::string> selectedSource;
    if (selected.kind == Scope::Kind::all) selectedSource = loadedID();
    else if (selected.kind == Scope::Kind::group) selectedSource = sourceIDOfScope(selected.group);
    auto shown = shownSourceProfiles();
    if (shown.empty()) return out;
    auto expanded = [&](const std::string& id) {
        // The source holding the selected scope is always expanded, so its selection stays
        // visible.
        return expandAll || (selectedSource && *selectedSource == id) || (!ignoreFold && isSourceExpanded(id));
    };
    if (expanded(shown.front().id))
        for (auto& group : sidebarGroups()) out.emplace_back(std::move(group));
    for (size_t i = 1; i < shown.size(); ++i) {
        const std::string& id = shown[i].id;
        out.emplace_back(std::string(1, kSourceMark) + id);
        if (!expanded(id)) continue;
        auto list = visibleGroups(id);
        // A source whose only visible group is ungrouped gets no group rows under its header.
        if (list.size() == 1 && list.front().empty()) continue;
        for (const auto& group : list) out.emplace_back(std::string(1, kSourceMark) + id + kSourceMark + group);
    }
    return out;
}

void Library::refreshVisibleSources() {
    std::vector<SourceRef> shown;
    const Profile* loadedProfile = loadedID() ? profile(*loadedID()) : nullptr;
    // Stays empty unless the loaded profile exists and at least one other profile is shown in all.
    // When it is filled, the loaded source is first.
    if (loadedProfile) {
        for (const auto& p : profiles())
            if (p.id != *loadedID() && p.shownInAll()) shown.push_back({p.id, p.name});
        if (!shown.empty()) shown.insert(shown.begin(), SourceRef{loadedProfile->id, loadedProfile->name});
    }
    setTracked("shownSources", shownSources_, std::move(shown));
}

}  // namespace ob
