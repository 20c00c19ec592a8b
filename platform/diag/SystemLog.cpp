#include "platform/diag/SystemLog.h"

#include <syslog.h>

#include <atomic>
#include <string>

namespace ob::plat {

namespace {

std::atomic<LogRedactor> installedRedactor{nullptr};

}  // namespace

void setSystemLogRedactor(LogRedactor redactor) { installedRedactor.store(redactor); }

void systemLog(std::string_view category, LogLevel level, std::string_view text) {
    const int priority = level == LogLevel::error ? LOG_ERR : level == LogLevel::info ? LOG_INFO : LOG_DEBUG;
    const LogRedactor redactor = installedRedactor.load();
    const std::string line = redactor ? redactor(text) : std::string(text);
    const std::string tag(category);
    // "%s" keeps any percent sign in the text from being read as a format.
    syslog(LOG_USER | priority, "[%s] %s", tag.c_str(), line.c_str());
}

}  // namespace ob::plat
