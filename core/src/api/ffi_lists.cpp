// Entries of the list store, list import, manual channels and logo names: they only dispatch.
#include <orbeline/ffi.h>

#include <variant>

#include "api/ffi.h"
#include "base/json.h"
#include "base/utf8.h"
#include "lists/logo.h"
#include "lists/manual.h"
#include "lists/playlist.h"
#include "lists/store.h"

namespace {

// Appends "key": value with the value escaped. The key is written raw, so callers pass only plain
// literal keys.
void member(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    json::escape_into(out, value);
}

}  // namespace

extern "C" {

// Passes the slot straight to store::remove_slot.
void ffi_epg_remove_slot(uint32_t slot) noexcept { store::remove_slot(slot); }

// Returns 1 when the store accepted the shifts, and 0 otherwise.
uint8_t ffi_slot_set_shifts(uint32_t slot, int32_t guide_shift, int32_t catchup_shift) noexcept {
    return store::set_slot_shifts(slot, guide_shift, catchup_shift) ? 1 : 0;
}

// Same as setting the shifts on slot 0.
uint8_t ffi_slot0_set_shifts(int32_t guide_shift, int32_t catchup_shift) noexcept {
    return store::set_slot_shifts(0, guide_shift, catchup_shift) ? 1 : 0;
}

char* ffi_playlist_text_to_json(const char* text) noexcept {
    // Text imports always go to slot 0. The importer's owned C block is released to the caller.
    return playlist::import_to_json(0, utf8::c_text(text)).release();
}

char* ffi_playlist_file_to_json(const char* path) noexcept {
    return playlist::read_list_file(0, utf8::c_text(path)).release();
}

// Unlike the slot-0 variant, the slot is checked first, and an out-of-range slot gets the
// too-many-sources error.
char* ffi_playlist_file_to_json_slot(uint32_t slot, const char* path) noexcept {
    if (slot >= store::kSlotCount) return ffi::error_answer(store::kTooManySources);
    return playlist::read_list_file(slot, utf8::c_text(path)).release();
}

char* ffi_manual_add(const char* name, const char* group, const char* link) noexcept {
    // validate_link gives either an error message or a checked link, and a message becomes the
    // error answer.
    auto checked = manual::validate_link(utf8::strict(name), utf8::strict(group), utf8::strict(link));
    if (const auto* message = std::get_if<std::string>(&checked)) return ffi::error_answer(*message);
    const auto& channel = std::get<manual::ManualLink>(checked);
    std::string out = "{";
    member(out, "name", channel.name);
    out += ',';
    member(out, "group", channel.group);
    out += ',';
    member(out, "url", channel.url);
    out += ',';
    // The answer holds the checked fields plus the list line built from them, so the caller can
    // append that line to a list.
    member(out, "m3u", manual::append_channel_line(channel));
    out += '}';
    return ffi::into_c_string(std::move(out));
}

char* ffi_manual_add_to_list(const char* name, const char* group, const char* link, const char* extra) noexcept {
    auto checked = manual::validate_link(utf8::strict(name), utf8::strict(group), utf8::strict(link));
    if (const auto* message = std::get_if<std::string>(&checked)) return ffi::error_answer(*message);
    std::string out = "{";
    // Extra is handed to entry_lines together with the link, and only the built lines are
    // returned.
    member(out, "m3u", manual::entry_lines(std::get<manual::ManualLink>(checked), utf8::strict(extra)));
    out += '}';
    return ffi::into_c_string(std::move(out));
}

char* ffi_paste_classify(const char* text) noexcept {
    const auto result = manual::parse_pasted_text(utf8::strict(text));
    // No result means the text is not a list and is answered with list false. A list with no
    // channels is an error; otherwise bad is reported alongside every channel.
    if (!result) return ffi::into_c_string("{\"list\":false}");
    if (result->channels.empty()) return ffi::error_answer("没有识别到频道");
    std::string out = "{\"list\":true,\"bad\":" + std::to_string(result->bad) + ",\"channels\":[";
    for (size_t i = 0; i < result->channels.size(); ++i) {
        const manual::PastedChannel& c = result->channels[i];
        if (i) out += ',';
        out += '{';
        member(out, "name", c.name);
        out += ',';
        member(out, "group", c.group);
        out += ',';
        member(out, "url", c.url);
        out += ',';
        member(out, "extra", c.extra);
        out += '}';
    }
    out += "]}";
    return ffi::into_c_string(std::move(out));
}

char* ffi_logo_file_names(const char* library, const char* preferred_name, const char* channel_name) noexcept {
    return ffi::into_c_string(
        logo::file_names_json(utf8::lossy(library), utf8::lossy(preferred_name), utf8::lossy(channel_name)));
}

}  // extern "C"
