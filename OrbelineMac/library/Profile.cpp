#include "library/Profile.h"

#include <random>

namespace ob {

namespace {

template <typename T>
bool readRequired(const nlohmann::json& object, const char* key, T& out) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
    return true;
}

// Missing or null reads as absent; a value of another type fails the whole record.
template <typename T>
bool readOptional(const nlohmann::json& object, const char* key, std::optional<T>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else if constexpr (std::is_same_v<T, double>) {
        if (!it->is_number()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
    return true;
}

}  // namespace

std::optional<Profile::Kind> Profile::kindFrom(std::string_view raw) {
    if (raw == "subscription") return Kind::subscription;
    if (raw == "file") return Kind::file;
    if (raw == "manual") return Kind::manual;
    return std::nullopt;
}

std::string_view Profile::rawKind(Kind kind) {
    switch (kind) {
    case Kind::subscription: return "subscription";
    case Kind::file: return "file";
    case Kind::manual: return "manual";
    }
    return "subscription";
}

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::optional<Profile> Profile::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    Profile p;
    std::string kind;
    if (!readRequired(object, "id", p.id) || !readRequired(object, "name", p.name) ||
        !readRequired(object, "kind", kind) || !readRequired(object, "address", p.address) ||
        !readRequired(object, "autoUpdate", p.autoUpdate) || !readRequired(object, "epgURL", p.epgURL) ||
        !readRequired(object, "userAgent", p.userAgent) || !readRequired(object, "referer", p.referer) ||
        !readRequired(object, "channels", p.channels) || !readRequired(object, "groups", p.groups))
        return std::nullopt;
    auto parsedKind = kindFrom(kind);
    if (!parsedKind || !isUUIDText(p.id)) return std::nullopt;
    p.kind = *parsedKind;
    if (!readOptional(object, "headers", p.headers) || !readOptional(object, "updatedAt", p.updatedAt) ||
        !readOptional(object, "error", p.error) || !readOptional(object, "forceUpdate", p.forceUpdate) ||
        !readOptional(object, "epgShift", p.epgShift) || !readOptional(object, "catchupShift", p.catchupShift) ||
        !readOptional(object, "inAll", p.inAll))
        return std::nullopt;
    return p;
}

nlohmann::json Profile::toJSON() const {
    nlohmann::json out = {
        {"id", id},           {"name", name},           {"kind", std::string(rawKind(kind))},
        {"address", address}, {"autoUpdate", autoUpdate}, {"epgURL", epgURL},
        {"userAgent", userAgent}, {"referer", referer}, {"channels", channels},
        {"groups", groups},
    };
    if (headers) out["headers"] = *headers;
    if (updatedAt) out["updatedAt"] = *updatedAt;
    if (error) out["error"] = *error;
    if (forceUpdate) out["forceUpdate"] = *forceUpdate;
    if (epgShift) out["epgShift"] = *epgShift;
    if (catchupShift) out["catchupShift"] = *catchupShift;
    if (inAll) out["inAll"] = *inAll;
    return out;
}

ChannelOptions Profile::requestOptions() const {
    ChannelOptions parsed = ChannelOptions::parse(headers.value_or(std::string()));
    ChannelOptions out;
    out.userAgent = userAgent.empty() ? parsed.userAgent : userAgent;
    out.referer = referer.empty() ? parsed.referer : referer;
    out.headers = std::move(parsed.headers);
    return out;
}

const std::vector<int>& Profile::shiftChoices() {
    static const std::vector<int> choices = [] {
        std::vector<int> hours;
        for (int h = -12; h <= 14; ++h) hours.push_back(h);
        return hours;
    }();
    return choices;
}

std::string Profile::newID() {
    std::random_device device;
    std::mt19937_64 random(((uint64_t)device() << 32) ^ device());
    uint8_t bytes[16];
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

DecodedProfiles decodeProfiles(std::string_view storedJSON) {
    DecodedProfiles out;
    auto json = nlohmann::json::parse(storedJSON, nullptr, false);
    if (!json.is_array()) {
        out.complete = false;
        return out;
    }
    for (const auto& entry : json) {
        if (auto profile = Profile::fromJSON(entry)) out.profiles.push_back(std::move(*profile));
        else out.complete = false;
    }
    return out;
}

std::string encodeProfiles(const std::vector<Profile>& profiles) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& profile : profiles) array.push_back(profile.toJSON());
    return array.dump();
}

}  // namespace ob
