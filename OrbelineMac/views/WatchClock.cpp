/*
 * Reads the platform wall clock for "now", derives today's local midnight in epoch milliseconds
 * from it, and reads the system uptime.
 */
#include "views/WatchClock.h"

#include "platform/exec/Clock.h"
#include "platform/text/DateFormat.h"

namespace ob {

TimePoint watchNow() { return plat::wallNow(); }

int64_t startOfTodayMs() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(watchNow().time_since_epoch()).count();
    return plat::startOfLocalDayMs(ms);
}

double uptimeSeconds() { return plat::systemClock().uptime(); }

}  // namespace ob
