// Entries of multicast channels: reading a source text and driving one fast channel change.
#include <memory>
#include <optional>
#include <string>

#include "api/ffi.h"
#include "base/utf8.h"
#include "demux/fcc.h"
#include "orbeline/ffi.h"

namespace {

// The answer of every session entry given no session.
constexpr std::string_view kNoSession = "{\"state\":\"multicast\",\"deadline\":-1,\"send\":[]}";

// Every session entry answers through here, so a null session always gets the fixed multicast
// state with no deadline and nothing to send.
char* answer(const FccSession* session, const fcc::DatagramList& datagrams) {
    if (!session) return ffi::into_c_string(std::string(kNoSession));
    return ffi::into_c_string(fcc::answer(*session, datagrams));
}

}  // namespace

extern "C" {

char* ffi_mcast_profile_json(const char* text) noexcept {
    const fcc::ParsedSource parsed = fcc::parse_multicast_source(utf8::lossy(text));
    if (!parsed.ok()) return ffi::error_answer(parsed.error);
    return ffi::into_c_string(fcc::profile_json(parsed.source));
}

// Returns null when the text does not parse or names no server, since a fast channel change needs
// a server. The caller frees the session with ffi_free_raw.
FccSession* ffi_mcast_new(const char* text) noexcept {
    const fcc::ParsedSource parsed = fcc::parse_multicast_source(utf8::lossy(text));
    if (!parsed.ok() || !parsed.source.server) return nullptr;
    return std::make_unique<FccSession>(fcc::new_session(parsed.source, *parsed.source.server)).release();
}

// The void pointer is always deleted as an FccSession, so only session pointers may be passed in.
void ffi_free_raw(void* pointer) noexcept { std::unique_ptr<FccSession> owned(static_cast<FccSession*>(pointer)); }

char* ffi_mcast_join(FccSession* session, int64_t now, uint16_t local_port, const char* local_address) noexcept {
    fcc::DatagramList datagrams;
    if (session) fcc::start(*session, now, local_port, utf8::c_text(local_address), datagrams);
    return answer(session, datagrams);
}

char* ffi_mcast_on_rtcp(FccSession* session, int64_t now, const uint8_t* packet, uint64_t length) noexcept {
    fcc::DatagramList datagrams;
    if (session) {
        // A null packet is handed on as empty bytes.
        const fcc::Bytes bytes = packet ? fcc::Bytes(packet, size_t(length)) : fcc::Bytes();
        fcc::on_control_packet(*session, now, bytes, datagrams);
    }
    return answer(session, datagrams);
}

char* ffi_mcast_on_unicast_media(FccSession* session, int64_t now) noexcept {
    if (session) fcc::on_unicast_media(*session, now);
    // An empty datagram list is passed, so this call contributes nothing to send.
    return answer(session, {});
}

char* ffi_mcast_tick(FccSession* session, int64_t now, int64_t last_media) noexcept {
    fcc::DatagramList datagrams;
    if (session) fcc::tick(*session, now, last_media, datagrams);
    return answer(session, datagrams);
}

char* ffi_mcast_on_multicast_packet(FccSession* session, uint32_t sequence) noexcept {
    fcc::DatagramList datagrams;
    if (session) {
        // Sequence numbers 0 to 65535 are passed on. Anything larger means unknown, so 70000
        // becomes nullopt.
        const auto known = sequence < 65536 ? std::optional<uint16_t>(uint16_t(sequence)) : std::nullopt;
        fcc::on_multicast_packet(*session, known, datagrams);
    }
    return answer(session, datagrams);
}

char* ffi_mcast_finish(FccSession* session) noexcept {
    fcc::DatagramList datagrams;
    if (session) fcc::finish(*session, datagrams);
    return answer(session, datagrams);
}

}  // extern "C"
