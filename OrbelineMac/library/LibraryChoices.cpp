// Per-channel choices of the loaded source and of the shown sources in list slots: lines,
// favourites, audio, video and engine choices and the channel watched last.
#include "library/Library.h"

namespace ob {

namespace {

// Channel ids above this value carry a slot number in their upper bits and a list index in their
// low 24 bits. For example, 0x2000005 is index 5 in slot 2. Ids up to this value belong to the
// loaded source.
constexpr int64_t kLowBits = 0xFFFFFF;

std::string separator() { return std::string(1, '\x02'); }

// Parses a length-prefixed pair "<n>:<first n chars><rest>". For example, "3:abcxyz" gives ("abc",
// "xyz"). An empty or non-digit prefix, or a length longer than the remainder, gives nullopt. The
// 2^40 cap stops the count from overflowing.
std::optional<std::pair<std::string, std::string>> splitKey(std::string_view key) {
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    uint64_t count = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (key[i] < '0' || key[i] > '9' || count > (1ull << 40)) return std::nullopt;
        count = count * 10 + static_cast<uint64_t>(key[i] - '0');
    }
    const std::string_view rest = key.substr(colon + 1);
    if (rest.size() < count) return std::nullopt;
    return std::pair{std::string(rest.substr(0, count)), std::string(rest.substr(count))};
}

plat::Dict dictOf(const StringMap& map) { return plat::Dict(map.begin(), map.end()); }
// Each integer value is emplaced one by one, so the dictionary holds integers.
plat::Dict dictOf(const IntMap& map) {
    plat::Dict out;
    for (const auto& [key, value] : map) out.emplace(key, value);
    return out;
}

}  // namespace

// Where a channel's choices live: a slot's LoadedSource, the library's own fields, or a slot
// that was released since the channel was handed out.
struct Library::Owner {
    LoadedSource* slot = nullptr;
    bool stale = false;
};

// A channel of the loaded source gets an empty owner that is not stale. A slot id whose slot is
// out of range or released is marked stale, so the setters below ignore it.
Library::Owner Library::ownerOf(const Channel& channel) const {
    if (channel.id <= kLowBits) return {};
    const auto slot = static_cast<uint64_t>(channel.id) >> 24;
    if (slot < bySlot_.size() && bySlot_[slot]) return {bySlot_[slot].get(), false};
    return {nullptr, true};
}

// Slot channels get their source id between \x02 separators in front, so the same group and name
// in two sources give different keys.
std::string Library::key(const Channel& channel) const {
    const std::string identity = Channel::key(channel.group, channel.name);
    if (auto owner = ownerOf(channel); owner.slot) return separator() + owner.slot->id + separator() + identity;
    return identity;
}

// A slot id without a live slot has no source, not the loaded one.
std::optional<std::string> Library::sourceID(const Channel& channel) const {
    if (channel.id > kLowBits) {
        auto owner = ownerOf(channel);
        if (owner.slot) return owner.slot->id;
        return std::nullopt;
    }
    return loadedID();
}

// The lines map gives every line id that shares the channel's identity; without an entry, only the
// channel's own id is used. Slot ids are masked to their low bits to index the slot's list, and
// indexes outside the list are skipped.
std::vector<Channel> Library::lines(const Channel& channel) const {
    auto owner = ownerOf(channel);
    const LinesMap& map = owner.slot ? owner.slot->lines : lines();
    const auto& list = owner.slot ? owner.slot->playlist.channels : playlist().channels;
    std::vector<int64_t> ids{channel.id};
    if (auto it = map.find(Channel::key(channel.group, channel.name)); it != map.end()) ids = it->second;
    std::vector<Channel> out;
    for (int64_t id : ids) {
        const int64_t index = owner.slot ? (id & kLowBits) : id;
        if (index >= 0 && static_cast<size_t>(index) < list.size()) out.push_back(list[static_cast<size_t>(index)]);
    }
    return out;
}

// A slot choice is stored in the slot and saved under that slot's id. A loaded-source choice goes
// through setTracked and is saved only when a source is loaded.
void Library::chooseLine(const Channel& line) {
    auto owner = ownerOf(line);
    if (owner.stale) return;  // a card of a released slot must not change the loaded source
    const std::string identity = Channel::key(line.group, line.name);
    if (owner.slot) {
        auto it = owner.slot->chosenLines.find(identity);
        if (it != owner.slot->chosenLines.end() && it->second == line.url) return;
        owner.slot->chosenLines[identity] = line.url;
        defaults_.set(defaultsKey("lines", owner.slot->id), dictOf(owner.slot->chosenLines));
        return;
    }
    auto changed = chosenLines();
    changed[identity] = line.url;
    // An unchanged choice returns here, so neither a tracked change nor a save happens.
    if (changed == chosenLines()) return;
    setTracked("chosenLines", chosenLines_, std::move(changed));
    if (loadedID()) defaults_.set(defaultsKey("lines", *loadedID()), dictOf(chosenLines()));
}

