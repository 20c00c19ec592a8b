// One line to the system log (syslog, which journald keeps). Every line passes the same
// redaction as the diagnostics log once the application has installed it.
#pragma once

#include <string>
#include <string_view>

namespace ob::plat {

enum class LogLevel { debug, info, error };

void systemLog(std::string_view category, LogLevel level, std::string_view text);

// The redaction every system log line passes; installed once at start, before other threads.
using LogRedactor = std::string (*)(std::string_view text);
void setSystemLogRedactor(LogRedactor redactor);

}  // namespace ob::plat
