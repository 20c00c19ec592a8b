// Named points of a run where a test build's service can be made to die as a SIGKILL would kill
// it, so tests stop it at exact steps instead of after guessed delays. Release-shaped builds
// compile no hook: stopPoint does nothing there.
#pragma once

#include <string_view>

#ifdef ORBELINE_TEST_HOOKS
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace ob::updater {

// The environment variable a test sets to the name of the point to die at.
inline constexpr const char* kStopPointVariable = "OB_TEST_UPDATER_STOP";

inline void stopPoint([[maybe_unused]] std::string_view name) {
#ifdef ORBELINE_TEST_HOOKS
    if (const char* wanted = getenv(kStopPointVariable); wanted && name == wanted) kill(getpid(), SIGKILL);
#endif
}

}  // namespace ob::updater
