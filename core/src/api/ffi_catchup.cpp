// The replay entry: which mechanism replays a programme, whether it may, and its address.
#include <algorithm>
#include <limits>
#include <mutex>

#include "api/ffi.h"
#include "base/json.h"
#include "guide/store_guides.h"
#include "lists/catchup.h"
#include "orbeline/ffi.h"

namespace {

constexpr std::string_view kNoReplay = "本频道不支持回看";
constexpr std::string_view kNotAired = "尚未播出";

// Widening to 64 bits makes the difference exact, and the clamp then keeps it in int32 range. For
// example, INT32_MIN minus 1 gives INT32_MIN instead of wrapping.
int32_t saturating_sub32(int32_t a, int32_t b) {
    const int64_t wide = static_cast<int64_t>(a) - b;
    return static_cast<int32_t>(std::clamp<int64_t>(wide, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// On overflow the true result lies past the range on the side opposite to b's sign. Subtracting a
// negative overflows upward and pins to INT64_MAX; otherwise the result pins to INT64_MIN.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

}  // namespace

// The list store lock is held for the whole call, so the slot and its channel cannot change while
// the answer is built. A key that split_key cannot map gets the kNoReplay error.
extern "C" char* ffi_catchup_resolve(int32_t key, int64_t start, int64_t stop, int64_t now, int32_t tz) noexcept {
    store::ListStore& store = store::list_store();
    std::lock_guard lock(store.mutex);
    const auto parts = store::split_key(store, key);
    if (!parts) return ffi::error_answer(kNoReplay);
    const store::ListSlot& slot = store.slots[parts->slot];

    // A channel with a time-shift window is served from that window. Start, in seconds, is scaled
    // to milliseconds and must fall in [window_start_ms, window_end_ms); overflow during the
    // scaling counts as out of range.
    if (const auto live = store::channel_with_timeshift(slot, parts->index, now)) {
        if (start >= now || stop <= start) return ffi::error_answer(kNotAired);
        int64_t start_ms;
        if (__builtin_mul_overflow(start, int64_t{1000}, &start_ms) || start_ms < live->window.window_start_ms ||
            start_ms >= live->window.window_end_ms) {
            return ffi::error_answer("回看位置已超出可用范围");
        }
        std::string out = "{\"url\":";
        json::escape_into(out, live->channel.url);
        out += ",\"index\":" + std::to_string(key) + ",\"start_ms\":" + std::to_string(start_ms) + ",\"note\":";
        json::escape_into(out, "DASH 时移回看");
        return ffi::into_c_string(out + "}");
    }

    const auto serving = store::resolve_channel(slot, parts->index);
    if (!serving) return ffi::error_answer(kNoReplay);
    if (start >= now || stop <= start) return ffi::error_answer(kNotAired);
    const auto& channel = serving->channel;
    const uint32_t days = channel.catchup.days;
    // The earliest allowed start is now minus days × 86400. With days 7 and now 1,000,000 that is
    // 395,200, and any earlier start is refused.
    if (start < saturating_sub(now, static_cast<int64_t>(days) * 86400)) {
        return ffi::error_answer("仅可回看 " + std::to_string(days) + " 天内的节目");
    }
    // Start and stop are moved back by the slot's guide shift, and the note reports how far. A
    // nonzero catchup_shift is taken off the correction on a copy of the spec, so the stored
    // channel stays unchanged.
    const int64_t shift = store::guide_shift(slot, parts->index);
    catchup::CatchupSpec spec = channel.catchup;
    if (slot.catchup_shift != 0) {
        spec.correction_s = saturating_sub32(spec.correction_s, static_cast<int32_t>(static_cast<uint32_t>(slot.catchup_shift)));
    }
    auto resolved = catchup::resolve(spec, channel.url, saturating_sub(start, shift), saturating_sub(stop, shift), now, tz);
    if (shift != 0) resolved.note += "（节目单挪 " + std::to_string(shift) + " 秒）";

    std::string out = "{\"url\":";
    json::escape_into(out, resolved.url);
    // The reported index is the key of the channel that actually serves, which may differ from the
    // requested key.
    out += ",\"index\":" + std::to_string(store::make_key(parts->slot, serving->index)) + ",\"note\":";
    json::escape_into(out, resolved.note);
    if (!channel.ua.empty()) {
        out += ",\"ua\":";
        json::escape_into(out, channel.ua);
    }
    if (!channel.referer.empty()) {
        out += ",\"referer\":";
        json::escape_into(out, channel.referer);
    }
    if (channel.catchup.kind == catchup::CatchupKind::Inferred) out += ",\"inferred\":true";
    return ffi::into_c_string(out + "}");
}
