// A stack overflow raises SIGSEGV with no stack left to run a handler on: the crash writer can
// report it only on a thread that has an alternate signal stack of its own. Every thread the
// application and this layer start makes one as it starts. Threads that libraries start (the
// decoders' frame threads, GStreamer's, PulseAudio's mainloop, Qt's, libcurl's resolver) and the
// media core's own few (its file writers and pairing server, behind an interface that knows
// nothing of this layer) have none unless their maker made one: an overflow there ends the
// process without a report. Any other fault on them is still reported.
#pragma once

namespace ob::plat {

// Gives the calling thread its own alternate signal stack (with a guard page below it), freed
// when the thread ends. Answers whether the thread has it; cheap after the first call.
bool ensureSignalStack();

}  // namespace ob::plat
