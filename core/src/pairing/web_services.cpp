// What the pairing routes ask of the rule, list and account modules.
#include "pairing/web_services.h"

#include <variant>

#include "lists/hostmatch.h"
#include "lists/manual.h"
#include "lists/xtream.h"

namespace web {

// Without an installed rewrite set the text is empty.
std::string rewrite_rules_text() {
    const auto set = hostmatch::current_rewrite_rules();
    return set ? set->text : std::string();
}

std::string header_rules_text() { return hostmatch::header_rules_snapshot(); }

// validate_link answers either a refusal text, copied into error with the other fields left empty,
// or a ManualLink whose name, group and url move into the result.
CheckedLink check_link(std::string_view name, std::string_view group, std::string_view link) {
    CheckedLink checked;
    auto result = manual::validate_link(name, group, link);
    if (auto* refusal = std::get_if<std::string>(&result)) {
        checked.error = std::move(*refusal);
        return checked;
    }
    auto& channel = std::get<manual::ManualLink>(result);
    checked.name = std::move(channel.name);
    checked.group = std::move(channel.group);
    checked.url = std::move(channel.url);
    return checked;
}

// Nothing when parse_pasted_text finds no pasted list; otherwise how many channels it found, which
// may be zero.
std::optional<size_t> pasted_channel_count(std::string_view text) {
    const auto pasted = manual::parse_pasted_text(text);
    if (!pasted) return std::nullopt;
    return pasted->channels.size();
}

// Same pattern as check_link; on success only the player API URL built from the account is kept.
CheckedAccount check_xtream_account(std::string_view server, std::string_view user, std::string_view pass) {
    CheckedAccount checked;
    const auto result = xtream::validate_account(server, user, pass);
    if (const auto* refusal = std::get_if<std::string>(&result)) {
        checked.error = *refusal;
        return checked;
    }
    checked.playerApiUrl = xtream::player_api_url(std::get<xtream::XtreamAccount>(result));
    return checked;
}

}  // namespace web
