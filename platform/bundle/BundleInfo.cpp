#include "platform/bundle/BundleInfo.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/BundleManifest.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <charconv>

namespace ob::plat {

std::optional<int64_t> parseVersionCode(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        return int64_t(0 - magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(magnitude);
}

std::optional<int64_t> bundleVersionCode(int bundleDirFd) {
    // Info.json is a few hundred bytes; anything large is not one.
    constexpr int64_t kCap = 64 * 1024;
    const auto bytes = readSmallFile(bundleDirFd, "Contents/Info.json", kCap);
    if (!bytes) return std::nullopt;
    const auto root = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto identifier = root.find("CFBundleIdentifier");
    const auto version = root.find("CFBundleVersion");
    if (identifier == root.end() || !identifier->is_string() || *identifier != "io.orbeline.mac") return std::nullopt;
    if (version == root.end() || !version->is_string()) return std::nullopt;
    return parseVersionCode(version->get_ref<const std::string&>());
}

bool bundleIsVersion(const std::filesystem::path& bundle, std::span<const uint8_t, 32> key, int64_t code) {
    const UniqueFd fd(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    const auto manifest = BundleManifest::verify(fd.get(), key, false);
    return manifest && manifest->version == code && bundleVersionCode(fd.get()) == code;
}

}  // namespace ob::plat
