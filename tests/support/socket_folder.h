// A short private folder for Unix sockets, removed with everything in it when its owner ends.
// A socket's path holds at most 107 bytes, and the peers tests start (dbus-daemon, PulseAudio,
// gnome-keyring, the accessibility bus, smbd) make theirs in the folder they are given: one below
// the build tree is as long as the checkout's path, and there PulseAudio's native protocol failed
// to load past a 37-character build path, D-Bus past 46. The folder is made by mkdtemp (mode
// 0700) in the system's temporary folder: TMPDIR when it names an absolute folder short enough to
// leave the sockets room, /tmp otherwise.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// The guard of a test program (tests/guard/SuiteFailureGuard.cpp) notes the live folders, so that
// a failure outside any test, which stops the program at once, still removes them; absent (null)
// where no guard is linked, as in the benchmarks.
extern "C" void orbeline_test_guard_note_folder(const char* path, int live) __attribute__((weak));

namespace testsupport {

class SocketFolder {
public:
    // The longest TMPDIR taken, which leaves over 60 bytes for the folder's name and its sockets'.
    static constexpr size_t kLongestBase = 40;

    // prefix: a short word for what the folder serves ("ob-pulse"); the folder is <prefix>-XXXXXX.
    explicit SocketFolder(std::string_view prefix) {
        std::string pattern = (base() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            error_ = "cannot make " + pattern + ": " + std::strerror(errno);
            return;
        }
        path_ = pattern;
        if (&orbeline_test_guard_note_folder != nullptr) orbeline_test_guard_note_folder(path_.c_str(), 1);
    }
    ~SocketFolder() { remove(); }
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;

    // False when the folder could not be made; error() says why.
    bool ok() const { return !path_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }

    // Removes the folder now, as the destructor would. Safe to call twice.
    void remove() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        if (&orbeline_test_guard_note_folder != nullptr) orbeline_test_guard_note_folder(path_.c_str(), 0);
        path_.clear();
    }

    // Where the folders are made: TMPDIR when it is an absolute folder of at most kLongestBase
    // bytes, else /tmp.
    static std::filesystem::path base() {
        const char* tmp = std::getenv("TMPDIR");
        if (tmp && tmp[0] == '/' && std::strlen(tmp) <= kLongestBase) {
            std::error_code error;
            if (std::filesystem::is_directory(tmp, error)) return tmp;
        }
        return "/tmp";
    }

private:
    std::filesystem::path path_;
    std::string error_;
};

}  // namespace testsupport
