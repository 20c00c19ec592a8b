#include "library/Smb.h"

#include "bridge/Core.h"
#include "platform/store/SecretStore.h"
#include "platform/text/Collation.h"

#include <orbeline/ffi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace ob::Smb {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> pieces(std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool validPort(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        if (text[0] == '-') return false;  // a negative number is never within 1..65535
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

int percentValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && percentValue(text[i + 1]) >= 0 &&
            percentValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(percentValue(text[i + 1]) * 16 + percentValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The login written into a typed address ("smb://user:pass@host/..."), and the address without it.
struct Login {
    std::string user, pass, address;
};
std::optional<Login> loginIn(std::string_view address) {
    std::string_view rest = address.substr(6);
    const size_t hostEnd = rest.find('/');
    std::string_view authority = rest.substr(0, hostEnd);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view info = authority.substr(0, at);
    Login login;
    const size_t colon = info.find(':');
    login.user = percentDecoded(info.substr(0, colon));
    if (colon != std::string_view::npos) login.pass = percentDecoded(info.substr(colon + 1));
    login.address = std::string(address.substr(0, 6)) + std::string(rest.substr(at + 1));
    return login;
}

}  // namespace

std::optional<std::string> normalize(std::string_view address) {
    std::string text(address);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (lower(text.substr(0, 6)) == "smb://") text.erase(0, 6);
    std::replace(text.begin(), text.end(), '\\', '/');
    auto parts = pieces(text, '/');
    // A path ending in "/" can leave blanks at the end of the last piece; trim them here, as the
    // whole text was trimmed, so that a normalised address normalises to itself.
    while (parts.size() > 1) {
        std::string& last = parts.back();
        while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.pop_back();
        if (!last.empty()) break;
        parts.pop_back();
    }
    if (parts.empty()) return std::nullopt;
    std::string host = parts[0];
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (host.empty() || std::any_of(host.begin(), host.end(), isSpace)) return std::nullopt;
    std::string port;
    if (host[0] == '[') {
        auto split = pieces(host, ']');
        if (split.size() == 2) {
            port = split[1];
            port.erase(0, port.find_first_not_of(':') == std::string::npos ? port.size() : port.find_first_not_of(':'));
        }
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        auto split = pieces(host, ':');
        // A lone ":" has neither host nor port: it is no address.
        if (split.empty()) return std::nullopt;
        if (split.size() == 2) port = split[1];
    }
    if (!port.empty()) {
        if (!validPort(port)) return std::nullopt;
        if (port == "445") host.erase(host.size() - 4);
    }
    std::string out = "smb://" + host;
    for (size_t i = 1; i < parts.size(); ++i) out += "/" + parts[i];
    return out;
}

std::string hostKey(std::string_view address) {
    std::string text = normalize(address).value_or(std::string(address));
    text.erase(0, std::min<size_t>(6, text.size()));
    auto parts = pieces(text, '/');
    return parts.empty() ? std::string() : lower(parts[0]);
}

std::optional<Server> decodeServer(std::string_view json) {
    auto object = nlohmann::json::parse(json, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto address = text("address"), name = text("name"), user = text("user"), pass = text("pass");
    if (!address || !name || !user || !pass) return std::nullopt;
    return Server{*address, *name, *user, *pass};
}

void sortServers(std::vector<Server>& servers) {
    auto sortKey = [](const Server& s) { return s.name.empty() ? hostKey(s.address) : s.name; };
    std::stable_sort(servers.begin(), servers.end(), [&](const Server& a, const Server& b) {
        return plat::localizedStandardCompare(sortKey(a), sortKey(b)) < 0;
    });
}

const std::vector<Server>& SavedServers::servers() {
    std::lock_guard guard(lock_);
    if (!cache_) {
        std::vector<Server> read;
        if (store_)
            if (auto items = store_->findAll(kService); items.ok())
                for (const auto& item : *items)
                    if (auto server = decodeServer(item.secret.view())) read.push_back(std::move(*server));
        sortServers(read);
        cache_ = std::move(read);
    }
    return *cache_;
}

std::optional<Server> SavedServers::server(std::string_view address) {
    const std::string key = hostKey(address);
    for (const auto& server : servers())
        if (hostKey(server.address) == key) return server;
    return std::nullopt;
}

Outcome<SmbCopy> fetch(SavedServers& saved, const std::string& address, const std::filesystem::path& destination,
                       const std::string& stamp) {
    std::string user, pass, sent = address;
    if (auto server = saved.server(address)) {
        user = server->user;
        pass = server->pass;
    } else if (auto login = loginIn(address)) {
        // A login typed into the address itself (its password kept in the secret store).
        user = login->user;
        pass = login->pass;
        sent = login->address;
    }
    auto answer = Core::decodeSmbFetch(
        ffi_fetch_smb_file(sent.c_str(), user.c_str(), pass.c_str(), destination.c_str(), stamp.c_str()));
    if (!answer) return {std::nullopt, answer.coreError() ? *answer.coreError() : CoreError{"内核返回空"}};
    return {SmbCopy{answer->same.value_or(false), answer->stamp}, std::nullopt};
}

}  // namespace ob::Smb