// When the channel's url is the first line, the channel itself is returned; when it matches a
// later line, that list entry is returned. When nothing matches, the channel comes back unchanged.
Channel Library::resolveLine(const Channel& channel) const {
    auto all = lines(channel);
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].url == channel.url) return i == 0 ? channel : all[i];
    return channel;
}

// A chosen url wins only while it is still one of the channel's lines; otherwise the channel
// resolves by its own url.
Channel Library::playable(const Channel& channel) const {
    auto owner = ownerOf(channel);
    const StringMap& chosen = owner.slot ? owner.slot->chosenLines : chosenLines();
    if (auto it = chosen.find(Channel::key(channel.group, channel.name)); it != chosen.end())
        for (const auto& line : lines(channel))
            if (line.url == it->second) return line;
    return resolveLine(channel);
}

bool Library::isFavorite(const Channel& channel) const {
    auto owner = ownerOf(channel);
    const std::string identity = Channel::key(channel.group, channel.name);
    if (owner.slot) {
        // Slot favourites are not tracked themselves: their counter tells the reader of changes.
        (void)sourceFavoritesVersion();
        return owner.slot->favorites.count(identity) > 0;
    }
    return favorites().count(identity) > 0;
}

void Library::toggleFavorite(const Channel& channel) {
    auto owner = ownerOf(channel);
    if (owner.stale) return;
    const std::string identity = Channel::key(channel.group, channel.name);
    if (owner.slot) {
        // erase returns 0 when the identity was not marked, and then it is inserted instead.
        if (!owner.slot->favorites.erase(identity)) owner.slot->favorites.insert(identity);
        defaults_.set(defaultsKey("favorites", owner.slot->id),
                      plat::Array(owner.slot->favorites.begin(), owner.slot->favorites.end()));
        // Bumping the counter is the only change signal for slot favourites.
        setTracked("sourceFavoritesVersion", sourceFavoritesVersion_, sourceFavoritesVersion() + 1);
        return;
    }
    // A toggle always changes the set: changed in place, so a large set is neither copied nor compared.
    const bool had = favorites().count(identity) > 0;
    changeTracked("favorites", favorites_, [&](StringSet& marks) {
        if (had) marks.erase(identity);
        else marks.insert(identity);
    });
    if (loadedID()) defaults_.set(defaultsKey("favorites", *loadedID()), plat::Array(favorites().begin(), favorites().end()));
}

// The per-profile key is read first, and the loaded profile is answered from memory. If any stored
// element is not a string, the whole list reads as empty. Without that key, the "favorites.<id>"
// key is read instead.
std::vector<std::string> Library::favorites(std::string_view profileID) const {
    const auto key = defaultsKey("favorites", profileID);
    auto texts = [&](const std::string& name) {
        std::vector<std::string> out;
        if (auto array = defaults_.array(name))
            for (const auto& value : *array) {
                const auto* text = std::get_if<std::string>(&value);
                if (!text) return std::vector<std::string>();
                out.push_back(*text);
            }
        return out;
    };
    if (defaults_.contains(key)) {
        if (loadedID() && *loadedID() == profileID) return {favorites().begin(), favorites().end()};
        return texts(key);
    }
    return texts("favorites." + std::string(profileID));
}

// From the second shown profile on, profiles that are neither loaded nor in a slot are loaded if
// they have favourites or a non-empty pending list.
void Library::loadFavoriteSources() {
    if (shownSources().empty()) return;
    auto shown = shownSourceProfiles();
    std::vector<std::string> ids;
    for (size_t i = 1; i < shown.size(); ++i) {
        const auto& p = shown[i];
        if ((loadedID() && p.id == *loadedID()) || sources_.count(p.id)) continue;
        bool pending = false;
        if (auto array = defaults_.array(defaultsKey("favoritesPending", p.id))) pending = !array->empty();
        if (!favorites(p.id).empty() || pending) ids.push_back(p.id);
    }
    loadSources(ids);
}

