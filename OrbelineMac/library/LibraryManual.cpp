// Manual sources: channels typed or pasted by hand, stored as records and written as a list.
#include "library/Library.h"

#include "bridge/Core.h"
#include "bridge/I18n.h"

#include <nlohmann/json.hpp>

namespace ob {

namespace {

// Caps the records of one manual source; both ways of adding refuse past it.
constexpr size_t kMaxManualChannels = 500;

// Prefers the core's own error; any other failure becomes its localized description.
template <class T>
CoreError failureOf(const CoreResult<T>& result) {
    if (const CoreError* error = result.coreError()) return *error;
    return CoreError{localizedDescription(result.failure())};
}

// Compares name, group and url only; extra is not compared.
bool sameEntry(const ManualChannel& a, const ManualChannel& b) {
    return a.name == b.name && a.group == b.group && a.url == b.url;
}

// Trims ASCII whitespace at both ends, so "  News \n" gives "News" and whitespace alone gives an
// empty string.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// Records still being written in manualInFlight_ win over stored ones; unparsable data, an entry
// that is not an object, a missing or non-string name, group or url, or a non-string extra makes
// the whole result empty.
std::vector<ManualChannel> Library::manualChannels(std::string_view id) const {
    if (auto pending = manualInFlight_.find(id); pending != manualInFlight_.end()) return pending->second.channels;
    auto stored = defaults_.data(defaultsKey("manual", id));
    if (!stored) return {};
    auto json = nlohmann::json::parse(std::string(stored->begin(), stored->end()), nullptr, false);
    if (!json.is_array()) return {};
    std::vector<ManualChannel> out;
    for (const auto& entry : json) {
        if (!entry.is_object()) return {};
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = entry.find(key);
            if (it == entry.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto name = text("name"), group = text("group"), url = text("url");
        if (!name || !group || !url) return {};
        ManualChannel channel{*name, *group, *url, std::nullopt};
        // An absent or null extra leaves it nullopt.
        if (auto it = entry.find("extra"); it != entry.end() && !it->is_null()) {
            if (!it->is_string()) return {};
            channel.extra = it->get<std::string>();
        }
        out.push_back(std::move(channel));
    }
    return out;
}

// Writes a JSON array of objects, adding extra only when it has a value, which manualChannels
// reads back as nullopt.
void Library::saveManual(std::string_view id, const std::vector<ManualChannel>& channels) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& channel : channels) {
        nlohmann::json entry{{"name", channel.name}, {"group", channel.group}, {"url", channel.url}};
        if (channel.extra) entry["extra"] = *channel.extra;
        array.push_back(std::move(entry));
    }
    const std::string text = array.dump();
    defaults_.set(defaultsKey("manual", id), plat::Bytes(text.begin(), text.end()));
}

// Looks up only channels with an id up to 0xFFFFFF while a source is loaded; an exact name, group
// and url match wins, failing that the first record with the same name and group.
std::optional<ManualChannel> Library::manualChannel(const Channel& channel) const {
    if (channel.id > 0xFFFFFF || !loadedID()) return std::nullopt;
    auto records = manualChannels(*loadedID());
    for (const auto& record : records)
        if (record.name == channel.name && record.group == channel.group && record.url == channel.url) return record;
    for (const auto& record : records)
        if (record.name == channel.name && record.group == channel.group) return record;
    return std::nullopt;
}

// Adapts a plain callback to the overload that reports an error, dropping the error.
void Library::newBlankProfile(const std::string& name, Done done) {
    newBlankProfile(name, std::function<void(std::optional<CoreError>)>([done](std::optional<CoreError>) {
        if (done) done();
    }));
}

// Stores an empty record list first, then makes the profile active and builds its list with no
// records; done gets any error from that build.
void Library::newBlankProfile(const std::string& name, std::function<void(std::optional<CoreError>)> done) {
    Profile blank;
    blank.id = Profile::newID();
    blank.name = name;
    blank.kind = Profile::Kind::manual;
    blank.autoUpdate = true;
    saveManual(blank.id, {});
    const std::string id = blank.id;
    switchActive(blank, [this, id, done] {
        rebuildManualList(id, {}, false, [done](std::optional<CoreError> error) {
            if (done) done(std::move(error));
        });
    });
}

// Gives the loaded id only when its profile exists and is of the manual kind.
std::optional<std::string> Library::requireManualLoaded() const {
    if (!loadedID()) return std::nullopt;
    const Profile* p = profile(*loadedID());
    if (!p || p->kind != Profile::Kind::manual) return std::nullopt;
    return *loadedID();
}

// Adds one channel or every channel of a pasted list; the outcome carries the added record or, for
// several, a copy of the first with a summary name.
void Library::addChannels(const std::string& name, const std::string& group, const std::string& text,
                          std::function<void(Outcome<ManualChannel>)> done) {
    auto id = requireManualLoaded();
    if (!id) return done({std::nullopt, CoreError{"当前不是空白配置"}});
    auto records = manualChannels(*id);
    // Checked on the stored count before parsing, so a full source refuses even a paste.
    if (records.size() >= kMaxManualChannels) return done({std::nullopt, CoreError{"最多 500 个频道"}});
    auto paste = Core::parsePaste(text);
    if (!paste) return done({std::nullopt, failureOf(paste)});
    // With no pasted list, the text is taken as one channel's url under the dialog's name and
    // group.
    if (!paste.value()) {
        auto entry = Core::manualChannel(name, group, text);
        if (!entry) return done({std::nullopt, failureOf(entry)});
        ManualChannel record = entry.value().channel;
        // extra is cleared before the duplicate test, so entries differing only there count as the
        // same.
        record.extra.reset();
        if (std::find(records.begin(), records.end(), record) != records.end())
            return done({std::nullopt, CoreError{"这个频道已经添加过了"}});
        records.push_back(record);
        rebuildManualList(*id, std::move(records), true, [done, record](std::optional<CoreError> refused) {
        if (refused) done({std::nullopt, refused});
        else done({record, std::nullopt});
    });
        return;
    }
    // The trimmed dialog group fills in only for pasted channels that have no group of their own.
    const std::string dialogGroup = trimmed(group);
    std::vector<ManualChannel> taken;
    for (ManualChannel record : *paste.value()) {
        if (record.group.empty() && !dialogGroup.empty()) {
            auto rebuilt = Core::manualChannel(record.name, dialogGroup, record.url);
            if (!rebuilt) return done({std::nullopt, failureOf(rebuilt)});
            // The pasted extra survives the rebuild through the core.
            auto extra = record.extra;
            record = rebuilt.value().channel;
            record.extra = extra;
        }
        auto same = [&](const ManualChannel& other) { return sameEntry(other, record); };
        // Duplicates of stored records or of earlier entries in the same paste are skipped without
        // error.
        if (std::any_of(records.begin(), records.end(), same) || std::any_of(taken.begin(), taken.end(), same)) continue;
        // Keeps the total at 500: with 498 stored and five pasted, two are taken and three
        // skipped.
        if (records.size() + taken.size() > kMaxManualChannels - 1) continue;
        taken.push_back(std::move(record));
    }
    // Also reported as a duplicate when every entry was skipped for the cap.
    if (taken.empty()) return done({std::nullopt, CoreError{"这个频道已经添加过了"}});
    ManualChannel first = taken.front();
    // With two or more taken, the reported name becomes a translated summary holding the first
    // name and the count.
    if (taken.size() >= 2) first.name = tr("{0} 等 {1} 个", {first.name, static_cast<int64_t>(taken.size())});
    records.insert(records.end(), taken.begin(), taken.end());
    rebuildManualList(*id, std::move(records), true, [done, first](std::optional<CoreError> refused) {
        if (refused) done({std::nullopt, refused});
        else done({first, std::nullopt});
    });
}

// Replaces one record found by full equality, keeping its extra; an unchanged result succeeds
// without rebuilding, and one equal to another record is refused.
void Library::editChannel(const ManualChannel& old, const std::string& name, const std::string& group,
                          const std::string& url, std::function<void(Outcome<ManualChannel>)> done) {
    auto id = requireManualLoaded();
    if (!id) return done({std::nullopt, CoreError{"当前不是空白配置"}});
    auto records = manualChannels(*id);
    auto at = std::find(records.begin(), records.end(), old);
    if (at == records.end()) return done({std::nullopt, CoreError{"频道已不在列表中"}});
    auto entry = Core::manualChannel(name, group, url);
    if (!entry) return done({std::nullopt, failureOf(entry)});
    ManualChannel record = entry.value().channel;
    record.extra = old.extra;
    if (record == old) return done({record, std::nullopt});
    if (std::find(records.begin(), records.end(), record) != records.end())
        return done({std::nullopt, CoreError{"这个频道已经添加过了"}});
    *at = record;
    // The record is already replaced here, so stillUsed finds only other records with the old name
    // and group.
    if (record.name != old.name || record.group != old.group) {
        const std::string oldKey = Channel::key(old.group, old.name);
        const bool stillUsed = std::any_of(records.begin(), records.end(), [&](const ManualChannel& r) {
            return r.name == old.name && r.group == old.group;
        });
        // The favorite moves to the new key only when it was marked and no other record keeps the
        // old key; the set is then saved under this source.
        if (favorites().count(oldKey) && !stillUsed) {
            auto marks = favorites();
            marks.erase(oldKey);
            setTracked("favorites", favorites_, marks);
            marks.insert(Channel::key(record.group, record.name));
            setTracked("favorites", favorites_, std::move(marks));
            defaults_.set(defaultsKey("favorites", *id), plat::Array(favorites().begin(), favorites().end()));
        }
    }
    rebuildManualList(*id, std::move(records), true, [done, record](std::optional<CoreError> refused) {
        if (refused) done({std::nullopt, refused});
        else done({record, std::nullopt});
    });
}

// Ids above 0xFFFFFF are never taken as manual records, and done then runs with nothing changed.
void Library::removeChannel(const Channel& channel, Done done) {
    auto id = channel.id > 0xFFFFFF ? std::nullopt : requireManualLoaded();
    if (!id) {
        if (done) done();
        return;
    }
    auto records = manualChannels(*id);
    const size_t before = records.size();
    // Every record with the channel's name and group goes, whatever its url.
    std::erase_if(records, [&](const ManualChannel& r) { return r.name == channel.name && r.group == channel.group; });
    if (records.size() == before) {
        if (done) done();
        return;
    }
    auto marks = favorites();
    // The favorite is cleared and saved only if it was marked.
    if (marks.erase(Channel::key(channel.group, channel.name))) {
        setTracked("favorites", favorites_, std::move(marks));
        defaults_.set(defaultsKey("favorites", *id), plat::Array(favorites().begin(), favorites().end()));
    }
    // Errors from the rebuild are dropped; done runs either way.
    rebuildManualList(*id, std::move(records), true, [done](std::optional<CoreError>) {
        if (done) done();
    });
}

}  // namespace ob
