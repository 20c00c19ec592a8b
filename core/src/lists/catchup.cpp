// Catch-up settings from list attributes, and replay addresses from templates.
#include "lists/catchup.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/numeric.h"
#include "base/textutil.h"

namespace catchup {

namespace {

using numeric::saturating_add;

// Clamps instead of overflowing: when a - b overflows, a negative b means the true result is above
// the range, so it becomes the maximum, otherwise the minimum.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t diff = 0;
    if (__builtin_sub_overflow(a, b, &diff)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return diff;
}

// An entry's own attribute overrides the list-wide one only when the entry gave a non-empty value.
std::string_view pick(std::string_view entry, std::string_view list) { return entry.empty() ? list : entry; }

bool has_scheme(std::string_view text) {
    const size_t pos = text.find("://");
    if (pos == std::string_view::npos || pos == 0) return false;
    for (char c : text.substr(0, pos)) {
        if (!textutil::is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::shared_ptr<const std::string> shared_text(std::string_view text) {
    return std::make_shared<const std::string>(text);
}

}  // namespace

// An empty or null source counts as absent, like the empty views.
bool CatchupAttrs::empty() const {
    return catchup.empty() && days.empty() && time.empty() && rec.empty() && timeshift.empty() && enable.empty() &&
           correction.empty() && (!source || source->empty());
}

// Attribute names are compared exactly, so letter case matters. "catchup" and "catchup-type" both
// fill the same field, and the later one seen wins. An empty catchup-source stores null, so it
// cannot hide a list-wide source in spec_from_attrs.
bool take_attribute(CatchupAttrs& attrs, std::string_view name, std::string_view value) {
    const std::string_view trimmed = textutil::trim(value);
    if (name == "catchup" || name == "catchup-type") attrs.catchup = trimmed;
    else if (name == "catchup-days") attrs.days = trimmed;
    else if (name == "catchup-time") attrs.time = trimmed;
    else if (name == "tvg-rec") attrs.rec = trimmed;
    else if (name == "timeshift") attrs.timeshift = trimmed;
    else if (name == "catchup-enable") attrs.enable = trimmed;
    else if (name == "catchup-correction") attrs.correction = trimmed;
    else if (name == "catchup-source") attrs.source = trimmed.empty() ? nullptr : shared_text(trimmed);
    else return false;
    return true;
}

CatchupSpec spec_from_attrs(const CatchupAttrs& entry, const CatchupAttrs& list, std::string_view address) {
    // Without any catch-up attribute on the entry or the list, the spec comes only from matching
    // the address against the built-in rules.
    if (entry.empty() && list.empty()) return infer_rule(address);
    CatchupSpec spec;
    const std::string_view enable = pick(entry.enable, list.enable);
    // An explicit "0" returns the default spec: kind None, 7 days, no correction, and every other
    // attribute is ignored.
    if (enable == "0") return spec;

    const auto rec = textutil::parse_decimal(pick(entry.rec, list.rec));
    const auto timeshift = textutil::parse_decimal(pick(entry.timeshift, list.timeshift));
    const auto days = textutil::parse_decimal(pick(entry.days, list.days));
    // Window precedence: catch-up days, else catch-up time in seconds, else tvg-rec above 1, else
    // a positive timeshift. A parsed but non-positive days value stops the search, so time is not
    // consulted. Each branch keeps only positive values, which also keeps NaN out. Example:
    // catchup-time 172800 gives 172800 / 86400 = 2 days.
    std::optional<double> window;
    if (days) {
        if (*days > 0) window = *days;
    } else if (const auto time = textutil::parse_decimal(pick(entry.time, list.time))) {
        if (*time / 86400 > 0) window = *time / 86400;
    } else if (rec && *rec > 1) {
        window = *rec;
    } else if (timeshift && *timeshift > 0) {
        window = *timeshift;
    }
    // A tvg-rec of exactly 1 enables catch-up without setting the window, because the window
    // branch above needs a value above 1.
    const bool enabled = enable == "1" || (rec && *rec >= 1) || (timeshift && *timeshift > 0);

    // The entry's source wins when non-empty, otherwise the list's source pointer is shared as is.
    const std::shared_ptr<const std::string>& source = (entry.source && !entry.source->empty()) ? entry.source : list.source;
    const bool hasSource = source && !source->empty();
    const std::string_view word = pick(entry.catchup, list.catchup);

    // The catch-up type word is compared without regard to case and is checked before the source.
    // A source is therefore ignored for the xc, flussonic and vod families, and xc or fs leave
    // kind None when the live address does not have the required shape.
    if (textutil::equals_ci(word, "xc")) {
        if (xtream_url(address)) spec.kind = CatchupKind::Xtream;
    } else if (textutil::equals_ci(word, "fs") || textutil::equals_ci(word, "flussonic") ||
               textutil::equals_ci(word, "flussonic-ts") || textutil::equals_ci(word, "flussonic-hls")) {
        if (flussonic_url(address)) spec.kind = CatchupKind::Flussonic;
    } else if (textutil::equals_ci(word, "vod") || textutil::equals_ci(word, "flussonic-dash")) {
        spec.kind = CatchupKind::None;
    } else if (hasSource) {
        // A source with its own scheme replaces the live address; one without, such as "?x={utc}",
        // is appended to it.
        spec.kind = has_scheme(*source) ? CatchupKind::Default : CatchupKind::Append;
        spec.templ = source;
    } else if (textutil::equals_ci(word, "archive")) {
        spec.kind = CatchupKind::Query;
        spec.templ = shared_text("archive={utc}&archive_end={utcend}");
    } else if (textutil::equals_ci(word, "shift") || (word.empty() && enabled)) {
        spec.kind = CatchupKind::Query;
        spec.templ = shared_text("utc={utc}&lutc={lutc}");
    } else if (textutil::equals_ci(word, "timeshift")) {
        spec.kind = CatchupKind::Query;
        spec.templ = shared_text("timeshift={utc}&timenow={lutc}");
    }
    // An explicit timeshift of 0 with no type word and no source turns catch-up off, overriding
    // the default query chosen above even when enable is "1".
    if (!hasSource && word.empty() && timeshift && *timeshift == 0) {
        spec.kind = CatchupKind::None;
        spec.templ.reset();
    }

    if (window) {
        // Partial days round up (2.1 becomes 3), and infinite or huge windows clamp to the
        // uint32_t maximum before the cast.
        const double rounded = std::ceil(*window);
        spec.days = rounded >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rounded);
    } else {
        spec.days = 7;
    }
    // The correction is given in hours and stored in seconds truncated toward zero: 1.5 becomes
    // 5400, and -0.0001 becomes 0. It is clamped to the int32_t range.
    const auto correction = textutil::parse_decimal(pick(entry.correction, list.correction));
    if (correction && !std::isnan(*correction)) {
        const double seconds = std::trunc(*correction * 3600);
        if (seconds >= 2147483647.0) spec.correction_s = std::numeric_limits<int32_t>::max();
        else if (seconds <= -2147483648.0) spec.correction_s = std::numeric_limits<int32_t>::min();
        else spec.correction_s = static_cast<int32_t>(seconds);
    }
    return spec;
}

std::optional<UrlShape> split_url(std::string_view address) {
    size_t schemeEnd = 0;
    if (address.starts_with("http://")) schemeEnd = 7;
    else if (address.starts_with("https://")) schemeEnd = 8;
    else return std::nullopt;
    const size_t question = address.find('?');
    const std::string_view beforeQuery = address.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : address.substr(question);
    const size_t slash = beforeQuery.find('/', schemeEnd);
    if (slash == std::string_view::npos) return std::nullopt;
    return UrlShape{beforeQuery.substr(0, slash), beforeQuery.substr(slash + 1), query};
}

namespace {

// Empty segments are dropped, so "a//b/" yields "a" and "b". The loop runs while pos <= size, so
// the text after the last slash is included, and it ends once pos passes the end.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end > pos) out.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string> xtream_url(std::string_view address) {
    const auto shape = split_url(address);
    if (!shape) return std::nullopt;
    const auto parts = segments(shape->path);
    const size_t wanted = (!parts.empty() && parts[0] == "live") ? 4 : 3;
    if (parts.size() != wanted) return std::nullopt;
    const std::string_view user = parts[wanted - 3];
    const std::string_view password = parts[wanted - 2];
    const std::string_view file = parts[wanted - 1];
    const size_t dot = file.rfind('.');
    std::string_view id = file;
    // Any other extension, or none at all, produces ".ts". The id is the file name up to its last
    // dot.
    std::string_view extension = "ts";
    if (dot != std::string_view::npos) {
        id = file.substr(0, dot);
        const std::string_view after = file.substr(dot + 1);
        if (after == "m3u8" || after == "m3u") extension = "m3u8";
    }
    std::string out(shape->origin);
    out += "/timeshift/";
    out += user;
    out += '/';
    out += password;
    out += "/{duration:60}/{Y}-{m}-{d}:{H}-{M}/";
    out += id;
    out += '.';
    out += extension;
    out += shape->query;
    return out;
}

std::optional<std::string> flussonic_url(std::string_view address) {
    const auto shape = split_url(address);
    if (!shape) return std::nullopt;
    const auto parts = segments(shape->path);
    if (parts.size() < 2) return std::nullopt;
    std::string directory;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i) directory += '/';
        directory += parts[i];
    }
    const std::string_view last = parts.back();
    std::string out(shape->origin);
    out += '/';
    out += directory;
    if (last.ends_with(".m3u8")) {
        out += '/';
        out += last.substr(0, last.size() - 5);
        out += "-{utc}-{duration}.m3u8";
    } else {
        out += "/timeshift_abs-{utc}.ts";
    }
    out += shape->query;
    return out;
}

namespace {

// Start and stop already have the correction subtracted in resolve. The zone is the offset east of
// UTC in seconds and is added only when a time is formatted.
struct Times {
    int64_t start;  // corrected
    int64_t stop;   // corrected
    int64_t now;
    int64_t zone;
};

std::string decimal(int64_t value) { return std::to_string(value); }

// Accepts an optional sign followed by digits, and returns a value only for a strictly positive
// number that fits in int64_t. "+60" gives 60; "0", "-5", "" and "6x" give nothing.
std::optional<int64_t> positive_integer(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (!textutil::is_digit(c)) return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
            // "-9223372036854775808" is in range but negative anyway: not a divisor.
            return std::nullopt;
        }
    }
    if (negative || value <= 0) return std::nullopt;
    return value;
}

