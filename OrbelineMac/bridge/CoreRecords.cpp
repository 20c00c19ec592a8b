/*
 * Implements the readers declared in CoreRecords.h, each naming the JSON keys of one record's
 * members through an ObjectReader chain and reporting with ok() whether the value fitted. Keys
 * marked required must be there; optional ones may be absent. Records nested in others, such as a
 * channel's drm block and a paste's items, have readers of their own that the outer records reach
 * through their members. The recordName specialisations give each top-level record a printable
 * name for decoding errors.
 */
#include "bridge/CoreRecords.h"

namespace ob::Core {

using strict::Json;
using strict::ObjectReader;

bool readAs(const Json& v, RawError& r) { return ObjectReader(v).optional("error", r.error).ok(); }

bool readAs(const Json& v, RawChannel::RawDrm& r) { return ObjectReader(v).optional("keys", r.keys).ok(); }

// A channel needs name and url; every other member may be missing.
bool readAs(const Json& v, RawChannel& r) {
    return ObjectReader(v)
        .required("name", r.name)
        .required("url", r.url)
        .optional("group", r.group)
        .optional("logo", r.logo)
        .optional("ua", r.ua)
        .optional("referer", r.referer)
        .optional("headers", r.headers)
        .optional("rule", r.rule)
        .optional("drm", r.drm)
        .ok();
}

// Every member is optional, so an object with none of these keys reads as a Raw that holds
// nothing.
bool readAs(const Json& v, Raw& r) {
    return ObjectReader(v).optional("groups", r.groups).optional("channels", r.channels).optional("epg", r.epg).ok();
}

// The four counts must be present; truncated and parts may be absent.
bool readAs(const Json& v, RawStats& r) {
    return ObjectReader(v)
        .required("channels", r.channels)
        .required("programmes", r.programmes)
        .required("matched", r.matched)
        .required("ms", r.ms)
        .optional("truncated", r.truncated)
        .optional("parts", r.parts)
        .ok();
}

// Every member is optional; the JSON key next_start fills nextStart.
bool readAs(const Json& v, RawNow& r) {
    return ObjectReader(v)
        .optional("title", r.title)
        .optional("start", r.start)
        .optional("stop", r.stop)
        .optional("next", r.next)
        .optional("next_start", r.nextStart)
        .ok();
}

// start, stop and title must be present; catchup and desc may be absent.
bool readAs(const Json& v, RawProgramme& r) {
    return ObjectReader(v)
        .required("start", r.start)
        .required("stop", r.stop)
        .required("title", r.title)
        .optional("catchup", r.catchup)
        .optional("desc", r.desc)
        .ok();
}

bool readAs(const Json& v, RawRange& r) { return ObjectReader(v).required("programmes", r.programmes).ok(); }

bool readAs(const Json& v, RawDesc& r) { return ObjectReader(v).optional("desc", r.desc).ok(); }

bool readAs(const Json& v, Window& r) { return ObjectReader(v).required("from", r.from).required("to", r.to).ok(); }

// Only url is required; the JSON key start_ms fills startMs.
bool readAs(const Json& v, RawCatchup& r) {
    return ObjectReader(v)
        .required("url", r.url)
        .optional("ua", r.ua)
        .optional("referer", r.referer)
        .optional("inferred", r.inferred)
        .optional("note", r.note)
        .optional("start_ms", r.startMs)
        .ok();
}

// All four fields are required, including the m3u text made for the entry.
bool readAs(const Json& v, RawManual& r) {
    return ObjectReader(v)
        .required("name", r.name)
        .required("group", r.group)
        .required("url", r.url)
        .required("m3u", r.m3u)
        .ok();
}

// extra is required even when it is empty; parsePaste turns an empty one into no extra.
bool readAs(const Json& v, RawPaste::Item& r) {
    return ObjectReader(v)
        .required("name", r.name)
        .required("group", r.group)
        .required("url", r.url)
        .required("extra", r.extra)
        .ok();
}

// list must be present; channels may be absent, as it is for text that is not a list.
bool readAs(const Json& v, RawPaste& r) {
    return ObjectReader(v).required("list", r.list).optional("channels", r.channels).ok();
}

// stamp is required and same is optional.
bool readAs(const Json& v, RawSmbFetch& r) {
    return ObjectReader(v).optional("same", r.same).required("stamp", r.stamp).ok();
}

bool readAs(const Json& v, RawXtreamAddress& r) { return ObjectReader(v).required("address", r.address).ok(); }

bool readAs(const Json& v, XtreamAccount& r) {
    return ObjectReader(v).required("server", r.server).required("user", r.user).required("pass", r.pass).ok();
}

bool readAs(const Json& v, XtreamURLs& r) {
    return ObjectReader(v)
        .required("account", r.account)
        .required("categories", r.categories)
        .required("streams", r.streams)
        .ok();
}

bool readAs(const Json& v, XtreamInfo& r) {
    return ObjectReader(v).required("channels", r.channels).required("exp", r.exp).required("max", r.max).ok();
}

bool readAs(const Json& v, RawURL& r) { return ObjectReader(v).required("url", r.url).ok(); }

bool readAs(const Json& v, RawM3u& r) { return ObjectReader(v).required("m3u", r.m3u).ok(); }

// Turns the type into its own name as text, so recordName<Raw>() returns "Raw".
#define OB_RECORD_NAME(Type) \
    template <>              \
    const char* recordName<Type>() { return #Type; }
OB_RECORD_NAME(Raw)
OB_RECORD_NAME(RawStats)
OB_RECORD_NAME(RawRange)
OB_RECORD_NAME(RawDesc)
OB_RECORD_NAME(Window)
OB_RECORD_NAME(RawCatchup)
OB_RECORD_NAME(RawProgramme)
OB_RECORD_NAME(RawManual)
OB_RECORD_NAME(RawPaste)
OB_RECORD_NAME(RawSmbFetch)
OB_RECORD_NAME(RawXtreamAddress)
OB_RECORD_NAME(XtreamAccount)
OB_RECORD_NAME(XtreamURLs)
OB_RECORD_NAME(XtreamInfo)
OB_RECORD_NAME(RawURL)
OB_RECORD_NAME(RawM3u)
#undef OB_RECORD_NAME

template <>
const char* recordName<std::vector<std::optional<RawNow>>>() {
    // This vector type has no single name to turn into text, so it gets a descriptive one.
    return "now/next list";
}

}  // namespace ob::Core
