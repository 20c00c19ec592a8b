/*
 * Resolves the XDG base folders and the application's folders below them. base picks an absolute
 * environment value or a default under home(); appFolder appends a subfolder and creates it;
 * privateTemp and emptyPrivateTemp build on appFolder.
 */
#include "platform/store/Folders.h"

#include "platform/store/PrivateDir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ob::plat::folders {

namespace {

std::filesystem::path home() {
    // HOME counts only when absolute; otherwise the password database entry of the effective user
    // is used, and "/" when both fail.
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') return value;
    if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// The XDG rules ignore relative values.
const char* absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

}  // namespace

std::filesystem::path base(Kind kind) {
    switch (kind) {
    case Kind::config:
        if (const char* v = absoluteEnv("XDG_CONFIG_HOME")) return v;
        return home() / ".config";
    case Kind::support:
        if (const char* v = absoluteEnv("XDG_DATA_HOME")) return v;
        return home() / ".local/share";
    case Kind::caches:
        if (const char* v = absoluteEnv("XDG_CACHE_HOME")) return v;
        return home() / ".cache";
    case Kind::state:
        if (const char* v = absoluteEnv("XDG_STATE_HOME")) return v;
        return home() / ".local/state";
    case Kind::runtime:
        if (const char* v = absoluteEnv("XDG_RUNTIME_DIR")) return v;
        // Example: with XDG_RUNTIME_DIR and XDG_CACHE_HOME unset and HOME=/home/a, this gives
        // /home/a/.cache.
        return base(Kind::caches);
    }
    // Reached only for a value outside the enumerators.
    return home();
}

std::filesystem::path appFolder(Kind kind, std::string_view subfolder) {
    std::filesystem::path folder = base(kind) / std::string(subfolder);
    (void)makePrivateDirs(folder);
    return folder;
}

// Example: with XDG_CACHE_HOME unset, ~/.cache/io.orbeline.mac/tmp.
std::filesystem::path privateTemp() { return appFolder(Kind::caches, std::string(kBundleIdentifier) + "/tmp"); }

void emptyPrivateTemp() {
    std::error_code ignored;
    // The error_code overloads make a missing folder or a failed removal end quietly instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(privateTemp(), ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

}  // namespace ob::plat::folders
