// What the device report says about the machine: its model, its system, processors and memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ob::plat {

struct SysInfo {
    std::string model;       // /sys/class/dmi/id/product_name; "" when unreadable
    std::string systemName;  // PRETTY_NAME of /etc/os-release (or /usr/lib/os-release); ""
    long processors = 0;     // online processors
    uint64_t memoryBytes = 0;
};

// Reads the files below root ("/" on a running system; a fixture folder in tests).
SysInfo readSysInfo(const std::filesystem::path& root = "/");

// The PRETTY_NAME value of an os-release text, unquoted; "" when absent.
std::string osReleasePrettyName(std::string_view text);

}  // namespace ob::plat
