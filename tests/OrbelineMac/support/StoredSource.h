// A source stored as the library keeps it, for fixtures that build a library over a folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "library/Profile.h"
#include "platform/store/Defaults.h"

namespace ob::test {

// Adds a source to stored and writes them all to the defaults; with a text, its list file is put
// in place below root/support (not yet loaded).
inline Profile storeSource(plat::Defaults& defaults, std::vector<Profile>& stored, const std::filesystem::path& root,
                           const std::string& name, const std::optional<std::string>& text, Profile::Kind kind) {
    Profile p;
    p.id = Profile::newID();
    p.name = name;
    p.kind = kind;
    p.address = "http://lists.test/" + name;
    stored.push_back(p);
    const std::string json = encodeProfiles(stored);
    defaults.set("profiles", plat::Bytes(json.begin(), json.end()));
    if (text) {
        std::filesystem::create_directories(root / "support" / "profiles");
        std::ofstream(root / "support" / "profiles" / (p.id + ".m3u"), std::ios::binary) << *text;
    }
    return p;
}

}  // namespace ob::test
