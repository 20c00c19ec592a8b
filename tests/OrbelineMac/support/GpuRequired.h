// For the cases that run the deinterlacer's GPU step. Whether the machine gives an OpenGL 4.3 core
// context is asked of it by a probe of the tests' own, before any product code runs: a machine
// without one cannot run them and they skip. Where the machine has one, a product that makes no
// context, or kernels that do not compile, are a fault and the case fails saying what it got.
#pragma once

#include "engine/GPU.h"
#include "platform/gl/ComputeRunner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace obtest {

// The machine's answer, asked once per process of a program built apart from the product.
struct GlContextProbe {
    bool answered = false;  // false: the probe itself failed, and `said` has its output
    bool context = false;
    std::string said;  // the renderer and version, or the step that failed
};
const GlContextProbe& glContextProbe();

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
        const auto& probe = obtest::glContextProbe();                                                            \
        ASSERT_TRUE(probe.answered) << probe.said;                                                               \
        if (!probe.context)                                                                                      \
            GTEST_SKIP() << "no OpenGL 4.3 core context on this machine: " << (unmet) << " (" << probe.said << ")"; \
        ASSERT_NE(ob::plat::ComputeRunner::shared(), nullptr)                                                    \
            << "the machine gives an OpenGL 4.3 core context (" << probe.said                                    \
            << ") and the deinterlacer's runner made none: "                                                     \
            << (ob::plat::ComputeRunner::unavailableReason().empty() ? "it gave no reason"                       \
                                                                      : ob::plat::ComputeRunner::unavailableReason()); \
        ASSERT_NE(ob::GPU::shared(), nullptr) << "the deinterlacing kernels do not compile on "                 \
                                              << ob::plat::ComputeRunner::shared()->renderer() << ":\n"          \
                                              << obtest::deinterlaceKernelLog();                                \
    } while (false)
