// One line to the system log (syslog, which journald keeps). Callers redact before they call:
// nothing here looks at the text.
#pragma once

#include <string_view>

namespace ob::plat {

enum class LogLevel { debug, info, error };

void systemLog(std::string_view category, LogLevel level, std::string_view alreadyRedacted);

}  // namespace ob::plat
