/*
 * Keeps watched catch-up programmes and on-demand playback positions as JSON arrays in the
 * defaults store, under "history" and "vodResume", with one-letter keys. Each list is read once
 * into list_, and save rewrites the whole array after every change. Both lists put the newest
 * entry first, drop entries whose "a" time is older than maxAgeSeconds and keep at most
 * maxEntries. formatDuration turns seconds into clock text.
 */
#include "library/History.h"

#include "library/Library.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace ob {

namespace {

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Answers none when the key is absent, larger than maxBytes, not valid JSON or not an array.
// Parsing without exceptions yields a discarded value, which fails is_array.
std::optional<nlohmann::json> storedArray(plat::Defaults& defaults, const char* key, size_t maxBytes) {
    auto data = defaults.data(key);
    if (!data || data->size() > maxBytes) return std::nullopt;
    auto json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    if (!json.is_array()) return std::nullopt;
    return json;
}

void storeJSON(plat::Defaults& defaults, const char* key, const nlohmann::json& json) {
    const std::string text = json.dump();
    defaults.set(key, plat::Bytes(text.begin(), text.end()));
}

bool readNumber(const nlohmann::json& object, const char* key, double& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    out = it->get<double>();
    return true;
}

bool readText(const nlohmann::json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

const std::vector<History::Entry>& History::list() {
    if (list_) return *list_;
    // The "tvResume" key is removed on each first load; nothing here reads it.
    if (defaults_.contains("tvResume")) defaults_.remove("tvResume");
    // The cache is set to empty before reading, so an early return leaves an empty list and later
    // calls do not read the store again.
    list_.emplace();
    auto json = storedArray(defaults_, "history", maxStoredBytes);
    if (!json) return *list_;
    std::vector<Entry> read;
    for (const auto& item : *json) {
        Entry entry;
        if (!item.is_object() || !readText(item, "c", entry.channel) || !readNumber(item, "s", entry.start) ||
            !readNumber(item, "e", entry.stop) || !readText(item, "t", entry.title) || !readNumber(item, "p", entry.pos) ||
            !readNumber(item, "a", entry.at))
            return *list_;  // one bad entry empties the whole list
        // Group and profile are optional: absent or null leaves none, but any other non-string
        // value empties the whole list.
        for (auto [key, field] : {std::pair{"g", &entry.group}, std::pair{"f", &entry.profile}}) {
            auto it = item.find(key);
            if (it == item.end() || it->is_null()) continue;
            if (!it->is_string()) return *list_;
            *field = it->get<std::string>();
        }
        read.push_back(std::move(entry));
    }
    *list_ = std::move(read);
    return *list_;
}

// With both group and profile stored, the entry matches on the group and on the source ID (the
// given one, else the library's). Otherwise the library finds the channel the entry names, and the
// entry matches when that channel has the same key and source as the given one. Without a library,
// such entries never match.
bool History::matches(const Entry& entry, const Channel& channel, const std::optional<std::string>& sourceID) const {
    Library* library = Library::current();
    if (entry.group && entry.profile) {
        if (*entry.group != channel.group) return false;
        std::optional<std::string> id = sourceID;
        if (!id && library) id = library->sourceID(channel);
        return id && *id == *entry.profile;
    }
    if (!library) return false;
    auto found = library->findChannel(entry.channel, entry.group, entry.profile);
    if (!found) return false;
    if (Channel::key(found->group, found->name) != Channel::key(channel.group, channel.name)) return false;
    return library->sourceID(*found) == library->sourceID(channel);
}

bool History::contains(const Channel& channel, double start) {
    for (const auto& entry : list())
        if (entry.channel == channel.name && entry.start == start && matches(entry, channel, std::nullopt)) return true;
    return false;
}

void History::record(const Channel& channel, const Programme& programme, double positionSeconds,
                     std::optional<std::string> sourceID) {
    // Loads list_ first, since the code below dereferences it directly.
    list();
    using namespace std::chrono;
    const double start = duration<double>(programme.start.time_since_epoch()).count();
    const double stop = duration<double>(programme.stop.time_since_epoch()).count();
    const double current = now ? now() : wallSeconds();
    if (!sourceID)
        if (Library* library = Library::current()) sourceID = library->sourceID(channel);
    // Replaces an earlier record of the same programme on the same source, so that programme moves
    // to the front.
    std::erase_if(*list_, [&](const Entry& entry) {
        return entry.channel == channel.name && entry.start == start && matches(entry, channel, sourceID);
    });
    // The position is clamped into the programme: with start 1000 and stop 4600, 500 is stored as
    // 1000 and 5000 as 4600.
    Entry entry{channel.name, start, stop, programme.title, std::min(std::max(positionSeconds, start), stop), current,
                channel.group, sourceID};
    list_->insert(list_->begin(), std::move(entry));
    std::erase_if(*list_, [&](const Entry& e) { return e.at < current - maxAgeSeconds; });
    // Entries are newest first, so cutting the tail drops the oldest.
    if (list_->size() > maxEntries) list_->resize(maxEntries);
    save();
    ++version_;
}

void History::save() {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : *list_) {
        nlohmann::json item{{"c", entry.channel}, {"s", entry.start}, {"e", entry.stop},
                            {"t", entry.title},   {"p", entry.pos},   {"a", entry.at}};
        if (entry.group) item["g"] = *entry.group;
        if (entry.profile) item["f"] = *entry.profile;
        array.push_back(std::move(item));
    }
    storeJSON(defaults_, "history", array);
}

// Read by the same rules as History::list, with the same size limit; one bad entry leaves an empty
// list.
const std::vector<VodResume::Entry>& VodResume::list() {
    if (list_) return *list_;
    list_.emplace();
    auto json = storedArray(defaults_, "vodResume", History::maxStoredBytes);
    if (!json) return *list_;
    std::vector<Entry> read;
    for (const auto& item : *json) {
        Entry entry;
        if (!item.is_object() || !readText(item, "u", entry.url) || !readNumber(item, "p", entry.pos) ||
            !readNumber(item, "d", entry.duration) || !readNumber(item, "a", entry.at))
            return *list_;
        read.push_back(std::move(entry));
    }
    *list_ = std::move(read);
    return *list_;
}

bool VodResume::contains(const std::string& url) {
    for (const auto& entry : list())
        if (entry.url == url) return true;
    return false;
}

// Only the first entry for the address counts. It is used when its duration is within 5 seconds of
// the given one, it is not older than maxAgeSeconds, and its position is past 10 seconds and more
// than 30 before the end. With duration 3600, a stored duration of 3603 and position 1200, it
// answers 1200; position 3580 gives none.
std::optional<double> VodResume::position(const std::string& url, double duration) {
    const double current = now ? now() : wallSeconds();
    for (const auto& entry : list()) {
        if (entry.url != url) continue;
        const bool valid = std::fabs(entry.duration - duration) <= 5 && entry.at >= current - maxAgeSeconds &&
                           entry.pos > 10 && entry.pos < duration - 30;
        if (valid) return entry.pos;
        return std::nullopt;
    }
    return std::nullopt;
}

void VodResume::store(const std::string& url, double position, double duration) {
    list();
    const size_t before = list_->size();
    std::erase_if(*list_, [&](const Entry& e) { return e.url == url; });
    // The negated comparisons also reject NaN. A position near either end stores nothing and only
    // clears the address's entry, saving when one was removed.
    if (!(position > 10) || !(position < duration - 30)) {
        if (list_->size() != before) save();
        return;
    }
    const double current = now ? now() : wallSeconds();
    // Stored in whole seconds: 125.7 becomes 125.
    list_->insert(list_->begin(), Entry{url, std::floor(position), duration, current});
    std::erase_if(*list_, [&](const Entry& e) { return e.at < current - maxAgeSeconds; });
    if (list_->size() > maxEntries) list_->resize(maxEntries);
    save();
}

void VodResume::remove(const std::string& url) {
    list();
    const size_t before = list_->size();
    std::erase_if(*list_, [&](const Entry& e) { return e.url == url; });
    if (list_->size() != before) save();
}

void VodResume::save() {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : *list_) array.push_back({{"u", entry.url}, {"p", entry.pos}, {"d", entry.duration}, {"a", entry.at}});
    storeJSON(defaults_, "vodResume", array);
}

std::string formatDuration(double seconds) {
    // Non-finite or out-of-range durations show as nothing played.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 9.2e18) seconds = 0;
    // Fractions are truncated: 3725.9 shows as "1:02:05" and 125 as "2:05".
    const int64_t s = static_cast<int64_t>(seconds);
    char buffer[64];
    if (s >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", (long long)(s / 3600), (long long)((s / 60) % 60),
                      (long long)(s % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
    return buffer;
}

}  // namespace ob
