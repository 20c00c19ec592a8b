// Short texts the player and the watch window show: bit rates, clock times and the kind of a
// multicast address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ob {

// "12 Mbps", "2.5 Mbps", "640 kbps".
std::string formatBitrate(double bitsPerSecond);
// "1:02:05", "0:59"; negative values give "0:00".
std::string formatClock(double seconds);
// "（UDP 单播）", "（组播 FCC）", "（组播 指定源）" or "（组播）" for udp and rtp addresses; nothing
// for other addresses and for ones that do not parse.
std::optional<std::string> addressKindLabel(std::string_view address);

}  // namespace ob
