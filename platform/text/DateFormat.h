// Calendar arithmetic and formatting in the user's time zone (TZ, else the system's), which
// stays right across daylight-saving changes: a day is not always 86 400 seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ob::plat {

// Formats with a Qt date pattern ("HH:mm", "MM-dd HH:mm:ss.zzz") in local time, with the
// C locale's digits and names. Times are milliseconds since 1970.
std::string formatLocalTime(int64_t msSince1970, std::string_view pattern);

// Local midnight of the day holding the time (the first instant of that day).
int64_t startOfLocalDayMs(int64_t msSince1970);
// The same local wall time `days` calendar days later (or earlier).
int64_t addLocalDaysMs(int64_t msSince1970, int days);
// Calendar days from a's local day to b's local day.
int localDaysBetween(int64_t aMs, int64_t bMs);
// The local UTC offset in seconds in force at the time.
int localUtcOffsetSeconds(int64_t msSince1970);

}  // namespace ob::plat

namespace ob::plat {

// Short calendar texts in an interface language ("zh-Hans", "zh-Hant" or "en"), local time:
// the abbreviated weekday ("周三", "Wed"), month and day in digits ("12/13"), and the
// abbreviated month with the day ("12月13日", "Dec 13").
std::string weekdayShort(int64_t msSince1970, std::string_view language);
std::string monthDayDigits(int64_t msSince1970, std::string_view language);
std::string monthAbbrevDay(int64_t msSince1970, std::string_view language);

}  // namespace ob::plat
