/*
 * Gives a channel's logo address: its own logo field if set. Otherwise the address comes from the
 * core for the logo library set in preferences, memoised by channel name until that setting
 * changes.
 */
#include "previews/LogoURL.h"

#include <orbeline/ffi.h>

#include <unordered_map>

#include "bridge/Core.h"
#include "bridge/Prefs.h"

namespace ob {

namespace {
std::string memoLibrary;
std::unordered_map<std::string, std::string> memo;
size_t coreCalls = 0;
}  // namespace

std::string logoURL(const Channel& channel) {
    if (!channel.logo.empty()) return channel.logo;
    const std::string library = Prefs::shared().logoLibrary();
    // With no library set there is no address, and nothing is memoised.
    if (library.empty()) return {};
    if (library != memoLibrary) {
        memoLibrary = library;
        memo.clear();
    }
    if (const auto found = memo.find(channel.name); found != memo.end()) return found->second;
    // Only memo misses reach the core, and each one is counted.
    ++coreCalls;
    auto answer = Core::decodeURL(ffi_logo_file_names(library.c_str(), "", channel.name.c_str()));
    // A failure is remembered as no logo until the library changes.
    std::string url = answer.ok() ? std::move(answer.value()) : std::string();
    memo.emplace(channel.name, url);
    return url;
}

size_t logoURLCoreCalls() { return coreCalls; }

}  // namespace ob