// A missing or invalid divisor leaves plain seconds. Otherwise the seconds are divided and
// negative results become 0: 5400 with argument "60" gives "90", and -30 with "60" gives "0".
std::string scaled_seconds(int64_t seconds, std::optional<std::string_view> argument) {
    const auto divisor = argument ? positive_integer(*argument) : std::nullopt;
    if (!divisor) return decimal(seconds);
    const int64_t quotient = seconds / *divisor;
    return decimal(quotient < 1 ? 0 : quotient);
}

// Any of these doubled letters selects the date-format pattern style. Otherwise the argument is
// read as single letters, such as "YmdHMS".
bool has_pattern_letters(std::string_view format) {
    for (std::string_view run : {"yy", "MM", "dd", "HH", "mm", "ss"}) {
        if (format.find(run) != std::string_view::npos) return true;
    }
    return false;
}

// Without an argument the result is Unix seconds. An explicit zone suffix sets the offset, and a
// zero offset prints "Z" for K. Otherwise utc and utcend format in UTC with the mark, and every
// other name uses the caller's zone. Names not listed return nothing so expand_body can try other
// meanings.
std::optional<std::string> time_name(std::string_view name, std::optional<std::string_view> argument, const Times& t) {
    int64_t time = 0;
    if (name == "utc" || name == "start") time = t.start;
    else if (name == "end" || name == "utcend" || name == "end_timestamp") time = t.stop;
    else if (name == "now" || name == "lutc" || name == "timestamp" || name == "current_utc") time = t.now;
    else return std::nullopt;
    if (!argument) return decimal(time);
    std::string_view format = *argument;
    int64_t offset = t.zone;
    bool mark = false;
    if (const auto suffix = split_zone_suffix(format)) {
        format = suffix->format;
        offset = suffix->offset;
        mark = offset == 0;
    } else if (name == "utc" || name == "utcend") {
        offset = 0;
        mark = true;
    }
    const int64_t shifted = saturating_add(time, offset);
    return has_pattern_letters(format) ? format_time(format, shifted, offset, mark) : format_letters(format, shifted);
}

