// The built-in catch-up rules: live address shapes of operators whose servers accept replay
// parameters although their lists do not say so.
#include <array>

#include "lists/catchup.h"

namespace catchup {

namespace {

// Operator servers named by the table.
constexpr std::string_view kHostName1 = "iptv.example.com";        // 16 characters
// The trailing comments give each name's length, and the static_asserts below check them.
constexpr std::string_view kHostName2 = "live.example.co.uk";      // 18 characters
constexpr std::string_view kHostName3 = "stream.example-tv.info";  // 22 characters
constexpr std::string_view kDomain = "tv.example.test";            // 15 characters
constexpr std::string_view kAddressPrefix1 = "10.254.";            // 7 characters
constexpr std::string_view kAddressPrefix2 = "100.127.";           // 8 characters
static_assert(kHostName1.size() == 16 && kHostName2.size() == 18 && kHostName3.size() == 22);
static_assert(kDomain.size() == 15 && kAddressPrefix1.size() == 7 && kAddressPrefix2.size() == 8);

// The (b) and (e) forms expand through format_marked_time to start and stop as yyyyMMddHHmmss in
// the caller's zone.
constexpr std::string_view kPlayseek = "playseek=${(b)yyyyMMddHHmmss}-${(e)yyyyMMddHHmmss}";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::optional<std::string_view> authority(std::string_view address) {
    const size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const size_t begin = scheme + 3;
    size_t end = address.find_first_of("/?", begin);
    if (end == std::string_view::npos) end = address.size();
    if (end == begin) return std::nullopt;
    return address.substr(begin, end - begin);
}

std::string_view separator(std::string_view address) { return contains(address, "?") ? "&" : "?"; }

// Searching resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string joined(std::string_view address, std::string_view tail) {
    std::string out(address);
    out += separator(address);
    out += tail;
    return out;
}

// Rows are tested in order and infer_rule takes the first match, so row 0, the exact host with
// "/PLTV/", must come before row 1, which takes any "/PLTV/" address. Row 0 accepts the host alone
// or followed by ":" and a port. Rows 2, 4, 5 and 12 match on prefixes or substrings, so longer
// names sharing them also match.
bool matches(uint8_t row, std::string_view a) {
    const auto auth = authority(a);
    switch (row) {
        case 0:
            return auth && (*auth == kHostName1 || (auth->starts_with(kHostName1) && auth->size() > kHostName1.size() &&
                                                    (*auth)[kHostName1.size()] == ':')) &&
                   contains(a, "/PLTV/");
        case 1: return contains(a, "/PLTV/");
        case 2: return auth && auth->starts_with(kAddressPrefix1);
        // Requiring the channel index here lets builtin_template rule 3 always find a value to
        // copy.
        case 3: return auth && auth->ends_with(":8114") && contains(a, "Fsv_ctype=LIVES") && fsv_channel_index(a).has_value();
        case 4: return auth && auth->starts_with(kAddressPrefix2);
        case 5: return auth && auth->starts_with(kHostName2);
        case 6: return contains(a, "cms001");
        case 7: return contains(a, "270000001322");
        case 8: return contains(a, "SNM/CHANNEL");
        case 9: return contains(a, "livemode=1");
        case 10: return auth && auth->ends_with(":6610");
        case 11: return contains(a, "mnf.m3u8");
        case 12: return auth && (auth->starts_with(kHostName3) || contains(*auth, kDomain));
        default: return false;
    }
}

}  // namespace

std::optional<std::string_view> fsv_channel_index(std::string_view address) {
    constexpr std::string_view marker = "Fsv_chan_hls_se_idx=";
    const size_t pos = address.find(marker);
    if (pos == std::string_view::npos) return std::nullopt;
    const size_t begin = pos + marker.size();
    size_t end = address.find('&', begin);
    if (end == std::string_view::npos) end = address.size();
    if (end == begin) return std::nullopt;
    return address.substr(begin, end - begin);
}

// A matching rule always gets 7 days and no correction; with no match the spec keeps kind None.
CatchupSpec infer_rule(std::string_view address) {
    CatchupSpec spec;
    for (uint8_t row = 0; row < kBuiltinRuleCount; ++row) {
        if (matches(row, address)) {
            spec.kind = CatchupKind::Inferred;
            spec.rule = row;
            spec.days = 7;
            spec.correction_s = 0;
            return spec;
        }
    }
    spec.kind = CatchupKind::None;
    return spec;
}

std::string builtin_template(uint8_t rule, std::string_view a) {
    switch (rule) {
        // Only the first "/PLTV/" becomes "/TVOD/" before playseek is added with '?' or '&'.
        case 0: {
            std::string replaced(a);
            const size_t pos = replaced.find("/PLTV/");
            if (pos != std::string::npos) replaced.replace(pos, 6, "/TVOD/");
            return joined(replaced, kPlayseek);
        }
        case 1: return joined(a, kPlayseek);
        // This rule always adds '?', even when the address already has a query.
        case 2: return std::string(a) + "?" + std::string(kPlayseek);
        case 3: {
            // Everything from the first ":8114" on is rebuilt. The channel index is copied, and
            // start and stop go in as Unix seconds through ${start} and ${end}.
            const size_t port = a.find(":8114");
            std::string out(a.substr(0, port));
            out += ":8114/TVODS/Fsv_chan_hls_se_idx=";
            out += fsv_channel_index(a).value_or("");
            out += "&Fsv_otype=1&FvSeid=&Fsv_tvod_start_time=${start}&Fsv_tvod_end_time=${end}"
                   "&Provider_id=&Pcontent_id=index.m3u8";
            return out;
        }
        // In these letter formats 'T' and 'Z' are copied literally, and the times use the caller's
        // zone.
        case 4: return joined(a, "starttime=${start:YmdTHMSZ}&endtime=${end:YmdTHMSZ}");
        case 5: return joined(a, "start=${start:YmdHMS}&end=${end:YmdHMS}");
        case 6: return joined(a, "starttime=${start:YmdTHMS}&endtime=${end:YmdTHMS}");
        // ${timestamp} is the current time, so the requested range runs from the programme start
        // up to now.
        case 7: return joined(a, "starttime=${start}&endtime=${timestamp}");
        case 8: return joined(a, "startTime=${start}&endTime=${timestamp}");
        case 9: {
            std::string out = replace_all(std::string(a), "000000001000", "000000002000");
            out = replace_all(std::move(out), "livemode=1", "livemode=4");
            out = replace_all(std::move(out), "050000001888", "050000002888");
            // The address is rewritten in place and the times are always joined with '&'.
            return out + "&starttime=${start:YmdTHMS}&endtime=${end:YmdTHMS}";
        }
        case 10: return joined(a, "starttime=${start:YmdTHMS}&endtime=${end:YmdTHMS}");
        case 11:
        case 12: return joined(a, "starttime=${start}&endtime=${timestamp}");
        default: return std::string();
    }
}

}  // namespace catchup
