// The large library of the library, sidebar and settings benchmarks: one source, "big", whose
// list the benchmark writes where the library keeps it.
#pragma once

#include "library/Profile.h"
#include "platform/store/Defaults.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace biglibrary {

// Records the source in the defaults and answers its list's file below the support folder.
inline std::filesystem::path addSource(ob::plat::Defaults& defaults, const std::filesystem::path& support,
                                       ob::Profile* added = nullptr) {
    ob::Profile p;
    p.id = ob::Profile::newID();
    p.name = "big";
    p.address = "http://big.test/list.m3u";
    const std::string json = ob::encodeProfiles({p});
    defaults.set("profiles", ob::plat::Bytes(json.begin(), json.end()));
    if (added) *added = p;
    return support / "profiles" / (p.id + ".m3u");
}

// 100,000 channels "C<n>" in 2,000 groups "G<n>".
inline void writeGroupedList(const std::filesystem::path& file) {
    std::ofstream list(file);
    list << "#EXTM3U\n";
    for (int i = 0; i < 100000; ++i)
        list << "#EXTINF:-1 group-title=\"G" << i % 2000 << "\",C" << i << "\nhttp://c.test/" << i << "\n";
}

}  // namespace biglibrary
