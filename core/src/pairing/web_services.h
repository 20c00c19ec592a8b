// What the pairing routes ask of the list, rule and account modules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Source texts of the installed rewrite and header rule sets; empty when none is installed.
std::string rewrite_rules_text();
std::string header_rules_text();

struct CheckedLink {
    std::optional<std::string> error;
    std::string name;
    std::string group;
    std::string url;
};
CheckedLink check_link(std::string_view name, std::string_view group, std::string_view link);

// Nothing when the text is a single link rather than a list; else the number of channels found.
std::optional<size_t> pasted_channel_count(std::string_view text);

struct CheckedAccount {
    std::optional<std::string> error;
    std::string playerApiUrl;
};
CheckedAccount check_xtream_account(std::string_view server, std::string_view user, std::string_view pass);

}  // namespace web
