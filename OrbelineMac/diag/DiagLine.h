// How each line writer makes its line: the event text is built only while feedback mode is on.
#pragma once

#include <string>

namespace ob::Diag::detail {

// Feedback mode is on (its deadline is set, passed or not). Main thread.
bool lineWanted();
// Stamps the event text with the present, redacts it and queues it for the log. Main thread.
void writeText(const std::string& eventText);

template <class BuildText>
void writeLine(BuildText&& eventText) {
    if (!lineWanted()) return;
    writeText(eventText());
}

}  // namespace ob::Diag::detail
