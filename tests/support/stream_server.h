// The engine tests' HTTP stream server (tests/OrbelineMac/engine/stream_server.py) over a folder,
// on a loopback port: shared by the player and engine tests and the playback benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "peer_process.h"

namespace testsupport {

// Starts the server over folder with its output in log, into server (which stops it when it
// goes). Answers the port once the server listens, or 0 when it did not within timeoutMs: a
// guard against a server that never comes up, not a pace (eight test programs starting at
// once on a busy machine have taken ten seconds to get it listening).
inline uint16_t start_stream_server(ChildProcess& server, const std::filesystem::path& folder,
                                    const std::filesystem::path& log, int timeoutMs = 60000) {
    const uint16_t port = free_tcp_port();
    server.start("exec python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/OrbelineMac/engine/stream_server.py") + " " +
                     std::to_string(port) + " " + testsupport::shell_quote(folder),
                 log.string());
    return wait_for_port(port, timeoutMs) ? port : 0;
}

}  // namespace testsupport
