/*
 * Starts the tests' probe program once per process, with its error output merged into its standard
 * output, reads everything it prints, and sorts the reply by its first line. "context" followed by
 * a tab means a context is available. "none" followed by a tab means the probe answered without
 * one. Anything else records a failed probe, together with its exit status and its whole output.
 */
#include "GpuRequired.h"

#include "shell_quote.h"

#include <sys/wait.h>

#include <cstdio>

namespace obtest {

const GlContextProbe& glContextProbe() {
    static const GlContextProbe answer = [] {
        GlContextProbe probe;
        std::string out;
        const std::string command = testsupport::shell_quote(ORBELINE_GL_CONTEXT_PROBE) + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            probe.said = "the probe could not be started";
            return probe;
        }
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        const int status = ::pclose(pipe);
        const auto end = out.find('\n');
        const std::string line = out.substr(0, end);
        if (line.rfind("context\t", 0) == 0) {
            probe.answered = probe.context = true;
            // The 8 characters of "context" and its tab are dropped, and the remaining tabs become
            // spaces, so "context\tR\tV" is said as "R V".
            probe.said = line.substr(8);
            for (char& c : probe.said)
                if (c == '\t') c = ' ';
        } else if (line.rfind("none\t", 0) == 0) {
            probe.answered = true;
            probe.said = line.substr(5);
        } else {
            probe.said = "the probe answered nothing (status " + std::to_string(status) + "): " + out;
        }
        return probe;
    }();
    return answer;
}

}  // namespace obtest
