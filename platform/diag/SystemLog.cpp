#include "platform/diag/SystemLog.h"

#include <syslog.h>

#include <string>

namespace ob::plat {

void systemLog(std::string_view category, LogLevel level, std::string_view alreadyRedacted) {
    const int priority = level == LogLevel::error ? LOG_ERR : level == LogLevel::info ? LOG_INFO : LOG_DEBUG;
    const std::string text(alreadyRedacted);
    const std::string tag(category);
    // "%s" keeps any percent sign in the text from being read as a format.
    syslog(LOG_USER | priority, "[%s] %s", tag.c_str(), text.c_str());
}

}  // namespace ob::plat
