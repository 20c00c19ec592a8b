#include "bridge/CloudSync.h"

#include <chrono>
#include <cmath>

namespace ob::CloudSync {

namespace {

using strict::Json;
using strict::ObjectReader;

double secondsOf(TimePoint time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// "at" as seconds since 1970, required; fractions are kept to the clock's precision.
bool readAt(const Json& object, TimePoint& at) {
    if (!object.is_object()) return false;
    const auto found = object.find("at");
    if (found == object.end() || !found->is_number()) return false;
    const double seconds = found->get<double>();
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e11) return false;
    at = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds)));
    return true;
}

}  // namespace

Json toJson(const Entry& entry) {
    Json value = {{"id", entry.id},
                  {"name", entry.name},
                  {"address", entry.address},
                  {"epgURL", entry.epgURL},
                  {"userAgent", entry.userAgent},
                  {"referer", entry.referer},
                  {"autoUpdate", entry.autoUpdate},
                  {"at", secondsOf(entry.at)}};
    if (entry.headers) value["headers"] = *entry.headers;
    if (entry.kind) value["kind"] = *entry.kind;
    return value;
}

Json toJson(const Names& names) {
    Json value = {{"names", names.names}, {"at", secondsOf(names.at)}};
    if (names.scopedNames) value["scopedNames"] = *names.scopedNames;
    return value;
}

Json toJson(const Chans& chans) {
    Json list = Json::array();
    for (const ManualChannel& channel : chans.list) list.push_back(ob::toJson(channel));
    return {{"list", std::move(list)}, {"at", secondsOf(chans.at)}};
}

bool readAs(const Json& value, Entry& out) {
    Entry entry;
    if (!ObjectReader(value)
             .required("id", entry.id)
             .required("name", entry.name)
             .required("address", entry.address)
             .required("epgURL", entry.epgURL)
             .required("userAgent", entry.userAgent)
             .required("referer", entry.referer)
             .optional("headers", entry.headers)
             .required("autoUpdate", entry.autoUpdate)
             .optional("kind", entry.kind)
             .ok() ||
        !readAt(value, entry.at)) {
        return false;
    }
    out = std::move(entry);
    return true;
}

bool readAs(const Json& value, Names& out) {
    Names names;
    if (!ObjectReader(value).required("names", names.names).optional("scopedNames", names.scopedNames).ok() ||
        !readAt(value, names.at)) {
        return false;
    }
    out = std::move(names);
    return true;
}

bool readAs(const Json& value, Chans& out) {
    Chans chans;
    if (!ObjectReader(value).required("list", chans.list).ok() || !readAt(value, chans.at)) return false;
    out = std::move(chans);
    return true;
}

}  // namespace ob::CloudSync
