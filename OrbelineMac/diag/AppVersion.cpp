/*
 * Reads the short and bundle version strings from Info.json once per process and serves both from
 * one cached pair. The first candidate file that opens decides the answer, whether or not it holds
 * usable JSON.
 */
#include "diag/AppVersion.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ob {

namespace {

struct Versions {
    std::string shortVersion;
    std::string bundleVersion;
};

// A missing key or a value that is not a string gives an empty string.
std::string text(const nlohmann::json& info, const char* key) {
    const auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Versions readVersions() {
    namespace fs = std::filesystem;
    std::error_code error;
    // read_symlink takes the link's target as it is written; any error leaves both versions empty.
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // A build tree keeps Info.json beside the program; a bundle keeps it in Contents, above bin/.
    for (const fs::path& candidate : {exe.parent_path() / "Info.json", exe.parent_path().parent_path() / "Info.json"}) {
        std::ifstream in(candidate, std::ios::binary);
        if (!in) continue;
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string bytes = buffer.str();
        // A file over 64 KiB, or one that does not hold a JSON object, yields empty versions
        // without the other candidate being tried.
        if (bytes.size() > 65536) return {};
        const nlohmann::json info = nlohmann::json::parse(bytes, nullptr, false);
        if (!info.is_object()) return {};
        return {text(info, "CFBundleShortVersionString"), text(info, "CFBundleVersion")};
    }
    return {};
}

const Versions& versions() {
    // Filled on the first call; a function-local static is initialised once, even when threads
    // race to it.
    static const Versions read = readVersions();
    return read;
}

}  // namespace

const std::string& appVersion() { return versions().shortVersion; }
const std::string& bundleVersion() { return versions().bundleVersion; }

}  // namespace ob
