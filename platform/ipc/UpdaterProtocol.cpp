/*
 * Encodes and decodes the two JSON messages of the installer link with nlohmann::json. Decoding
 * parses without exceptions and refuses, as nullopt, any input that is too long, malformed or not
 * exactly the expected object. The two helpers check one key each and fail on a missing key or a
 * wrong type.
 */
#include "platform/ipc/UpdaterProtocol.h"

#include <nlohmann/json.hpp>

namespace ob::plat {
namespace {

using Json = nlohmann::json;

bool takeText(const Json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    // out may already hold the text when this fails, but the caller then discards the whole
    // request.
    return out.find('\0') == std::string::npos;
}

bool takeInteger(const Json& object, const char* key, int64_t& out) {
    const auto found = object.find(key);
    if (found == object.end()) return false;
    // nlohmann keeps non-negative integers as unsigned, so 2^63 arrives here and is refused; a
    // float such as 1.0 fails both checks.
    if (found->is_number_unsigned()) {
        const auto value = found->get<uint64_t>();
        if (value > uint64_t(INT64_MAX)) return false;
        out = int64_t(value);
        return true;
    }
    if (!found->is_number_integer()) return false;
    out = found->get<int64_t>();
    return true;
}

}  // namespace

std::string encodeInstallRequest(const InstallRequest& request) {
    const Json object = {{"zip", request.zip},           {"code", request.code},
                         {"sha256", request.sha256},     {"size", request.size},
                         {"signature", request.signature}, {"app", request.app}};
    // Compact output; invalid UTF-8 in a field is replaced with U+FFFD instead of making dump
    // throw.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<InstallRequest> decodeInstallRequest(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxUpdaterRequestBytes) return std::nullopt;
    const Json object = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // A count of six together with the six lookups below means no extra keys are accepted.
    if (object.is_discarded() || !object.is_object() || object.size() != 6) return std::nullopt;
    InstallRequest request;
    if (!takeText(object, "zip", request.zip) || !takeInteger(object, "code", request.code) ||
        !takeText(object, "sha256", request.sha256) || !takeInteger(object, "size", request.size) ||
        !takeText(object, "signature", request.signature) || !takeText(object, "app", request.app))
        return std::nullopt;
    return request;
}

std::string encodeInstallReply(const InstallReply& reply) {
    // Success, an empty optional, goes out as JSON null.
    const Json object = {{"reply", reply ? Json(*reply) : Json(nullptr)}};
    return object.dump();
}

std::optional<InstallReply> decodeInstallReply(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxUpdaterRequestBytes) return std::nullopt;
    const Json object = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object() || object.size() != 1) return std::nullopt;
    const auto found = object.find("reply");
    if (found == object.end()) return std::nullopt;
    // Outer value present, inner empty: a reply that reports success, as opposed to nullopt for
    // something that is not a reply.
    if (found->is_null()) return InstallReply{};
    if (!found->is_string()) return std::nullopt;
    return InstallReply{found->get<std::string>()};
}

}  // namespace ob::plat
