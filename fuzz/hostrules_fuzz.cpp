// Header and rewrite rule texts: parsing any text must give a consistent summary, and every
// line of the text, taken as an address, must match or not without trouble.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/textutil.h"
#include "base/utf8.h"
#include "lists/hostmatch.h"
#include "lists/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lossy decoding gives the parsers valid UTF-8 whatever the input bytes are.
    const std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const hostmatch::ParsedRules headers = hostmatch::parse_header_rules(text);
    const hostmatch::ParsedRules rewrites = hostmatch::parse_rewrite_rules(text);
    // The kept bad lines are capped at 20 and never outnumber bad_count, the total found.
    if (headers.bad_lines.size() > 20 || headers.bad_lines.size() > headers.bad_count) std::abort();
    if (rewrites.bad_lines.size() > 20 || rewrites.bad_lines.size() > rewrites.bad_count) std::abort();
    std::string_view rest = text;
    // Splits on newlines: a last line without one is still visited, and a trailing newline adds no
    // empty line, so "a\nb" gives a and b while "a\n" gives only a.
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (headers.headers) {
            if (const auto* rule = hostmatch::match_url(*headers.headers, line)) {
                // A matched header rule must carry no control characters in its user agent, its
                // referer or any header name or value.
                if (textutil::has_control((*rule)->ua) || textutil::has_control((*rule)->referer)) std::abort();
                for (const auto& [name, value] : (*rule)->headers) {
                    if (textutil::has_control(name) || textutil::has_control(value)) std::abort();
                }
            }
        }
        // Rewrite matching, host patterns and URL splitting run only to catch crashes, and their
        // results are dropped.
        if (rewrites.rewrites) hostmatch::match_url(*rewrites.rewrites, line);
        hostmatch::parse_host_pattern(line);
        hostmatch::split_url(line);
    }
    // The whole text is read again as channel options, whose headers must obey the same
    // control-character rule.
    const options::ChannelOptionSet set = options::parse_channel_options(text);
    for (const auto& [name, value] : set.headers) {
        if (textutil::has_control(name) || textutil::has_control(value)) std::abort();
    }
    return 0;
}
