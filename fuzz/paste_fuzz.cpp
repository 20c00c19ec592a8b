// Pasted text and typed channels: whatever comes in, the list lines built from an accepted
// channel must parse back to that one channel.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/utf8.h"
#include "lists/manual.h"
#include "lists/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto pasted = manual::parse_pasted_text(text);
    if (pasted) {
        for (const auto& channel : pasted->channels) {
            if (channel.extra.size() > manual::kMaxExtraBytes) std::abort();
            const manual::ManualLink link{channel.name, channel.group, channel.url};
            const std::string lines = manual::entry_lines(link, channel.extra);
            if (playlist::parse_text(lines).channels.empty()) std::abort();
        }
    }
    // Split the input into name, group and link to exercise the typed-channel check.
    const size_t a = text.size() / 3;
    const size_t b = 2 * text.size() / 3;
    const auto checked = manual::validate_link(std::string_view(text).substr(0, a), std::string_view(text).substr(a, b - a),
                                               std::string_view(text).substr(b));
    if (const auto* link = std::get_if<manual::ManualLink>(&checked)) {
        const playlist::ParsedList list = playlist::parse_text(manual::append_channel_line(*link));
        // A "|" in a link carries request options, which the parser takes off the address.
        if (list.channels.size() != 1 || list.channels[0].url != link->url.substr(0, link->url.find('|'))) std::abort();
    }
    return 0;
}
