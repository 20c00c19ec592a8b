// Xtream Codes accounts: account addresses, request addresses, and turning the downloaded
// account, category and stream answers into an ordinary M3U list file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "lists/xtream_map.h"

namespace xtream {

struct XtreamAccount {
    std::string server;  // scheme, host and port, no trailing "/"
    std::string user;
    std::string pass;
};

std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> pass;
};
Credentials query_credentials(std::string_view query);

std::optional<XtreamAccount> parse_api_url(std::string_view text);
// The normalised account, or the message telling what is wrong.
std::variant<XtreamAccount, std::string> validate_account(std::string_view server, std::string_view user,
                                                          std::string_view pass);
std::string player_api_url(const XtreamAccount& account);

// A downloaded answer as text: the mapping itself when it is valid UTF-8, else a repaired
// copy. A file that exists and is empty is the empty text.
struct Download {
    MappedFile mapping;
    std::string repaired;
    bool use_repaired = false;
    std::string_view text() const { return use_repaired ? std::string_view(repaired) : mapping.bytes(); }
};
std::optional<Download> read_download(const std::string& path);

// A JSON string, or a number as written, trimmed; nothing for other values.
std::optional<std::string_view> text_value(const json::Value* value);

struct XtreamCategories {
    std::vector<std::pair<std::string, uint32_t>> ids;  // id text and its index
    std::vector<std::string> names;                     // cleaned, in index order
    std::optional<uint32_t> index_of(std::string_view id) const;
};
XtreamCategories read_categories(std::string_view text);

struct XtreamStream {
    int64_t num;
    uint64_t offset;
    uint32_t category;
    uint32_t sequence;
};
inline constexpr uint32_t kNoCategory = 0xFFFFFFFFu;
// Nothing when the answer is neither a list nor an object.
std::optional<std::vector<XtreamStream>> index_streams(std::string_view text, const XtreamCategories& categories);

std::optional<std::string> stream_id(const json::Value& stream);
std::vector<std::string> lowercase_strings(const json::Value& array);
bool has_ts(const std::vector<std::string>& formats);
bool has_m3u8(const std::vector<std::string>& formats);
std::string sanitize_attr(std::string_view text);
std::string clean_text(std::string_view text);
void append_attr(std::string& out, std::string_view key, std::string_view value);

// The whole import: reads the three downloads, writes the list file, answers the summary
// JSON or an error answer.
std::string import_account(std::string_view account_address, const std::string& account_file,
                           const std::string& categories_file, const std::string& streams_file,
                           const std::string& list_file);

}  // namespace xtream
