// The entries of the source sheets: adding a subscription, opening a list file, an Xtream Codes
// account, a blank configuration and its channels, editing and removing sources and channels.
// Until the sheets land each entry only announces itself.
#include "shell/MainWindowController.h"

namespace ob {

void MainWindowController::addProfile() { emit sheetRequested("addProfile"); }

void MainWindowController::openListFile() { emit sheetRequested("openListFile"); }

void MainWindowController::showXtreamSheet(const std::string&, const std::string&, const std::string&,
                                           const std::string&, const std::optional<std::string>&) {
    emit sheetRequested("showXtreamSheet");
}

void MainWindowController::showNewBlankSheet() { emit sheetRequested("showNewBlankSheet"); }

void MainWindowController::showChannelSheet(const std::optional<ManualChannel>&, const std::string&,
                                            const std::string&, const std::string&,
                                            const std::optional<std::string>&) {
    emit sheetRequested("showChannelSheet");
}

void MainWindowController::showProfileEditor(const Profile&, const std::optional<std::string>&,
                                             const std::optional<std::filesystem::path>&,
                                             const std::optional<std::string>&) {
    emit sheetRequested("showProfileEditor");
}

void MainWindowController::confirmDeleteProfile(const Profile&) { emit sheetRequested("confirmDeleteProfile"); }

void MainWindowController::confirmDeleteChannel(const Channel&) { emit sheetRequested("confirmDeleteChannel"); }

}  // namespace ob
