// Entries of the programme guide: imports and cache loads call the loaders, the queries the
// guide module; the entries only convert arguments and answers.
#include <algorithm>

#include "api/ffi.h"
#include "base/utf8.h"
#include "guide/epg.h"
#include "guide/epg_answers.h"
#include "guide/store_guides.h"
#include "lists/store.h"
#include "orbeline/ffi.h"

namespace {

// Copies the checked view into an owned path string for the loaders.
std::string path_argument(const char* text) { return std::string(utf8::strict(text)); }

// Every answer goes through into_c_string, so an answer that holds a NUL byte arrives as null.
char* answer(std::string text) { return ffi::into_c_string(std::move(text)); }

}  // namespace

extern "C" {

// A slot at or beyond kSlotCount gets the too-many-sources error. Days is capped at 10, so 30
// becomes 10.
char* ffi_epg_import(uint32_t slot, const char* guide_path, const char* cache_path, int64_t now, uint32_t days) noexcept {
    if (slot >= store::kSlotCount) return ffi::error_answer(store::kTooManySources);
    const int64_t day_count = std::min<int64_t>(days, 10);
    return answer(epg::load_guide_file(slot, path_argument(guide_path), path_argument(cache_path), now, day_count));
}

// Same as importing into slot 0 with the same arguments.
char* ffi_epg_parse_file(const char* guide_path, const char* cache_path, int64_t now, uint32_t days) noexcept {
    return ffi_epg_import(0, guide_path, cache_path, now, days);
}

char* ffi_slot_load_guides(uint32_t slot, const char* paths) noexcept {
    return answer(store::load_slot_guides(slot, utf8::strict(paths)));
}

// Alias of ffi_slot_load_guides with identical arguments.
char* ffi_slot_load_guides_b(uint32_t slot, const char* paths) noexcept { return ffi_slot_load_guides(slot, paths); }

char* ffi_epg_single(const char* cache_path) noexcept {
    return answer(ffi::load_guide_cache(0, {path_argument(cache_path)}));
}

int32_t ffi_epg_count_matched(const char* cache_path) noexcept {
    return epg::count_matched(path_argument(cache_path));
}

char* ffi_epg_programme_at(int32_t key, int64_t t, int64_t now, int32_t tz) noexcept {
    return answer(epg::programme_at_json(key, t, now, tz));
}

char* ffi_epg_range(int32_t key, int64_t from, int64_t to, int64_t now, int32_t tz) noexcept {
    return answer(epg::range_json(key, from, to, now, tz));
}

// Keys points to count channel keys, and they are passed on unchanged.
char* ffi_epg_now_next(const int32_t* keys, uint64_t count, int64_t now) noexcept {
    return answer(epg::now_next_json(keys, count, now));
}

char* ffi_epg_programme_desc(int32_t key, int64_t start) noexcept {
    return answer(epg::programme_desc_json(key, start));
}

char* ffi_epg_window(int32_t key, int64_t now) noexcept {
    return answer(epg::window_json(key, now));
}

}  // extern "C"
