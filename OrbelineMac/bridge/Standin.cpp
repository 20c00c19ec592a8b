// Stand-in implementations of the bridge services the library needs until the bridge lands.
#include "bridge/Folders.h"
#include "bridge/I18n.h"
#include "bridge/Model.h"

#include <orbeline/ffi.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>

namespace ob {

std::string tr(std::string_view text, std::initializer_list<TrArg> args) {
    std::string out(text);
    size_t i = 0;
    for (const auto& arg : args) {
        const std::string mark = "{" + std::to_string(i++) + "}";
        const std::string value = arg.text().value_or("");
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
            out.replace(at, mark.size(), value);
    }
    return out;
}

std::string I18n::translate(std::string_view text) { return std::string(text); }

static std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::filesystem::path base;
    if (value && *value == '/') base = value;
    else if (const char* home = std::getenv("HOME")) base = std::filesystem::path(home) / fallback;
    else base = "/tmp";
    auto folder = base / "io.orbeline.mac";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    return folder;
}

const std::filesystem::path& supportFolder() {
    static const auto folder = xdgFolder("XDG_DATA_HOME", ".local/share");
    return folder;
}

const std::filesystem::path& cachesFolder() {
    static const auto folder = xdgFolder("XDG_CACHE_HOME", ".cache");
    return folder;
}

std::string Channel::key(std::string_view name, std::string_view url) {
    std::string out = std::to_string(name.size());
    out += ':';
    out += name;
    out += url;
    return out;
}

static bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

Channel Channel::applying(const ChannelOptions& options) const {
    Channel out = *this;
    if (!options.userAgent.empty()) out.userAgent = options.userAgent;
    if (!options.referer.empty()) out.referer = options.referer;
    out.headers.clear();
    for (const auto& header : headers) {
        bool overridden = false;
        for (const auto& own : options.headers) overridden = overridden || sameName(own.name, header.name);
        if (!overridden) out.headers.push_back(header);
    }
    out.headers.insert(out.headers.end(), options.headers.begin(), options.headers.end());
    out.opts = options;
    return out;
}

ChannelOptions ChannelOptions::parse(std::string_view text) {
    ChannelOptions out;
    char* answer = ffi_channel_options_json(std::string(text).c_str());
    if (!answer) return out;
    auto json = nlohmann::json::parse(answer, nullptr, false);
    ffi_free_string(answer);
    if (!json.is_object()) return out;
    if (auto it = json.find("ua"); it != json.end() && it->is_string()) out.userAgent = *it;
    if (auto it = json.find("referer"); it != json.end() && it->is_string()) out.referer = *it;
    if (auto it = json.find("headers"); it != json.end() && it->is_array())
        for (const auto& pair : *it)
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                out.headers.push_back({pair[0], pair[1]});
    if (auto it = json.find("bad"); it != json.end() && it->is_array())
        for (const auto& line : *it)
            if (line.is_string()) out.bad.push_back(line);
    return out;
}

}  // namespace ob

#include "bridge/Core.h"
#include "library/RuleFile.h"

namespace ob::Core {

namespace {

std::optional<nlohmann::json> answerJSON(char* answer, CoreError& error) {
    if (!answer) {
        error.message = "内核返回空";
        return std::nullopt;
    }
    auto json = nlohmann::json::parse(answer, nullptr, false);
    ffi_free_string(answer);
    if (!json.is_object()) {
        error.message = "内核返回空";
        return std::nullopt;
    }
    if (auto it = json.find("error"); it != json.end()) {
        error.message = it->is_string() ? it->get<std::string>() : "内核返回空";
        return std::nullopt;
    }
    return json;
}

std::string text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CoreResult<Playlist> parsePlaylist(const std::filesystem::path& file, uint32_t slot) {
    {
        RuleFile& rules = RuleFile::headers();
        std::lock_guard hold(rules.lock);
        rules.loadIfNeeded();
    }
    char* answer = slot == 0 ? ffi_playlist_file_to_json(file.c_str()) : ffi_playlist_file_to_json_slot(slot, file.c_str());
    CoreError error;
    auto json = answerJSON(answer, error);
    if (!json) return error;
    Playlist out;
    for (const auto& group : json->value("groups", nlohmann::json::array()))
        if (group.is_string()) out.groups.push_back(group);
    for (const auto& epg : json->value("epg", nlohmann::json::array()))
        if (epg.is_string()) out.epg.push_back(epg);
    int64_t index = 0;
    for (const auto& raw : json->value("channels", nlohmann::json::array())) {
        Channel channel;
        channel.id = (int64_t(slot) << 24) | index++;
        channel.name = text(raw, "name");
        channel.url = text(raw, "url");
        channel.group = text(raw, "group");
        channel.userAgent = text(raw, "ua");
        channel.referer = text(raw, "referer");
        channel.rule = text(raw, "rule");
        if (auto it = raw.find("headers"); it != raw.end() && it->is_array())
            for (const auto& pair : *it)
                if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                    channel.headers.push_back({pair[0], pair[1]});
        out.channels.push_back(std::move(channel));
    }
    return out;
}

CoreResult<ManualEntry> manualChannel(std::string_view name, std::string_view group, std::string_view url) {
    CoreError error;
    auto json = answerJSON(ffi_manual_add(std::string(name).c_str(), std::string(group).c_str(), std::string(url).c_str()), error);
    if (!json) return error;
    return ManualEntry{{text(*json, "name"), text(*json, "group"), text(*json, "url"), std::nullopt}, text(*json, "m3u")};
}

CoreResult<std::optional<std::vector<ManualChannel>>> parsePaste(std::string_view pasted) {
    CoreError error;
    auto json = answerJSON(ffi_paste_classify(std::string(pasted).c_str()), error);
    if (!json) return error;
    if (!json->value("list", false)) return std::optional<std::vector<ManualChannel>>();
    std::vector<ManualChannel> out;
    for (const auto& raw : json->value("channels", nlohmann::json::array())) {
        ManualChannel channel{text(raw, "name"), text(raw, "group"), text(raw, "url"), std::nullopt};
        if (auto extra = text(raw, "extra"); !extra.empty()) channel.extra = extra;
        out.push_back(std::move(channel));
    }
    return std::optional(out);
}

}  // namespace ob::Core
