#include "platform/exec/Priority.h"

#include <sys/resource.h>

namespace ob::plat {

void setCurrentThreadPriority(Priority priority) {
    // On Linux the nice value of PRIO_PROCESS 0 is the calling thread's own.
    if (priority == Priority::utility) setpriority(PRIO_PROCESS, 0, 5);
    if (priority == Priority::background) setpriority(PRIO_PROCESS, 0, 10);
}

}  // namespace ob::plat
