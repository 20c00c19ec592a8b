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

// The month and the day of the time, in the user's locale's own short form ("3/31", "31.3.",
// "3/31" with the locale's order and separators), in local time.
std::string formatLocalMonthDay(int64_t msSince1970);

// Local midnight of the day holding the time (the first instant of that day).
int64_t startOfLocalDayMs(int64_t msSince1970);
// The same local wall time `days` calendar days later (or earlier).
int64_t addLocalDaysMs(int64_t msSince1970, int days);
// Calendar days from a's local day to b's local day.
int localDaysBetween(int64_t aMs, int64_t bMs);
// The local UTC offset in seconds in force at the time.
int localUtcOffsetSeconds(int64_t msSince1970);

}  // namespace ob::plat
