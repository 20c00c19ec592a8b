// One source of channels as the user added it, with its stored JSON form.
#pragma once

#include "bridge/Model.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

struct Profile {
    enum class Kind { subscription, file, manual };

    std::string id;  // canonical UUID text; list file and per-source keys are built from it
    std::string name;
    Kind kind = Kind::subscription;
    std::string address;
    bool autoUpdate = false;
    std::string epgURL;
    std::string userAgent;
    std::string referer;
    std::optional<std::string> headers;
    std::optional<double> updatedAt;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<std::string> error;
    int64_t channels = 0;
    int64_t groups = 0;
    std::optional<bool> forceUpdate;
    std::optional<int64_t> epgShift;      // hours
    std::optional<int64_t> catchupShift;  // hours
    std::optional<bool> inAll;

    bool operator==(const Profile&) const = default;

    static std::optional<Kind> kindFrom(std::string_view raw);
    static std::string_view rawKind(Kind kind);

    // Fields 1-8, 12 and 13 are required with their JSON types; optional fields may be missing
    // or null. An id that is not UUID text fails, since ids become file and key names.
    static std::optional<Profile> fromJSON(const nlohmann::json& object);
    nlohmann::json toJSON() const;

    ChannelOptions requestOptions() const;
    bool shownInAll() const { return inAll.value_or(true); }
    bool forcesUpdate() const { return forceUpdate.value_or(false); }

    static const std::vector<int>& shiftChoices();
    // A new id: a random UUID in upper-case canonical text.
    static std::string newID();
};

// A subscription whose address is an Xtream Codes account.
bool isXtream(const Profile& profile);

// 36 characters of hexadecimal digits (either case) in 8-4-4-4-12 groups.
bool isUUIDText(std::string_view text);

// The stored source list read entry by entry: unreadable entries are dropped and counted.
struct DecodedProfiles {
    std::vector<Profile> profiles;
    bool complete = true;
};
DecodedProfiles decodeProfiles(std::string_view storedJSON);
std::string encodeProfiles(const std::vector<Profile>& profiles);

}  // namespace ob
