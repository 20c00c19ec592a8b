/*
 * Gathers machine facts for the device report from files below a root folder and from sysconf.
 * Files that are missing or unreadable leave the fields empty, and memory stays at 0 when its size
 * is unknown.
 */
#include "platform/diag/SysInfo.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace ob::plat {

namespace {

// A small system file's first bytes; such files are a line or a few dozen.
std::string readSmall(const std::filesystem::path& file, size_t cap = 16384) {
    // A file that cannot be opened gives an empty string, which callers take as absent.
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text(cap, '\0');
    in.read(text.data(), std::streamsize(cap));
    // Trims the buffer to the bytes actually read, which are at most cap.
    text.resize(size_t(in.gcount()));
    return text;
}

std::string trimmed(std::string_view text) {
    // Trailing newlines, carriage returns, spaces and tabs are removed, but only spaces and tabs
    // at the front.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return std::string(text);
}

}  // namespace

std::string osReleasePrettyName(std::string_view text) {
    std::string found;
    while (!text.empty()) {
        // When the last line has no newline, find gives npos, and min clips it to the text's end.
        const size_t end = std::min(text.size(), text.find('\n'));
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(text.size(), end + 1));
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // Skips the 12 characters of "PRETTY_NAME=".
        std::string_view value = line.substr(12);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        // Only matching outer quotes are removed: "Example OS" or 'Example OS' both give Example
        // OS, and a lone quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Shell-style escapes: a backslash keeps the next character as it is.
        found.clear();
        for (size_t i = 0; i < value.size(); ++i) {
            // A trailing lone backslash is kept as it is; a"b written with its quote escaped gives
            // a"b.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            // Control characters never reach a report line.
            if (static_cast<unsigned char>(value[i]) >= 0x20) found += value[i];
        }
    }
    return found;
}

SysInfo readSysInfo(const std::filesystem::path& root) {
    SysInfo info;
    std::string model = trimmed(readSmall(root / "sys/class/dmi/id/product_name", 256));
    for (char& c : model)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    info.model = model;
    std::string release = readSmall(root / "etc/os-release");
    // The file under etc comes first; the one under usr/lib is read only when the first is empty
    // or missing.
    if (release.empty()) release = readSmall(root / "usr/lib/os-release");
    info.systemName = osReleasePrettyName(release);
    // sysconf gives -1 on failure, so the count never drops below one.
    info.processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) info.memoryBytes = uint64_t(pages) * uint64_t(pageSize);
    return info;
}

}  // namespace ob::plat
