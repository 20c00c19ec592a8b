// Keeps the display awake while held: the desktop's screen saver inhibition over the session
// bus (org.freedesktop.ScreenSaver, else the GNOME session manager). Without a bus or a service
// it is a logged no-op.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/Result.h"

namespace ob::plat {

class DisplaySleep {
public:
    // Needs a QCoreApplication on the calling (main) thread.
    static Result<DisplaySleep> acquire(std::string_view reason);
    DisplaySleep(DisplaySleep&& other) noexcept;
    DisplaySleep& operator=(DisplaySleep&& other) noexcept;
    DisplaySleep(const DisplaySleep&) = delete;
    DisplaySleep& operator=(const DisplaySleep&) = delete;
    ~DisplaySleep();

    // True when a service holds the inhibition.
    bool held() const { return service_ != Service::none; }

private:
    enum class Service { none, screenSaver, gnome };
    DisplaySleep(Service service, uint32_t cookie) : service_(service), cookie_(cookie) {}
    void release();
    Service service_ = Service::none;
    uint32_t cookie_ = 0;
};

}  // namespace ob::plat
