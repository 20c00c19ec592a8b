// Every test program has a reaper (tests/guard/PeerReaper.cpp): a small process that outlives
// it and, once the program ends however it ends (passed, failed, crashed, killed by a timeout),
// ends every process the program left. It finds them by a mark in the environment that each
// process the program starts inherits. A peer that rewrites its own environment block for its
// process title (nginx, smbd) loses the mark: its launcher hands its process group over instead.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// The reaper's channel in a program linked with the guard; absent (null) elsewhere, as in the
// benchmarks, where a handed-over group is simply not watched.
extern "C" int orbeline_peer_reaper_channel __attribute__((weak));

namespace testsupport {

namespace reaperdetail {
inline void tell(int32_t message) {
    if (&orbeline_peer_reaper_channel == nullptr || orbeline_peer_reaper_channel < 0) return;
    // Never blocks and never raises SIGPIPE: a reaper that is gone costs only its watch.
    (void)::send(orbeline_peer_reaper_channel, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
}
}  // namespace reaperdetail

// The process group (or session) led by this child ends with the program, should it outlive it.
inline void reap_group_with_program(pid_t group) {
    if (group > 0) reaperdetail::tell(int32_t(group));
}
// The group was ended and waited for: its number may be reused by someone else.
inline void forget_group(pid_t group) {
    if (group > 0) reaperdetail::tell(-int32_t(group));
}

}  // namespace testsupport