// Serves the (b) and (e) forms. "10", "unix", "epoch" and "timestamp" give raw seconds, and "13"
// gives milliseconds, saturating on overflow; neither of these is shifted by the zone. Anything
// else is a date-format pattern in the caller's zone unless a suffix names another.
std::string format_marked_time(std::string_view format, int64_t time, int64_t zone) {
    int64_t offset = zone;
    bool mark = false;
    if (const auto suffix = split_zone_suffix(format)) {
        format = suffix->format;
        offset = suffix->offset;
        mark = offset == 0;
    }
    if (format == "10" || format == "unix" || format == "epoch" || format == "timestamp") return decimal(time);
    if (format == "13") {
        int64_t ms = 0;
        if (__builtin_mul_overflow(time, 1000, &ms)) ms = time < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return decimal(ms);
    }
    return format_time(format, saturating_add(time, offset), offset, mark);
}

// The dollar flag says the placeholder was written "${...}". Bare single letters such as "{H}"
// work only without it, and "start-year" style names only with it. "{duration:60}" gives minutes.
// The ISO names use the caller's zone. A null result makes expand keep the placeholder text.
std::optional<std::string> expand_body(std::string_view body, bool dollar, const Times& t) {
    if (body.starts_with("(b)") || body.starts_with("(e)")) {
        return format_marked_time(body.substr(3), body[1] == 'b' ? t.start : t.stop, t.zone);
    }
    const size_t colon = body.find(':');
    const std::string_view name = body.substr(0, colon);
    const std::optional<std::string_view> argument =
        colon == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(body.substr(colon + 1));
    if (auto value = time_name(name, argument, t)) return value;
    if (!dollar && !argument && name.size() == 1 && std::string_view("YmdHMS").find(name[0]) != std::string_view::npos) {
        return format_letters(name, saturating_add(t.start, t.zone));
    }
    if (name == "duration") return scaled_seconds(saturating_sub(t.stop, t.start), argument);
    if (name == "offset") return scaled_seconds(saturating_sub(t.now, t.start), argument);
    if (name == "durmin") return decimal(saturating_sub(t.stop, t.start) / 60);
    if (name == "start_iso") return iso_time(saturating_add(t.start, t.zone), t.zone);
    if (name == "end_iso") return iso_time(saturating_add(t.stop, t.zone), t.zone);
    if (name == "now_iso") return iso_time(saturating_add(t.now, t.zone), t.zone);
    // A name with neither prefix leaves the field empty, which matches no entry and falls through
    // to nothing.
    if (dollar) {
        int64_t time = 0;
        std::string_view field;
        if (name.starts_with("start-")) {
            time = t.start;
            field = name.substr(6);
        } else if (name.starts_with("end-")) {
            time = t.stop;
            field = name.substr(4);
        }
        static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
            {"year", "Y"}, {"mon", "m"}, {"day", "d"}, {"hour", "H"}, {"min", "M"}, {"sec", "S"}};
        for (const auto& [word, letter] : kFields) {
            if (field == word) return format_letters(letter, saturating_add(time, t.zone));
        }
    }
    return std::nullopt;
}

