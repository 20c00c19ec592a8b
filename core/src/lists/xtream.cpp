/*
 * Converts Xtream Codes account details between their forms: percent-encoding and decoding, taking
 * username and password out of a query string, reading a full player_api.php address into an
 * account, checking and normalising what a user typed, and building the account's API address.
 * validate_account and parse_api_url both read credentials through query_credentials, which
 * decodes through percent_decode. player_api_url encodes through percent_encode.
 */
#include "lists/xtream.h"

#include "base/textutil.h"
#include "base/utf8.h"

namespace xtream {

namespace {

// Value of one hex digit in either case, or -1 for anything else, which lets percent_decode reject
// malformed escapes.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool strip_suffix_ci(std::string& text, std::string_view suffix) {
    if (!textutil::ends_with_ci(text, suffix)) return false;
    text.resize(text.size() - suffix.size());
    return true;
}

}  // namespace

// Letters, digits and - . _ ~ are kept as they are. Every other byte, each byte of a multi-byte
// UTF-8 character included, becomes %XX in upper-case hex: a space becomes %20 and '@' becomes
// %40.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (textutil::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            const auto byte = static_cast<uint8_t>(c);
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

// An escape is decoded only when two hex digits follow the '%'. Otherwise the '%' is copied as it
// is, so "%zz" and a trailing "%4" stay literal. Decoded bytes may not form valid UTF-8, which is
// why the result goes through the lossy repair.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return utf8::lossy(bytes);
}

// Splits on '&' and reads each key=value item. An item without '=' has an empty value, a repeated
// key keeps its last value, and an empty query runs once over one empty item. Example:
// "username=a%20b&password=&x=1" gives user "a b" and a present but empty pass.
Credentials query_credentials(std::string_view query) {
    Credentials found;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(pos, end - pos);
        // end + 1 goes past size() after the last item, which ends the loop.
        pos = end + 1;
        const size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
        if (key == "username") found.user = percent_decode(value);
        else if (key == "password") found.pass = percent_decode(value);
    }
    return found;
}

std::optional<XtreamAccount> parse_api_url(std::string_view raw) {
    const std::string_view text = textutil::trim(raw);
    if (!text.starts_with("http://") && !text.starts_with("https://")) return std::nullopt;
    const size_t question = text.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    constexpr std::string_view kApi = "/player_api.php";
    const std::string_view base = text.substr(0, question);
    // Only an address whose path before the query ends in /player_api.php is accepted; that ending
    // is cut off to leave the server.
    if (!base.ends_with(kApi)) return std::nullopt;
    const Credentials credentials = query_credentials(text.substr(question + 1));
    // A missing or empty username rejects the address, while the password only has to be present
    // and may be empty.
    if (!credentials.user || credentials.user->empty() || !credentials.pass) return std::nullopt;
    return XtreamAccount{std::string(base.substr(0, base.size() - kApi.size())), *credentials.user, *credentials.pass};
}

std::variant<XtreamAccount, std::string> validate_account(std::string_view server_text, std::string_view user_text,
                                                          std::string_view pass_text) {
    std::string server(textutil::trim(server_text));
    std::string user(textutil::trim(user_text));
    std::string pass(textutil::trim(pass_text));
    if (server.empty()) return std::string("请填写服务器地址");
    // Credentials in a pasted address only fill fields the user left empty, and the query is cut
    // off before the server is normalised.
    if (const size_t question = server.find('?'); question != std::string::npos) {
        const Credentials credentials = query_credentials(std::string_view(server).substr(question + 1));
        server.resize(question);
        if (user.empty() && credentials.user) user = *credentials.user;
        if (pass.empty() && credentials.pass) pass = *credentials.pass;
    }
    if (const size_t hash = server.find('#'); hash != std::string::npos) server.resize(hash);
    if (server.find("://") == std::string::npos) server = "http://" + server;
    if (!textutil::starts_with_ci(server, "http://") && !textutil::starts_with_ci(server, "https://")) {
        return std::string("服务器地址要以 http:// 或 https:// 开头");
    }
    const size_t scheme_end = server.find("://");
    // Only the scheme is lowered; host and path keep their case.
    for (size_t i = 0; i < scheme_end; ++i) server[i] = textutil::lower(server[i]);
    for (const std::string_view ending : {"/player_api.php", "/get.php", "/xmltv.php", "/panel_api.php"}) {
        strip_suffix_ci(server, ending);
    }
    const size_t host_at = scheme_end + 3;
    while (server.size() > host_at && server.back() == '/') server.pop_back();
    if (server.size() <= host_at || server[host_at] == '/' || server[host_at] == ':') {
        return std::string("服务器地址无效");
    }
    if (user.empty()) return std::string("请填写用户名");
    if (pass.empty()) return std::string("请填写密码");
    return XtreamAccount{std::move(server), std::move(user), std::move(pass)};
}

std::string player_api_url(const XtreamAccount& account) {
    // Username and password are encoded so that '&', '=' and other bytes cannot break the query.
    return account.server + "/player_api.php?username=" + percent_encode(account.user) +
           "&password=" + percent_encode(account.pass);
}

}  // namespace xtream