std::vector<Channel> Library::favoriteChannels() const {
    std::vector<Channel> out;
    // Channels come in list order; taken keeps multiple lines of one identity to a single entry
    // per list.
    auto walk = [&](const std::vector<Channel>& list, const StringSet& marks) {
        StringSet taken;
        for (const auto& channel : list) {
            std::string identity = Channel::key(channel.group, channel.name);
            if (marks.count(identity) && taken.insert(identity).second) out.push_back(channel);
        }
    };
    walk(playlist().channels, favorites());
    if (!shownSources().empty() && !sources_.empty()) {
        (void)sourceFavoritesVersion();
        auto shown = shownSourceProfiles();
        for (size_t i = 1; i < shown.size(); ++i)
            if (auto it = sources_.find(shown[i].id); it != sources_.end())
                walk(it->second->playlist.channels, it->second->favorites);
    }
    return out;
}

int64_t Library::favoriteCount() const {
    // Each marked identity counts once when its list has a channel of it: the list's line index
    // holds exactly those identities, so nothing is copied or keyed again.
    int64_t count = 0;
    // An empty list counts nothing, even when its marks are present in the line index.
    auto walk = [&](const std::vector<Channel>& list, const LinesMap& lines, const StringSet& marks) {
        if (list.empty()) return;
        for (const std::string& identity : marks)
            if (lines.count(identity)) ++count;
    };
    walk(playlist().channels, lines(), favorites());
    if (!shownSources().empty() && !sources_.empty()) {
        (void)sourceFavoritesVersion();
        auto shown = shownSourceProfiles();
        for (size_t i = 1; i < shown.size(); ++i)
            if (auto it = sources_.find(shown[i].id); it != sources_.end())
                walk(it->second->playlist.channels, it->second->lines, it->second->favorites);
    }
    return count;
}

int64_t Library::audioChoice(const Channel& channel) const {
    auto owner = ownerOf(channel);
    const IntMap& audio = owner.slot ? owner.slot->chosenAudio : chosenAudio_;
    auto it = audio.find(Channel::key(channel.group, channel.name));
    // -1 means no audio choice.
    return it == audio.end() ? -1 : it->second;
}

void Library::setAudio(int64_t index, const Channel& channel) {
    auto owner = ownerOf(channel);
    if (owner.stale) return;
    IntMap& audio = owner.slot ? owner.slot->chosenAudio : chosenAudio_;
    const std::string identity = Channel::key(channel.group, channel.name);
    auto it = audio.find(identity);
    // A negative index clears the choice. Both branches return early when nothing changes, which
    // skips the save.
    if (index < 0) {
        if (it == audio.end()) return;
        audio.erase(it);
    } else {
        if (it != audio.end() && it->second == index) return;
        audio[identity] = index;
    }
    if (owner.slot) defaults_.set(defaultsKey("audio", owner.slot->id), dictOf(audio));
    else if (loadedID()) defaults_.set(defaultsKey("audio", *loadedID()), dictOf(audio));
}

// Each profile's map is read from defaults once and then cached. A missing or unreadable
// dictionary caches an empty map.
StringMap Library::videoChoices(const std::string& profileID) {
    if (auto it = videoMaps_.find(profileID); it != videoMaps_.end()) return it->second;
    StringMap map;
    if (auto dict = defaults_.dict(defaultsKey("video", profileID)))
        if (auto read = stringMap(*dict)) map = std::move(*read);
    videoMaps_[profileID] = map;
    return map;
}

std::string Library::videoChoice(const Channel& channel) {
    // Channels without a source share the "_" entry.
    const std::string id = sourceID(channel).value_or("_");
    auto map = videoChoices(id);
    auto it = map.find(Channel::key(channel.group, channel.name));
    return it == map.end() ? std::string() : it->second;
}

void Library::setVideoChoice(const std::string& track, const Channel& channel) {
    // Both cache and defaults are rewritten with the whole map after a change. An empty track
    // removes the entry, and a track equal to the current one returns early.
    if (ownerOf(channel).stale) return;
    const std::string id = sourceID(channel).value_or("_");
    auto map = videoChoices(id);
    const std::string identity = Channel::key(channel.group, channel.name);
    auto it = map.find(identity);
    if ((it == map.end() ? std::string() : it->second) == track) return;
    if (track.empty()) map.erase(identity);
    else map[identity] = track;
    videoMaps_[id] = map;
    defaults_.set(defaultsKey("video", id), dictOf(map));
}

std::string Library::kernelChoice(const Channel& channel) const {
    auto owner = ownerOf(channel);
    const StringMap& kernel = owner.slot ? owner.slot->chosenKernel : chosenKernel_;
    if (auto it = kernel.find(Channel::key(channel.group, channel.name)); it != kernel.end()) return it->second;
    // Without a per-channel choice, the engine preference applies.
    return prefs_.engine();
}

