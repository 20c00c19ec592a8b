// Keeps the display awake while held: the desktop's screen saver inhibition over the session
// bus (org.freedesktop.ScreenSaver, else the GNOME session manager). Without a bus or a service
// it is a logged no-op. Nothing here waits for the bus: the request is answered later on the
// main thread's event loop, and a hold released before its answer lifts the inhibition as soon
// as the answer names it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/Result.h"

namespace ob::plat {

class DisplaySleep {
public:
    // Needs a QCoreApplication on the calling (main) thread; returns at once.
    static Result<DisplaySleep> acquire(std::string_view reason);
    DisplaySleep(DisplaySleep&& other) noexcept;
    DisplaySleep& operator=(DisplaySleep&& other) noexcept;
    DisplaySleep(const DisplaySleep&) = delete;
    DisplaySleep& operator=(const DisplaySleep&) = delete;
    ~DisplaySleep();

    // True once a service answered that it holds the inhibition.
    bool held() const;
    // True while the bus has not answered yet.
    bool pending() const;

    // The state one request shares with its answers (main thread).
    struct Hold;

private:
    explicit DisplaySleep(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    void release();
    std::shared_ptr<Hold> hold_;
};

}  // namespace ob::plat
