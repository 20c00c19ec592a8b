/*
 * Locates the application bundle from the program's resolved path and reads Info.json once, taking
 * version fields from it. Each accessor caches its answer in a function-local static, so the first
 * call fixes it for the whole process. info() is shared by the three version readers, and its
 * first evaluation consults bundleFolder().
 */
#include "diag/AppBundle.h"

#include "platform/bundle/BundleInfo.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace ob {
namespace {

std::filesystem::path programPath() {
    char resolved[PATH_MAX];
    // Links are resolved so the bundle layout is judged on the real file; the path is empty when
    // resolution fails.
    return realpath("/proc/self/exe", resolved) ? std::filesystem::path(resolved) : std::filesystem::path();
}

// Info.json of the bundle, else the one beside the program (a build tree); null when neither reads.
const nlohmann::json& info() {
    static const nlohmann::json parsed = [] {
        const auto program = programPath();
        // The bundle's Contents/Info.json comes first, then the one beside the program; with no
        // bundle the first candidate is empty and skipped.
        for (const auto& candidate : {bundleFolder().empty() ? std::filesystem::path() : bundleFolder() / "Contents" / "Info.json",
                                      program.parent_path() / "Info.json"}) {
            if (candidate.empty()) continue;
            std::ifstream in(candidate, std::ios::binary);
            if (!in) continue;
            // Info.json is small; a large file is not one.
            std::string text;
            text.resize(64 * 1024);
            in.read(text.data(), std::streamsize(text.size()));
            // gcount gives how many bytes actually arrived, so a short file keeps just its own
            // length.
            text.resize(size_t(in.gcount()));
            auto json = nlohmann::json::parse(text, nullptr, false);
            // Only a JSON object is accepted; a parse failure or any other JSON type moves on to
            // the next candidate.
            if (!json.is_discarded() && json.is_object()) return json;
        }
        return nlohmann::json();
    }();
    return parsed;
}

}  // namespace

const std::filesystem::path& bundleFolder() {
    static const std::filesystem::path folder = [] {
        const auto program = programPath();
        const auto bin = program.parent_path();
        const auto contents = bin.parent_path();
        // The program must sit at <x>.app/Contents/bin/<program>: /Apps/A.app/Contents/bin/run
        // gives /Apps/A.app, while /opt/tools/run gives an empty path.
        if (bin.filename() != "bin" || contents.filename() != "Contents" || contents.parent_path().extension() != ".app")
            return std::filesystem::path();
        return contents.parent_path();
    }();
    return folder;
}

const std::string& appVersion() {
    static const std::string version = [] {
        // info() is null when nothing could be read, so the object check guards find; a value that
        // is not a string gives "".
        const auto found = info().is_object() ? info().find("CFBundleShortVersionString") : info().end();
        return found != info().end() && found->is_string() ? found->get<std::string>() : std::string();
    }();
    return version;
}

const std::string& bundleVersion() {
    static const std::string version = [] {
        const auto found = info().is_object() ? info().find("CFBundleVersion") : info().end();
        return found != info().end() && found->is_string() ? found->get<std::string>() : std::string();
    }();
    return version;
}

int64_t appVersionCode() {
    static const int64_t code = [] {
        const auto found = info().is_object() ? info().find("CFBundleVersion") : info().end();
        if (found == info().end() || !found->is_string()) return int64_t(0);
        // A CFBundleVersion the platform's parser rejects becomes 0, just like a missing one.
        return plat::parseVersionCode(found->get_ref<const std::string&>()).value_or(0);
    }();
    return code;
}

}  // namespace ob
