/*
 * Turns numbers and addresses into short display texts. Bit rates pick their unit by size, clock
 * times add an hour field only from one hour on, and addresses are labelled by the kind
 * UdpSource::parse finds.
 */
#include "player/PlayerFormat.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

#include "network/UdpAddress.h"
#include "platform/text/NumberText.h"

namespace ob {

std::string formatBitrate(double bitsPerSecond) {
    // From 10 Mbps up whole megabits are shown: 12,400,000 rounds to "12 Mbps". From 1 Mbps, one
    // decimal: 2,500,000 gives "2.5 Mbps". Below that, kilobits are truncated: 640,900 gives "640
    // kbps".
    if (bitsPerSecond >= 10'000'000) return plat::fixedText(std::round(bitsPerSecond / 1'000'000), 0) + " Mbps";
    if (bitsPerSecond >= 1'000'000) return plat::fixedText(bitsPerSecond / 1'000'000, 1) + " Mbps";
    return plat::fixedText(std::trunc(bitsPerSecond / 1000), 0) + " kbps";
}

std::string formatClock(double seconds) {
    // The negated test also catches NaN, which fails every comparison.
    if (!(seconds >= 0)) return "0:00";
    // Clock texts of more than a few centuries mean nothing; the cap keeps the cast defined.
    auto whole = static_cast<long long>(std::min(std::trunc(seconds), 1e15));
    char text[64];
    // 3725 seconds gives 1:02:05; 59 seconds gives 0:59, with minutes unpadded.
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

std::optional<std::string> addressKindLabel(std::string_view address) {
    // The scheme is compared case-insensitively on the first four characters, so "UDP:" and "rtp:"
    // both pass; anything shorter or with another scheme gets no label before any parsing.
    if (address.size() < 4) return std::nullopt;
    std::string head;
    for (char c : address.substr(0, 4)) head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head != "rtp:" && head != "udp:") return std::nullopt;
    auto parsed = UdpSource::parse(address);
    const auto* source = std::get_if<UdpSource>(&parsed);
    // A parse result that holds anything other than a UdpSource means the address did not parse.
    if (!source) return std::nullopt;
    if (!source->multicast) return "（UDP 单播）";
    // FCC is checked before the source, so an address with both is labelled FCC.
    if (!source->fcc.empty()) return "（组播 FCC）";
    if (!source->source.empty()) return "（组播 指定源）";
    return "（组播）";
}

}  // namespace ob
