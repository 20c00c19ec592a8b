// For the cases that run the deinterlacer's GPU step. A machine without an OpenGL 4.3 core context
// cannot run them and they skip; where the context exists, kernels that do not compile are a fault
// and the case fails with the compiler's log.
#pragma once

#include "engine/GPU.h"
#include "platform/gl/ComputeRunner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace obtest {

// The compiler's log of each deinterlacing kernel that does not compile.
inline std::string deinterlaceKernelLog() {
    ob::plat::ComputeRunner* runner = ob::plat::ComputeRunner::shared();
    if (!runner) return "no context";
    std::lock_guard guard(ob::plat::ComputeRunner::gpuLock());
    std::string log;
    for (int channels : {1, 2}) {
        std::string one;
        if (!runner->compile(ob::GPU::kernelSource(channels), &one)) log += one.empty() ? "(no log)\n" : one + "\n";
    }
    return log;
}

}  // namespace obtest

// In a case or its fixture's SetUp; `unmet` says what the case cannot do without the context.
#define ORBELINE_REQUIRE_GPU(unmet)                                                                              \
    do {                                                                                                         \
        if (!ob::plat::ComputeRunner::shared())                                                                  \
            GTEST_SKIP() << "no OpenGL 4.3 core context on this machine: " << (unmet);                           \
        ASSERT_NE(ob::GPU::shared(), nullptr) << "the deinterlacing kernels do not compile on "                 \
                                              << ob::plat::ComputeRunner::shared()->renderer() << ":\n"          \
                                              << obtest::deinterlaceKernelLog();                                \
    } while (false)
