// Where Core::catchup() notes each replay it resolved (title, address), on the main thread after
// it returned. The diagnostics log sits above the bridge and installs its line writer here.
#pragma once

#include <functional>
#include <string_view>

namespace ob::Core {

using ReplayNote = std::function<void(std::string_view title, std::string_view url)>;
void setReplayNote(ReplayNote note);

}  // namespace ob::Core
