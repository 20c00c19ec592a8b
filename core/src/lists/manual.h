// Channels typed by hand and pasted text: checking links, writing list lines, classifying.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace manual {

inline constexpr size_t kMaxLinkBytes = 4096;
inline constexpr size_t kMaxNameChars = 100;
inline constexpr size_t kMaxGroupChars = 50;
inline constexpr size_t kMaxExtraBytes = 16384;

struct ManualLink {
    std::string name;
    std::string group;
    std::string url;
};

struct PastedChannel {
    std::string name;
    std::string group;
    std::string url;
    std::string extra;  // '@' attribute line and directive lines, joined by LF
};

struct PasteResult {
    std::vector<PastedChannel> channels;
    uint64_t bad = 0;
};

// The cleaned channel, or the refusal message.
std::variant<ManualLink, std::string> validate_link(std::string_view name, std::string_view group, std::string_view link);
std::string clean_field(std::string_view text, size_t max_chars, bool remove_quotes);
std::string append_channel_line(const ManualLink& link);
std::string collect_entry_lines(std::string_view text);
// Nothing when the text does not hold channel lines.
std::optional<PasteResult> parse_pasted_text(std::string_view text);
std::string entry_lines(const ManualLink& link, std::string_view extra);

std::optional<size_t> find_ci(std::string_view text, std::string_view needle);
std::string_view take_chars(std::string_view text, size_t n);

}  // namespace manual
