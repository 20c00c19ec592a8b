// Records of a cloud synchronisation of user data, kept as data formats only: nothing in this
// application synchronises. Each codes as a JSON object keyed by its field names; "at" is the
// time of the last change in seconds since 1970.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "bridge/StrictJson.h"

namespace ob::CloudSync {

struct Entry {
    std::string id;
    std::string name;
    std::string address;
    std::string epgURL;
    std::string userAgent;
    std::string referer;
    std::optional<std::string> headers;
    bool autoUpdate = false;
    TimePoint at;
    std::optional<std::string> kind;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Names {
    std::vector<std::string> names;
    TimePoint at;
    std::optional<std::vector<std::string>> scopedNames;
    friend bool operator==(const Names&, const Names&) = default;
};

struct Chans {
    std::vector<ManualChannel> list;
    TimePoint at;
    friend bool operator==(const Chans&, const Chans&) = default;
};

strict::Json toJson(const Entry&);
strict::Json toJson(const Names&);
strict::Json toJson(const Chans&);
bool readAs(const strict::Json&, Entry&);
bool readAs(const strict::Json&, Names&);
bool readAs(const strict::Json&, Chans&);

}  // namespace ob::CloudSync
