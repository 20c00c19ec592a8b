// The installer's one operation: check an update archive step by step and swap the new bundle in
// place of the service's own bundle. Every refusal is a reply word; nothing is left behind.
#pragma once

#include "platform/ipc/UpdaterProtocol.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ob::updater {

// The prefix of the text a release signs: prefix|code|sha256|size.
inline constexpr std::string_view kUpdateTextPrefix = "Orbeline update v1";
// Caps on what an archive may unpack to.
inline constexpr int64_t kMaxArchiveEntries = 100000;
inline constexpr int64_t kMaxUnpackedBytes = int64_t(1) << 30;

struct ServiceConfig {
    std::filesystem::path ownBundle;  // realpath of the bundle this service runs from
    std::filesystem::path caches;     // where the private copy of the archive is made
    std::optional<std::array<uint8_t, 32>> releaseKey;  // verifies update texts
    std::optional<std::array<uint8_t, 32>> bundleKey;   // verifies bundle manifests
    std::function<void(std::string_view)> log;          // one line, words or errno names only
};

// "Orbeline update v1|<code>|<lowercase sha256>|<size>".
std::string updateText(int64_t code, std::string_view sha256Lower, int64_t size);

// A Base64 text of exactly 32 bytes, as the build passes keys; nullopt when empty or malformed.
std::optional<std::array<uint8_t, 32>> decodeKey(std::string_view base64);

class Service {
public:
    explicit Service(ServiceConfig config) : config_(std::move(config)) {}

    // Runs the installation for the request with the archive's descriptor; nullopt for success.
    plat::InstallReply install(const plat::InstallRequest& request, int archiveFd);

private:
    ServiceConfig config_;
};

}  // namespace ob::updater
