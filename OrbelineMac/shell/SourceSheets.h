// What the source sheets share: the list-file picker as a sheet on the main window.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace ob {

class MainWindowController;

// Shows the picker for one existing list file; `then` gets the file, or none when cancelled.
void pickListFile(MainWindowController& owner, std::function<void(std::optional<std::filesystem::path>)> then);

}  // namespace ob