void Library::saveLast(const Channel& channel) {
    std::string slotSource;
    // 0x1000000 is the first slot id, so lastSource stays empty for loaded-source channels and for
    // stale slot channels.
    if (channel.id >= 0x1000000)
        if (auto owner = ownerOf(channel); owner.slot) slotSource = owner.slot->id;
    if (defaults_.string("lastSource").value_or("") != slotSource) defaults_.set("lastSource", slotSource);
    const std::string identity = Channel::key(channel.group, channel.name);
    if (lastChannelKey() != identity) {
        setTracked("lastChannelKey", lastChannelKey_, identity);
        if (loadedID()) defaults_.set(defaultsKey("lastChannel", *loadedID()), identity);
    }
    setTracked("lastPlayed", lastPlayed_, channel.url);
    if (loadedID()) defaults_.set(defaultsKey("last", *loadedID()), lastPlayed());
}

std::optional<Channel> Library::lastWatchedChannel() const {
    const std::string lastSource = defaults_.string("lastSource").value_or("");
    // A parsable key is looked up as group first, then name, in lastSource or, when that is empty,
    // the loaded source. The line matching the last played url is then preferred.
    auto parts = splitKey(lastChannelKey());
    if (parts && loadedID()) {
        const std::string source = lastSource.empty() ? *loadedID() : lastSource;
        auto found = findChannel(parts->second, parts->first, source);
        if (!found) return std::nullopt;
        for (const auto& line : lines(*found))
            if (line.url == lastPlayed()) return line;
        return found;
    }
    // Without a parsable key or a loaded source, the last played url is matched directly against
    // the remembered slot's list, or the loaded list. A remembered slot that is not loaded matches
    // nothing.
    const std::vector<Channel>* list = &playlist().channels;
    static const std::vector<Channel> none;
    if (!lastSource.empty()) {
        auto it = sources_.find(lastSource);
        list = it == sources_.end() ? &none : &it->second->playlist.channels;
    }
    // Read (and observed) once, not once per channel of a list of a hundred thousand; nothing
    // played yet matches no channel.
    const std::string& played = lastPlayed();
    if (played.empty()) return std::nullopt;
    for (const auto& channel : *list)
        if (channel.url == played) return channel;
    return std::nullopt;
}

// A named source restricts the search to its list; without one, the loaded list and every slot are
// searched. More than one match across all of them gives nullopt, so only an unambiguous name is
// returned.
std::optional<Channel> Library::findChannel(std::string_view name, const std::optional<std::string>& group,
                                            const std::optional<std::string>& sourceID) const {
    struct Collection {
        const std::vector<Channel>* list;
        const LinesMap* lines;
        bool slot;
    };
    std::vector<Collection> collections;
    if (sourceID && loadedID() && *sourceID == *loadedID()) {
        collections.push_back({&playlist().channels, &lines(), false});
    } else if (sourceID) {
        if (auto it = sources_.find(*sourceID); it != sources_.end())
            collections.push_back({&it->second->playlist.channels, &it->second->lines, true});
    } else {
        collections.push_back({&playlist().channels, &lines(), false});
        for (const auto& [id, source] : sources_) collections.push_back({&source->playlist.channels, &source->lines, true});
    }
    std::optional<Channel> result;
    for (const auto& collection : collections) {
        std::vector<const Channel*> candidates;
        if (group) {
            auto it = collection.lines->find(Channel::key(*group, name));
            if (it != collection.lines->end() && !it->second.empty()) {
                // The modulo strips the slot bits, the same as masking with the low 24 bits for
                // non-negative ids. Only the first line of the group's entry is taken.
                const int64_t index = it->second.front() % 0x1000000;
                if (index >= 0 && static_cast<size_t>(index) < collection.list->size())
                    candidates.push_back(&(*collection.list)[static_cast<size_t>(index)]);
            }
        } else {
            // Several lines of one identity count as a single candidate, so duplicates of one
            // channel are not mistaken for an ambiguous name.
            StringSet keys;
            for (const auto& channel : *collection.list)
                if (channel.name == name && keys.insert(Channel::key(channel.group, channel.name)).second)
                    candidates.push_back(&channel);
        }
        for (const Channel* candidate : candidates) {
            // A second candidate means the name is ambiguous.
            if (result) return std::nullopt;
            result = *candidate;
        }
    }
    return result;
}

}  // namespace ob
