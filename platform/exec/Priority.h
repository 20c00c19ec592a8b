// How urgent a thread's work is; utility and background threads run at a lower CPU priority.
#pragma once

namespace ob::plat {

enum class Priority { userInteractive, userInitiated, utility, background };

// Lowers the calling thread's CPU priority to match: nice +5 for utility, +10 for background.
void setCurrentThreadPriority(Priority priority);

}  // namespace ob::plat
