// List, hand-entered channel and option operations.
#include <orbeline/ffi.h>

#include <QString>
#include <QTextBoundaryFinder>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "bridge/RuleFile.h"

namespace ob {

namespace Core {

namespace detail {

// Turns the core's JSON answers about playlists, hand-entered channels, pasted text and channel
// options into the application's own records. Reading a list loads the header rules, asks the core
// for the list of a slot, decodes the answer and builds Playlist channels numbered from the slot's
// base; a refused list is also removed from the core's slot. parsePlaylistAgain compares the new
// answer text with one kept from an earlier parse and, when they are identical, reuses the earlier
// Playlist and only renumbers its ids. Channel options are read leniently, so a malformed answer
// gives empty members rather than an error.
CoreResult<Playlist> playlistFromRaw(Raw&& raw, uint32_t slot, int64_t channelsPerSlot) {
    // A list without a channels member is accepted as a list of no channels.
    std::vector<RawChannel> channels = raw.channels ? std::move(*raw.channels) : std::vector<RawChannel>{};
    // More channels than a slot has keys would give ids of the next slot's channels.
    if (static_cast<int64_t>(channels.size()) > channelsPerSlot) return CoreError{"列表中的频道太多"};
    Playlist playlist;
    playlist.groups = raw.groups ? std::move(*raw.groups) : std::vector<std::string>{};
    playlist.epg = raw.epg ? std::move(*raw.epg) : std::vector<std::string>{};
    // With, say, 1000 keys per slot, slot 2 starts at 2000, and the channel at index 3 is built
    // with base 2000 and index 3.
    const int64_t base = static_cast<int64_t>(slot) * kChannelsPerSlot;
    playlist.channels.reserve(channels.size());
    for (size_t index = 0; index < channels.size(); ++index) {
        playlist.channels.emplace_back(std::move(channels[index]), static_cast<int64_t>(index), base);
    }
    return playlist;
}

}  // namespace detail

namespace {

// Slot 0 goes through the plain core call and any other slot through the slot-taking one; the
// answer text is the core's to free with ffi_free_string.
char* listAnswer(const std::filesystem::path& file, uint32_t slot) {
    {
        // The core applies the header rules while it parses, so they must be in before the call.
        RuleFile& rules = RuleFile::headers();
        // The rules' lock covers only the load and is released when this inner scope ends, before
        // the core is called.
        std::lock_guard hold(rules.lock);
        rules.loadIfNeeded();
    }
    // The path is held in a named string so its c_str stays valid for the whole core call.
    const std::string path = file.string();
    return slot == 0 ? ffi_playlist_file_to_json(path.c_str()) : ffi_playlist_file_to_json_slot(slot, path.c_str());
}

// A decoding failure is passed on unchanged; only a decoded list that playlistFromRaw refuses also
// drops the slot in the core.
CoreResult<Playlist> listFromAnswer(CoreResult<Raw> raw, uint32_t slot) {
    if (!raw) return raw.failure();
    CoreResult<Playlist> playlist = detail::playlistFromRaw(std::move(raw).value(), slot);
    // A refused list must not stay in the core under keys that run into the next slot.
    if (!playlist) ffi_epg_remove_slot(slot);
    return playlist;
}

// A null answer gives an empty holder; otherwise the holder frees the text with ffi_free_string
// when it lets go.
ListAnswerText keptAnswer(char* answer) {
    if (!answer) return nullptr;
    return ListAnswerText(answer, [](const char* text) { ffi_free_string(const_cast<char*>(text)); });
}

}  // namespace

CoreResult<Playlist> parsePlaylist(const std::filesystem::path& file, uint32_t slot) {
    return listFromAnswer(decodePlaylist(listAnswer(file, slot)), slot);
}

// The answer text is stored in the caller's holder even when decoding fails, so a later
// parsePlaylistAgain has something to compare with.
CoreResult<Playlist> parsePlaylist(const std::filesystem::path& file, uint32_t slot, ListAnswerText& answer) {
    answer = keptAnswer(listAnswer(file, slot));
    return listFromAnswer(decodePlaylistText(answer.get()), slot);
}

CoreResult<Playlist> parsePlaylistAgain(const std::filesystem::path& file, uint32_t slot,
                                        const ListAnswerText& earlierAnswer, Playlist& earlier) {
    const ListAnswerText answer = keptAnswer(listAnswer(file, slot));
    // Any null answer or any difference in the text means a full decode; identical text means the
    // core produced the same list, so the earlier parse is reused.
    if (!answer || !earlierAnswer || std::strcmp(answer.get(), earlierAnswer.get()) != 0)
        return listFromAnswer(decodePlaylistText(answer.get()), slot);
    // earlier is moved out of here and must not be used by the caller afterwards.
    Playlist playlist = std::move(earlier);
    // Ids are rebuilt because the same file may now be read into a different slot than when
    // earlier was parsed.
    const int64_t base = static_cast<int64_t>(slot) * kChannelsPerSlot;
    for (size_t index = 0; index < playlist.channels.size(); ++index)
        playlist.channels[index].id = base + static_cast<int64_t>(index);
    return playlist;
}

// The entry's name, group and url come from the core's answer, not from the arguments, and carry
// no extra options.
CoreResult<ManualEntry> manualChannel(std::string_view name, std::string_view group, std::string_view url) {
    CoreResult<RawManual> raw = decodeManual(
        ffi_manual_add(std::string(name).c_str(), std::string(group).c_str(), std::string(url).c_str()));
    if (!raw) return raw.failure();
    RawManual& answer = raw.value();
    return ManualEntry{{std::move(answer.name), std::move(answer.group), std::move(answer.url), std::nullopt},
                       std::move(answer.m3u)};
}

CoreResult<std::optional<std::vector<ManualChannel>>> parsePaste(std::string_view text) {
    CoreResult<RawPaste> raw = decodePaste(ffi_paste_classify(std::string(text).c_str()));
    if (!raw) return raw.failure();
    // A list flag of false means the text is not a channel list: success with no vector, unlike a
    // list of zero channels, which gives an empty vector.
    if (!raw->list) return std::optional<std::vector<ManualChannel>>();
    std::vector<ManualChannel> channels;
    if (raw->channels) {
        for (RawPaste::Item& item : *raw.value().channels) {
            std::optional<std::string> extra;
            // An empty extra field becomes no extra rather than an empty text.
            if (!item.extra.empty()) extra = std::move(item.extra);
            channels.push_back({std::move(item.name), std::move(item.group), std::move(item.url), std::move(extra)});
        }
    }
    return std::optional(std::move(channels));
}

}  // namespace Core

namespace {

// Texts of a JSON list of texts, or nothing when any element is not a text.
std::optional<std::vector<std::string>> textList(const strict::Json& value) {
    std::vector<std::string> texts;
    if (!strict::readAs(value, texts)) return std::nullopt;
    return texts;
}

// The member's text, or empty when it is absent or not a string.
std::string textMember(const strict::Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

ChannelOptions ChannelOptions::parse(std::string_view text) {
    // Read leniently: each member that does not fit is simply empty.
    ChannelOptions options;
    // The unique_ptr frees the core's answer with ffi_free_string on every return path, including
    // the one out of the catch.
    std::unique_ptr<char, void (*)(char*)> answer(ffi_channel_options_json(std::string(text).c_str()),
                                                  ffi_free_string);
    if (!answer) return options;
    try {
        const std::optional<strict::Json> value = strict::parse(answer.get());
        if (!value || !value->is_object()) return options;
        options.userAgent = textMember(*value, "ua");
        options.referer = textMember(*value, "referer");
        if (const auto headers = value->find("headers"); headers != value->end() && headers->is_array()) {
            std::vector<ChannelHeader> read;
            // Headers are taken all or nothing: one element that is not a list of texts leaves
            // headers empty, while lists of other than two texts are skipped. E.g.
            // [["A","1"],["B"]] gives one header, [["A","1"],5] gives none.
            bool allLists = true;
            for (const strict::Json& element : *headers) {
                const auto pair = textList(element);
                if (!pair) {
                    allLists = false;
                    break;
                }
                if (pair->size() == 2) read.push_back({(*pair)[0], (*pair)[1]});
            }
            if (allLists) options.headers = std::move(read);
        }
        if (const auto bad = value->find("bad"); bad != value->end()) {
            // bad is kept only when every element is a text.
            if (auto lines = textList(*bad)) options.bad = std::move(*lines);
        }
    } catch (...) {
        // Any exception while reading drops the members already read, so the options come back all
        // empty.
        return ChannelOptions{};
    }
    return options;
}

// Message naming how many lines were not recognised and the first of them; none when there are no
// such lines.
std::optional<std::string> ChannelOptions::badLinesMessage(const std::vector<std::string>& bad) {
    if (bad.empty()) return std::nullopt;
    // The first line cut to 30 characters as the user sees them.
    const QString line = QString::fromStdString(bad.front());
    // Grapheme boundaries keep combined characters and emoji whole: the 30th boundary after the
    // start ends the 30th cluster, and a line of 30 or fewer clusters keeps cut at its full
    // length.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
    int clusters = 0;
    qsizetype cut = line.size();
    while (finder.toNextBoundary() != -1) {
        if (++clusters == 30) {
            cut = finder.position();
            break;
        }
    }
    const std::string first = line.left(cut).toStdString();
    // {0} takes the count of bad lines and {1} the shortened first line.
    return tr("{0} 行无法识别：{1}", {static_cast<int64_t>(bad.size()), first});
}

}  // namespace ob
