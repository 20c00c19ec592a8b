// The wire format between the application and its installer service: one request, one reply,
// each a single JSON message on a SOCK_SEQPACKET socket. The archive itself travels as a file
// descriptor beside the request (SCM_RIGHTS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ob::plat {

// A request larger than this is refused unread.
inline constexpr size_t kMaxUpdaterRequestBytes = 64 * 1024;

struct InstallRequest {
    std::string zip;        // the archive's path; only its name's ".zip" ending is checked
    int64_t code = 0;       // version code of the new build
    std::string sha256;     // hex, any case
    int64_t size = 0;       // archive size in bytes
    std::string signature;  // Base64 Ed25519 signature of the update text
    std::string app;        // path of the installed bundle
    friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

// nullopt = success; otherwise "verify", "location" or "failed".
using InstallReply = std::optional<std::string>;

std::string encodeInstallRequest(const InstallRequest& request);
// Exactly the six keys with their types (integers must be integral and fit 64 bits), texts
// without NUL; anything else is nullopt.
std::optional<InstallRequest> decodeInstallRequest(std::span<const uint8_t> bytes);

// {"reply":null} or {"reply":"<word>"}.
std::string encodeInstallReply(const InstallReply& reply);
// nullopt when the message is not a reply; a reply of an unknown word is kept as that word.
std::optional<InstallReply> decodeInstallReply(std::span<const uint8_t> bytes);

}  // namespace ob::plat
