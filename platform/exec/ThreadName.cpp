/*
 * Maps a thread label to a name the kernel will keep and gives it to the calling thread. A label
 * found in the short-name table gets its fixed short form; any other label is cut to its first 15
 * bytes. If pthread refuses the name, the process aborts.
 */
#include "platform/exec/ThreadName.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ob::plat {

namespace {

// The kernel keeps 16 bytes including the terminating NUL, so 15 are usable. pthread_setname_np
// fails on anything longer, which would abort below.
constexpr size_t kMaxOsName = 15;

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kShortNames{{
    {"orbeline.rtsp-udp", "ob.rtsp-udp"},
    {"orbeline.deinterlace", "ob.deinterlace"},
    {"orbeline.deinterlace.decode", "ob.deint.decode"},
    {"orbeline.preview", "ob.preview"},
    {"orbeline.preview.decode", "ob.preview.dec"},
    {"io.orbeline.ambient", "ob.ambient"},
    {"orbeline.web.conn", "ob.web.conn"},
}};

constexpr std::array<std::string_view, 18> kLabels{
    "orbeline.ts",         "orbeline.udp",     "orbeline.rtsp-udp",       "orbeline.deinterlace",
    "orbeline.deinterlace.decode", "orbeline.preview", "orbeline.preview.decode", "orbeline.parse",
    "orbeline.net",        "orbeline.work",    "orbeline.dns",            "orbeline.diag",
    "io.orbeline.ambient", "orbeline.vout",    "orbeline.aout",           "orbeline.web",
    "orbeline.web.conn",   "orbeline.vscale",
};

}  // namespace

std::span<const std::string_view> knownThreadLabels() { return kLabels; }

std::string osThreadName(std::string_view label) {
    for (const auto& [longLabel, shortName] : kShortNames) {
        if (longLabel == label) return std::string(shortName);
    }
    // Labels not in the table pass whole when they fit: "orbeline.vscale" is exactly 15 bytes. A
    // 20-byte label loses its last 5.
    return std::string(label.substr(0, kMaxOsName));
}

void setCurrentThreadName(std::string_view label) {
    const std::string name = osThreadName(label);
    const int rc = pthread_setname_np(pthread_self(), name.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "setCurrentThreadName: kernel refused \"%s\" (%d)\n", name.c_str(), rc);
        std::abort();
    }
}

}  // namespace ob::plat