// Scans left to right, and a '$' directly before '{' belongs to the placeholder. Unknown
// placeholders are copied verbatim, including the '$'. An unclosed '{' copies the rest of the
// template as is. Every substituted placeholder is also appended to the note as " {name}=value".
void expand(std::string_view templ, const Times& t, std::string& url, std::string& note) {
    size_t pos = 0;
    while (pos < templ.size()) {
        const size_t brace = templ.find('{', pos);
        if (brace == std::string_view::npos) {
            url.append(templ.substr(pos));
            return;
        }
        const bool dollar = brace > pos && templ[brace - 1] == '$';
        const size_t opener = dollar ? brace - 1 : brace;
        url.append(templ.substr(pos, opener - pos));
        // The first '}' closes the placeholder, so "{a{b}" has the body "a{b", which is unknown
        // and is kept as written.
        const size_t close = templ.find('}', brace + 1);
        if (close == std::string_view::npos) {
            url.append(templ.substr(opener));
            return;
        }
        const std::string_view placeholder = templ.substr(opener, close + 1 - opener);
        const auto value = expand_body(templ.substr(brace + 1, close - brace - 1), dollar, t);
        if (value) {
            url += *value;
            note += ' ';
            note += placeholder;
            note += '=';
            note += *value;
        } else {
            url.append(placeholder);
        }
        pos = close + 1;
    }
}

}  // namespace

