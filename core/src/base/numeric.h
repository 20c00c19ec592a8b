// Integer arithmetic on times and counts that must neither overflow nor round towards zero.
#pragma once

#include <cstdint>
#include <limits>

namespace numeric {

// a / b rounded towards minus infinity (b != 0): a time before 1970 falls on the day before.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// a + b clamped to the range of int64_t.
constexpr int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

}  // namespace numeric
