// "Now" for the watch screen's guide texts and catch-up decisions: the one wall clock.
#pragma once

#include <cstdint>

#include "bridge/Model.h"

namespace ob {

TimePoint watchNow();
int64_t startOfTodayMs();
// System uptime in seconds (stops during suspend).
double uptimeSeconds();

}  // namespace ob
