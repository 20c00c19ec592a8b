#include "platform/text/NumberText.h"

#include <algorithm>
#include <charconv>

namespace ob::plat {

namespace {

// The widest double in fixed form: 309 integer digits, a sign, a point and the decimals.
constexpr size_t kMaxText = 340;

template <typename... Format>
std::string written(double value, Format... format) {
    char text[kMaxText];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, format...);
    return error == std::errc() ? std::string(text, end) : std::string();
}

}  // namespace

std::string fixedText(double value, int decimals) {
    return written(value, std::chars_format::fixed, std::clamp(decimals, 0, 17));
}

// "%g" writes 6 significant digits.
std::string generalText(double value) { return written(value, std::chars_format::general, 6); }

std::string shortestText(double value) { return written(value, std::chars_format::general); }

}  // namespace ob::plat
