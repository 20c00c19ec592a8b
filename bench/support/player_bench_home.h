// What the player benchmarks set up before the application starts: a private home under their
// work folder, the offscreen platform, no session bus, and two ten-second live channels (the
// stream server paces a file as ten seconds) of distinct 1080p25 pictures with a 1 s GOP.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ob::bench {

inline void usePrivateHome(const std::filesystem::path& root) {
    setenv("XDG_CONFIG_HOME", (root / "home" / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "home" / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

// live0.ts and live1.ts in served, made once; false when ffmpeg failed.
inline bool makeTwoLiveChannels(const std::filesystem::path& root, const std::filesystem::path& served) {
    const char* sources[] = {"testsrc2", "smptehdbars"};
    for (int i = 0; i < 2; ++i) {
        const std::filesystem::path file = served / ("live" + std::to_string(i) + ".ts");
        if (std::filesystem::exists(file)) continue;
        const std::string making = (root / "making.ts").string();
        const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i ") + sources[i] +
                                 "=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 "
                                 "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -pix_fmt yuv420p -b:v 6M -c:a aac "
                                 "-b:a 128k -f mpegts '" + making + "'";
        if (std::system(make.c_str()) != 0) return false;
        std::filesystem::rename(making, file);
    }
    return true;
}

}  // namespace ob::bench
