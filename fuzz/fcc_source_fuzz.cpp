// Multicast source texts as users and lists write them.
#include <cstdint>
#include <string_view>

#include "demux/fcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fcc::ParsedSource parsed = fcc::parse_multicast_source(std::string_view(reinterpret_cast<const char*>(data), size));
    // Only a parsed source is profiled, and only one naming a server gets a session started, at
    // time 0 with an empty local address.
    if (parsed.ok()) {
        (void)fcc::profile_json(parsed.source);
        if (parsed.source.server) {
            FccSession session = fcc::new_session(parsed.source, *parsed.source.server);
            fcc::DatagramList out;
            fcc::start(session, 0, 5000, "", out);
        }
    }
    return 0;
}
