// Where the feedback log's one-second status line comes from: the playback now, "" when nothing
// plays. The player installs its reader of the playing engine; the log sits below the player.
#pragma once

#include <functional>
#include <string>

namespace ob::Diag {

using StatusSource = std::function<std::string()>;
// Main thread, as the status line is.
void setStatusSource(StatusSource source);

}  // namespace ob::Diag
