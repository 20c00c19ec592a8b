// A stack overflow raises SIGSEGV with no stack left to run a handler on: the crash writer can
// report it only on a thread that has an alternate signal stack of its own. Every thread this
// program starts makes one as it starts; threads that libraries start (the decoders' frame
// threads, GStreamer's, PulseAudio's, Qt's and libcurl's) have none unless the library made one,
// so an overflow there ends the process without a report.
#pragma once

namespace ob::plat {

// Gives the calling thread its own alternate signal stack (with a guard page below it), freed
// when the thread ends. Answers whether the thread has it; cheap after the first call.
bool ensureSignalStack();

}  // namespace ob::plat
