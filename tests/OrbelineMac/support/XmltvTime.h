// Times as an XMLTV guide writes them, in UTC ("20250101120000 +0000"), for the guides the
// tests and benchmarks make.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace ob::test {

inline std::string xmltvTime(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &utc);
    return text;
}

inline std::string xmltvTime(std::chrono::system_clock::time_point at) {
    return xmltvTime(static_cast<int64_t>(std::chrono::system_clock::to_time_t(at)));
}

}  // namespace ob::test
