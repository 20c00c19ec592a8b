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
