// Keeps the display awake while held: an org.freedesktop.ScreenSaver inhibition on the session
// bus, released when the holder is destroyed. Without a bus (or a screen saver service) holding
// it does nothing. Main thread only; nothing here waits for the bus.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/Result.h"

namespace ob::plat {

class DisplaySleep {
public:
    static Result<DisplaySleep> acquire(std::string_view reason);
    DisplaySleep(DisplaySleep&&) noexcept;
    DisplaySleep& operator=(DisplaySleep&&) noexcept;
    ~DisplaySleep();

    struct Cookie;

private:
    explicit DisplaySleep(std::shared_ptr<Cookie>);
    std::shared_ptr<Cookie> cookie_;
};

}  // namespace ob::plat