CatchupResolution resolve(const CatchupSpec& spec, std::string_view address, int64_t start, int64_t stop, int64_t now,
                          int32_t zone_offset) {
    // A positive correction moves the requested programme times earlier by that many seconds; now
    // is not corrected.
    const Times t{saturating_sub(start, spec.correction_s), saturating_sub(stop, spec.correction_s), now, zone_offset};
    CatchupResolution result;
    // The note shows the local start date and time, the local stop time and the zone offset, plus
    // the correction in seconds when it is not zero. It is built even when no address results.
    result.note = format_letters("Y-m-d H:M:S", saturating_add(t.start, t.zone));
    result.note += " \u2013 ";
    result.note += format_letters("H:M:S", saturating_add(t.stop, t.zone));
    result.note += "\uFF08";
    // The time 0 formats as "1970-01-01T00:00:00", exactly 19 characters, so only the offset, such
    // as "+08:00", remains.
    result.note += iso_time(0, t.zone).substr(19);
    if (spec.correction_s != 0) {
        result.note += "\uFF0C修正 ";
        result.note += decimal(spec.correction_s);
        result.note += " 秒";
    }
    result.note += "\uFF09";

    std::string templ;
    switch (spec.kind) {
        case CatchupKind::Default: templ = spec.template_text(); break;
        case CatchupKind::Append: templ = std::string(address) + std::string(spec.template_text()); break;
        case CatchupKind::Query:
            // A template added after an address that already has a query is joined with '&';
            // otherwise '?' is used.
            templ = std::string(address) + (address.find('?') != std::string_view::npos ? "&" : "?") +
                    std::string(spec.template_text());
            break;
        // Flussonic and Xtream addresses are derived again from the live address. A shape that no
        // longer matches gives an empty template and so an empty url, as do None and an
        // out-of-range rule.
        case CatchupKind::Flussonic: templ = flussonic_url(address).value_or(""); break;
        case CatchupKind::Xtream: templ = xtream_url(address).value_or(""); break;
        case CatchupKind::Inferred: templ = spec.rule < kBuiltinRuleCount ? builtin_template(spec.rule, address) : ""; break;
        case CatchupKind::None: break;
    }
    expand(templ, t, result.url, result.note);
    return result;
}

}  // namespace catchup
