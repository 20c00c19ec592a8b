// Entries of Xtream Codes accounts: they only dispatch to the xtream module.
#include "api/ffi.h"
#include "base/json.h"
#include "base/textutil.h"
#include "base/utf8.h"
#include "lists/xtream.h"
#include "orbeline/ffi.h"

namespace {

// Appends "key":value to a JSON object being built. A comma is added only once out holds more than
// the opening brace, so the first member gets none. The key is written raw; only the value goes
// through json::escape_into.
void append_member(std::string& out, const char* key, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    json::escape_into(out, value);
}

}  // namespace

extern "C" {

// Input is read with utf8::strict. When parse_api_url accepts the address, the answer is an object
// with ok set to true and the server, user and pass it found. Otherwise the error answer is
// returned.
char* ffi_parse_xtream_address(const char* address) noexcept {
    const auto account = xtream::parse_api_url(utf8::strict(address));
    if (!account) return ffi::error_answer("不是 Xtream Codes 地址");
    std::string out = "{\"ok\":true";
    append_member(out, "server", account->server);
    append_member(out, "user", account->user);
    append_member(out, "pass", account->pass);
    return ffi::into_c_string(out + "}");
}

// validate_account yields either a message string, which becomes the error answer, or an
// XtreamAccount. The account is echoed back with its player_api_url under "address". Unlike the
// parse entry, this answer carries no "ok" member.
char* ffi_check_xtream_account(const char* server, const char* user, const char* pass) noexcept {
    auto checked = xtream::validate_account(utf8::strict(server), utf8::strict(user), utf8::strict(pass));
    if (const auto* message = std::get_if<std::string>(&checked)) return ffi::error_answer(*message);
    const auto& account = std::get<xtream::XtreamAccount>(checked);
    std::string out = "{";
    append_member(out, "address", xtream::player_api_url(account));
    append_member(out, "server", account.server);
    append_member(out, "user", account.user);
    append_member(out, "pass", account.pass);
    return ffi::into_c_string(out + "}");
}

// The address is only trimmed, never checked. The action queries are joined to it with "&", so an
// address A gives categories "A&action=get_live_categories".
char* ffi_build_xtream_urls(const char* address) noexcept {
    const std::string account(textutil::trim(utf8::strict(address)));
    std::string out = "{";
    append_member(out, "account", account);
    append_member(out, "categories", account + "&action=get_live_categories");
    append_member(out, "streams", account + "&action=get_live_streams");
    return ffi::into_c_string(out + "}");
}

char* ffi_import_xtream(const char* address, const char* account_file, const char* categories_file,
                        const char* streams_file, const char* list_file) noexcept {
    // Each path is copied into a std::string before the call, and the text import_account returns
    // is handed to the caller unchanged.
    return ffi::into_c_string(xtream::import_account(
        utf8::strict(address), std::string(utf8::strict(account_file)), std::string(utf8::strict(categories_file)),
        std::string(utf8::strict(streams_file)), std::string(utf8::strict(list_file))));
}

}  // extern "C"
