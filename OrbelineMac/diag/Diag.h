// The feedback-mode diagnostics log. Outside feedback mode every call does nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ob::Diag {

// True while feedback mode runs; read without locking from any thread.
bool feedbackActive();
void setFeedbackActive(bool active);

// Where feedback lines go while feedback mode runs: the diagnostics writer installs itself.
using LineSink = std::function<void(std::string line)>;
void setLineSink(LineSink sink);

// One log line of the text; nothing outside feedback mode. Called on the main queue.
void logLine(std::string_view text);
// "回看 " + title + "：" + note, in feedback mode only.
void logReplay(std::string_view title, std::string_view note);

}  // namespace ob::Diag
