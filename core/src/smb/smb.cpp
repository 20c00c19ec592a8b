#include "smb/smb.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "smb/smb_ops.h"
#include "smb/smb_srvsvc.h"
#include "smb/smb_text.h"

namespace smb {

namespace {

// The longest an entry call may take: a 256 MiB copy over a slow wireless link fits.
constexpr auto kFetchTimeLimit = std::chrono::minutes(15);
constexpr auto kListTimeLimit = std::chrono::minutes(3);

bool is_unicode_space(char32_t c) {
    return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence that starts at i and its code point (U+FFFD when broken).
std::pair<size_t, char32_t> decode_at(std::string_view s, size_t i) {
    const uint8_t b = uint8_t(s[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) return {1, 0xFFFD};
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
    return {n, cp};
}

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        const auto [n, cp] = decode_at(s, 0);
        if (!is_unicode_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        size_t start = s.size() - 1;
        while (start > 0 && (uint8_t(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        const auto [n, cp] = decode_at(s, start);
        if (start + n != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

bool parse_port(std::string_view text, uint16_t& port) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
        if (value > 65535) return false;
    }
    port = uint16_t(value);
    return true;
}

std::string error(std::string_view message) { return json::error_object(message); }

Clock::time_point deadline_after(Clock::duration limit) { return Clock::now() + limit; }

}  // namespace

int64_t filetime_to_unix_ms(uint64_t filetime) {
    const int64_t ms = int64_t(filetime / 10000) - 11644473600000LL;
    return ms < 0 ? 0 : ms;
}

Outcome<SmbAddress> parse_address(std::string_view text) {
    std::string_view rest = trim_unicode(text);
    static constexpr std::string_view scheme = "smb://";
    bool hasScheme = rest.size() >= 6;
    for (size_t i = 0; hasScheme && i < 6; ++i)
        hasScheme = (rest[i] | (i < 3 ? 0x20 : 0)) == scheme[i];
    if (hasScheme) {
        rest.remove_prefix(6);
    } else {
        while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    }
    std::string normalised(rest);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= normalised.size()) {
        size_t end = normalised.find('/', start);
        if (end == std::string::npos) end = normalised.size();
        if (end > start) pieces.push_back(normalised.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.empty()) return Failure{"地址里没有服务器"};

    std::string_view authority = pieces[0];
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    SmbAddress address;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return Failure{"服务器地址无效"};
        address.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            if (!parse_port(authority.substr(close + 2), address.port)) return Failure{"端口无效"};
        }
    } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
        const size_t colon = authority.find(':');
        if (!parse_port(authority.substr(colon + 1), address.port)) return Failure{"端口无效"};
        address.host = std::string(authority.substr(0, colon));
    } else {
        address.host = std::string(authority);
    }
    if (address.host.empty()) return Failure{"地址里没有服务器"};

    // "." and ".." would let the server resolve a path other than the one shown.
    for (size_t i = 1; i < pieces.size(); ++i)
        if (pieces[i] == "." || pieces[i] == "..") return Failure{"地址里不能有 . 或 .. 这样的路径"};
    if (pieces.size() > 1) address.share = pieces[1];
    for (size_t i = 2; i < pieces.size(); ++i) {
        if (i > 2) address.path += '\\';
        address.path += pieces[i];
    }
    return address;
}

std::string fetch_file(std::string_view addressText, std::string_view user, std::string_view password,
                       const std::string& localPath, std::string_view previousStamp) {
    const auto address = parse_address(addressText);
    if (!address) return error(address.error());
    if (address->share.empty() || address->path.empty()) return error("地址里没有文件");
    auto session = connect(*address, user, password, deadline_after(kFetchTimeLimit));
    if (!session) return error(session.error());
    if (auto tree = tree_connect(*session, address->share); !tree) return error(tree.error());
    const auto file = create(*session, address->path, OpenKind::File, kAccessFileRead);
    if (!file) return error(file.error());

    const std::string stamp = std::to_string(file->end_of_file) + ":" + std::to_string(file->last_write_time);
    std::string answer;
    if (!previousStamp.empty() && previousStamp == stamp) {
        close(*session, *file);
        answer = "{\"same\":true,\"stamp\":";
        json::escape_into(answer, stamp);
        return answer + "}";
    }
    if (file->end_of_file > kMaxCopyBytes) {
        close(*session, *file);
        return error("文件超过 256 MB，不是有效列表");
    }
    const auto written = download_to_file(*session, *file, localPath);
    close(*session, *file);
    if (!written) return error(written.error());
    answer = "{\"size\":" + std::to_string(*written) + ",\"stamp\":";
    json::escape_into(answer, stamp);
    return answer + "}";
}

std::string list(std::string_view addressText, std::string_view user, std::string_view password) {
    const auto address = parse_address(addressText);
    if (!address) return error(address.error());
    auto session = connect(*address, user, password, deadline_after(kListTimeLimit));
    if (!session) return error(session.error());

    std::string answer;
    if (address->share.empty()) {
        const auto shares = list_shares(*session);
        if (!shares) return error(shares.error());
        answer = "{\"shares\":[";
        for (size_t i = 0; i < shares->size(); ++i) {
            if (i) answer += ',';
            json::escape_into(answer, (*shares)[i]);
        }
        return answer + "]}";
    }

    if (auto tree = tree_connect(*session, address->share); !tree) return error(tree.error());
    const auto directory = create(*session, address->path, OpenKind::Directory, kAccessDirectoryList);
    if (!directory) return error(directory.error());
    auto entries = list_directory(*session, *directory);
    close(*session, *directory);
    if (!entries) return error(entries.error());

    std::vector<std::pair<std::string, const SmbDirEntry*>> shown;
    for (const auto& entry : *entries)
        if (!entry.hidden) shown.emplace_back(to_lower(entry.name), &entry);
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
        if (a.second->dir != b.second->dir) return a.second->dir;
        return a.first < b.first;
    });
    answer = "{\"entries\":[";
    for (size_t i = 0; i < shown.size(); ++i) {
        const SmbDirEntry& entry = *shown[i].second;
        if (i) answer += ',';
        answer += "{\"name\":";
        json::escape_into(answer, entry.name);
        answer += entry.dir ? ",\"dir\":true" : ",\"dir\":false";
        answer += ",\"size\":" + std::to_string(entry.size);
        answer += ",\"mtime\":" + std::to_string(filetime_to_unix_ms(entry.mtime)) + "}";
    }
    return answer + "]}";
}

}  // namespace smb
