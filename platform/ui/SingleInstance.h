// One Orbeline per user session: the first start listens on a local socket in a private folder;
// a later start forwards "reopen" to it and ends. Main thread only.
#pragma once

#include <filesystem>
#include <functional>

namespace ob::plat {

class SingleInstance {
public:
    // True: this process is the instance and onReopen runs whenever a later start asks. False:
    // a live instance answered the forwarded "reopen"; this process should exit 0. A socket left
    // by a crash (nobody accepts) is removed and taken over. Needs a QCoreApplication.
    static bool claimOrForward(std::function<void()> onReopen);
    // The same at an explicit socket path (tests).
    static bool claimOrForward(std::function<void()> onReopen, const std::filesystem::path& socket);
    // Stops listening and frees the socket, so a successor started now can claim it.
    static void release();
    // The socket of this user's instance: "instance" in the private runtime folder.
    static std::filesystem::path socketPath();
};

}  // namespace ob::plat
