// Catch-up (replay) of list channels: catch-up settings from list attributes, built-in rules, replay
// addresses and the time formats replay servers expect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace catchup {

enum class CatchupKind : uint8_t {
    Default = 0,    // the template is a complete address
    Append = 1,     // live address + template
    Query = 2,      // live address + "?" or "&" + template
    Flussonic = 3,
    Xtream = 4,
    Inferred = 5,   // built-in rule `rule`
    None = 6,
};

struct CatchupSpec {
    CatchupKind kind = CatchupKind::None;
    uint8_t rule = 0;
    // Shared between every channel whose attributes named the same source.
    std::shared_ptr<const std::string> templ;
    uint32_t days = 7;
    int32_t correction_s = 0;

    std::string_view template_text() const { return templ ? std::string_view(*templ) : std::string_view(); }
};

// Raw catch-up attribute values of one attribute list (trimmed; empty when not given).
// The views point into the list text, which outlives the parse; the source is owned and
// shared because it outlives the line and becomes the template.
struct CatchupAttrs {
    std::string_view catchup;
    std::string_view days;
    std::string_view time;
    std::string_view rec;
    std::string_view timeshift;
    std::string_view enable;
    std::string_view correction;
    std::shared_ptr<const std::string> source;

    bool empty() const;
};

// Stores the trimmed value when the name is one of the catch-up attributes.
bool take_attribute(CatchupAttrs& attrs, std::string_view name, std::string_view value);
CatchupSpec spec_from_attrs(const CatchupAttrs& entry, const CatchupAttrs& list, std::string_view address);

struct CatchupResolution {
    std::string url;
    std::string note;
};

// Replay address and note for a programme (times in UTC seconds, zone offset east of UTC).
CatchupResolution resolve(const CatchupSpec& spec, std::string_view address, int64_t start, int64_t stop,
                          int64_t now, int32_t zone_offset);

struct UrlShape {
    std::string_view origin;
    std::string_view path;   // the text after the origin's "/" up to the query
    std::string_view query;  // from "?" on, or empty
};
std::optional<UrlShape> split_url(std::string_view address);
std::optional<std::string> xtream_url(std::string_view address);
std::optional<std::string> flussonic_url(std::string_view address);

// Built-in rules.
inline constexpr uint8_t kBuiltinRuleCount = 13;
CatchupSpec infer_rule(std::string_view address);
std::string builtin_template(uint8_t rule, std::string_view address);
std::optional<std::string_view> fsv_channel_index(std::string_view address);

// Time formats. Times are seconds since 1970 already shifted by the zone offset.
std::string format_letters(std::string_view format, int64_t time);
std::string format_time(std::string_view pattern, int64_t time, int64_t offset, bool utc_mark);
struct ZoneSuffix {
    std::string_view format;
    int64_t offset;
};
std::optional<ZoneSuffix> split_zone_suffix(std::string_view format);
std::string iso_time(int64_t time, int64_t offset);

}  // namespace catchup
