// Checks of links, pasted lists and Xtream accounts as the pairing routes need them, and the
// installed rule texts.
#include "web_services.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "web.h"

namespace web {

namespace {

// The six ASCII white-space bytes; no byte above 0x7F ever counts, whatever the locale.
bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space_byte(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space_byte(text.back())) text.remove_suffix(1);
    return text;
}

// Cuts to at most maxCharacters UTF-8 characters.
std::string cut_characters(std::string_view text, size_t maxCharacters) {
    // Counts only lead bytes, skipping continuation bytes of the form 10xxxxxx, and cuts before
    // the lead byte of character maxCharacters + 1, so no character is split; e.g. "aé b" cut to 2
    // keeps "aé", 3 bytes.
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == maxCharacters) return std::string(text.substr(0, i));
        ++characters;
    }
    return std::string(text);
}

bool has_scheme_and_more(std::string_view link) {
    const size_t mark = link.find("://");
    if (mark == std::string_view::npos || mark == 0 || mark + 3 >= link.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(link[0]))) return false;
    return std::all_of(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(mark), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

std::string host_of(std::string_view link) {
    // Only called after has_scheme_and_more, so "://" is present here.
    std::string_view rest = link.substr(link.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    // ASCII case-insensitive search; an empty needle matches any non-empty text.
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           }) != text.end();
}

// Keeps letters, digits and "-_.~" and writes every other byte as %XX in upper-case hex, including
// each byte of a UTF-8 character; e.g. "a b&" becomes "a%20b%26".
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string rewrite_rules_text() { return {}; }
std::string header_rules_text() { return {}; }

// Checks run in order, and the first failure sets error and returns with url left empty.
CheckedLink check_link(std::string_view name, std::string_view group, std::string_view link) {
    CheckedLink checked;
    link = trim(link);
    if (link.empty()) {
        checked.error = "请填写链接";
        return checked;
    }
    // Rejects any control byte or DEL anywhere in the link, not just at the ends that trim
    // removed.
    if (std::any_of(link.begin(), link.end(),
                    [](char c) { return is_space_byte(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        checked.error = "链接里不能有空格或换行";
        return checked;
    }
    if (link.size() > 4096) {
        checked.error = "链接太长";
        return checked;
    }
    if (!has_scheme_and_more(link)) {
        checked.error = "链接须为完整地址，如 http://…";
        return checked;
    }
    checked.url = std::string(link);
    checked.name = cut_characters(trim(name), 100);
    // A blank name falls back to the link's host; both are cut to 100 characters.
    if (checked.name.empty()) checked.name = cut_characters(host_of(link), 100);
    // The group is cut to 50 characters but not trimmed.
    checked.group = cut_characters(group, 50);
    return checked;
}

std::optional<size_t> pasted_channel_count(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (!contains_ignoring_case(trimmed, "#EXTINF")) {
        std::vector<std::string_view> lines;
        for (size_t start = 0; start <= trimmed.size();) {
            const size_t end = std::min(trimmed.find('\n', start), trimmed.size());
            const std::string_view line = trim(trimmed.substr(start, end - start));
            if (!line.empty()) lines.push_back(line);
            start = end + 1;
        }
        size_t addresses = 0;
        for (auto line : lines)
            for (auto piece = line; !piece.empty();) {
                const size_t space = piece.find_first_of(" \t");
                if (piece.substr(0, space).find("://") != std::string_view::npos) ++addresses;
                // Moves past the first space or tab and trims, so runs of blanks are skipped; each
                // piece that contains "://" counts once.
                piece = space == std::string_view::npos ? std::string_view() : trim(piece.substr(space));
            }
        if ((lines.size() == 1 && addresses <= 1) || trimmed.find("://") == std::string_view::npos) return std::nullopt;
    }
    size_t channels = 0;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim(text.substr(start, end - start));
        // Counts one per non-comment line containing "://", so a line holding two addresses still
        // counts 1.
        if (!line.empty() && line.front() != '#' && line.find("://") != std::string_view::npos) ++channels;
        start = end + 1;
    }
    return channels;
}

CheckedAccount check_xtream_account(std::string_view server, std::string_view user, std::string_view pass) {
    CheckedAccount checked;
    std::string address(trim(server));
    if (address.empty()) {
        checked.error = "请填写服务器地址";
        return checked;
    }
    if (address.find("://") == std::string::npos) address = "http://" + address;
    if (!address.starts_with("http://") && !address.starts_with("https://")) {
        checked.error = "服务器地址要以 http:// 或 https:// 开头";
        return checked;
    }
    if (!is_http_address(address)) {
        checked.error = "服务器地址无效";
        return checked;
    }
    // Drops the query, fragment and trailing slashes, then cuts at the last /player_api.php and at
    // the last /get.php, so a pasted player or playlist link reduces to its base address.
    address = address.substr(0, address.find_first_of("?#"));
    while (address.ends_with('/')) address.pop_back();
    if (const size_t api = address.rfind("/player_api.php"); api != std::string::npos) address.resize(api);
    if (const size_t get = address.rfind("/get.php"); get != std::string::npos) address.resize(get);
    // The query is taken from the trimmed original input, because address has already lost it.
    const std::string_view query = trim(server).find('?') == std::string_view::npos
                                       ? std::string_view()
                                       : trim(server).substr(trim(server).find('?') + 1);
    const Form members = parse_form(query);
    std::string userName(trim(user));
    std::string password(trim(pass));
    // Credentials typed in the fields win; an empty field falls back to the username or password
    // in the pasted link's query.
    if (userName.empty()) userName = form_value(members, "username");
    if (password.empty()) password = form_value(members, "password");
    if (userName.empty()) {
        checked.error = "请填写用户名";
        return checked;
    }
    if (password.empty()) {
        checked.error = "请填写密码";
        return checked;
    }
    // Both credentials are percent-encoded; e.g. the user "a b" becomes username=a%20b.
    checked.playerApiUrl =
        address + "/player_api.php?username=" + percent_encode(userName) + "&password=" + percent_encode(password);
    return checked;
}

}  // namespace web
