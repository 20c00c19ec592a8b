/*
 * Turns text into a JSON value without ever throwing, and reads single JSON values as 64-bit
 * integers, booleans or strings. Each reader answers false and leaves its output untouched when
 * the value's type does not fit.
 */
#include "bridge/StrictJson.h"

#include <cmath>
#include <limits>

namespace ob::strict {

std::optional<Json> parse(std::string_view text) noexcept {
    try {
        // With exceptions off, malformed text yields a discarded value instead of throwing, and
        // the next check turns that into nothing.
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        // Only allocation failure can get here; it reads as "not JSON".
        return std::nullopt;
    }
}

bool readAs(const Json& value, int64_t& out) {
    // The parser stores non-negative integer literals as unsigned, so only negative integers take
    // this branch; the rest fall to the unsigned branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<int64_t>();
        return true;
    }
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        // An unsigned value above the signed maximum, e.g. 9223372036854775808, does not fit and
        // fails.
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(number);
        return true;
    }
    if (value.is_number_float()) {
        // 1e3 or 2.0 are whole numbers written another way; 1.5 and out-of-range values are not.
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) return false;
        // The bounds are -2^63 and 2^63 as doubles; 2^63 itself is excluded because it is one past
        // the signed maximum, so 1e19 fails while 9.2e18 passes.
        if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return false;
        out = static_cast<int64_t>(number);
        return true;
    }
    return false;
}

bool readAs(const Json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

bool readAs(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get_ref<const std::string&>();
    return true;
}

}  // namespace ob::strict
