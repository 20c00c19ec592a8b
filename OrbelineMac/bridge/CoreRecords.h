// The records that core answers are read into, member for member, with their JSON keys.
// Optional members are std::optional (absent or null reads as empty); the rest are required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/StrictJson.h"

namespace ob::Core {

using strict::readAs;

// Declares one plain struct per kind of core answer and one readAs overload for each, so decoding
// code can call readAs on any of them and nested records, such as a channel's drm block and a
// paste's items, are read by their own overloads. Records given a defaulted operator== (channels,
// lists, now/next entries, Xtream accounts and URL sets) compare member by member, so two parses
// can be checked for equality. RawError's one optional member holds the core's error text when an
// answer carries one.
struct RawError {
    std::optional<std::string> error;
};

struct RawChannel {
    struct RawDrm {
        std::optional<std::string> keys;
        friend bool operator==(const RawDrm&, const RawDrm&) = default;
    };
    std::string name;
    std::string url;
    // Each of group, logo, ua and referer may be absent, which is not the same as an empty text.
    std::optional<std::string> group, logo, ua, referer;
    // Header pairs as lists of texts; nothing in this record holds each list to two texts.
    std::optional<std::vector<std::vector<std::string>>> headers;
    std::optional<std::string> rule;
    std::optional<RawDrm> drm;
    friend bool operator==(const RawChannel&, const RawChannel&) = default;
};

struct Raw {
    std::optional<std::vector<std::string>> groups;
    std::optional<std::vector<RawChannel>> channels;
    std::optional<std::vector<std::string>> epg;
    friend bool operator==(const Raw&, const Raw&) = default;
};

struct RawStats {
    // Counts start at zero and are all required by their reader.
    int64_t channels = 0, programmes = 0, matched = 0, ms = 0;
    std::optional<bool> truncated;
    std::optional<int64_t> parts;
};

struct RawNow {
    std::optional<std::string> title;
    std::optional<int64_t> start, stop;
    std::optional<std::string> next;
    std::optional<int64_t> nextStart;  // "next_start"
    friend bool operator==(const RawNow&, const RawNow&) = default;
};

struct RawProgramme {
    int64_t start = 0, stop = 0;
    std::string title;
    std::optional<int64_t> catchup;
    // A flag, not the description itself; the text comes in a RawDesc.
    std::optional<bool> desc;
};

struct RawRange {
    std::vector<RawProgramme> programmes;
};

struct RawDesc {
    std::optional<std::string> desc;
};

struct Window {
    // Both ends are required by the reader; zero until read.
    int64_t from = 0, to = 0;
};

struct RawCatchup {
    std::string url;
    std::optional<std::string> ua, referer;
    std::optional<bool> inferred;
    std::optional<std::string> note;
    std::optional<int64_t> startMs;  // "start_ms"
};

struct RawManual {
    std::string name, group, url, m3u;
};

struct RawPaste {
    struct Item {
        std::string name, group, url, extra;
    };
    // False means the pasted text is not a channel list.
    bool list = false;
    std::optional<std::vector<Item>> channels;
};

struct RawSmbFetch {
    // Optional, so an answer may leave it out; stamp is required.
    std::optional<bool> same;
    std::string stamp;
};

struct RawXtreamAddress {
    std::string address;
};

struct XtreamAccount {
    std::string server, user, pass;
    friend bool operator==(const XtreamAccount&, const XtreamAccount&) = default;
};

struct XtreamURLs {
    std::string account, categories, streams;
    friend bool operator==(const XtreamURLs&, const XtreamURLs&) = default;
};

struct XtreamInfo {
    // All three values are required by the reader.
    int64_t channels = 0, exp = 0, max = 0;
};

struct RawURL {
    std::string url;
};

struct RawM3u {
    std::string m3u;
};

// One reader per record: false when the value does not fit the record.
bool readAs(const strict::Json&, RawError&);
bool readAs(const strict::Json&, RawChannel::RawDrm&);
bool readAs(const strict::Json&, RawChannel&);
bool readAs(const strict::Json&, Raw&);
bool readAs(const strict::Json&, RawStats&);
bool readAs(const strict::Json&, RawNow&);
bool readAs(const strict::Json&, RawProgramme&);
bool readAs(const strict::Json&, RawRange&);
bool readAs(const strict::Json&, RawDesc&);
bool readAs(const strict::Json&, Window&);
bool readAs(const strict::Json&, RawCatchup&);
bool readAs(const strict::Json&, RawManual&);
bool readAs(const strict::Json&, RawPaste::Item&);
bool readAs(const strict::Json&, RawPaste&);
bool readAs(const strict::Json&, RawSmbFetch&);
bool readAs(const strict::Json&, RawXtreamAddress&);
bool readAs(const strict::Json&, XtreamAccount&);
bool readAs(const strict::Json&, XtreamURLs&);
bool readAs(const strict::Json&, XtreamInfo&);
bool readAs(const strict::Json&, RawURL&);
bool readAs(const strict::Json&, RawM3u&);

// The record's name, for the decoding error.
template <class Record>
const char* recordName();

}  // namespace ob::Core
