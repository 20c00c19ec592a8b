// The core's number texts under a decimal-comma process locale, as the application runs it for a
// user in Germany: the video menu's rates and the JSON reader's numbers come out as in the C
// locale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "decimal_comma_locale.h"
#include "demux/vtrack.h"

namespace {

std::string video_label(uint64_t bandwidth) {
    return vtrack::label_video_tracks({{bandwidth, 1280, 720, "avc1.64001f"}}).front();
}

std::string integer_of(std::string_view text) {
    auto cursor = json::cursor_over(text);
    const std::optional<int64_t> value = json::as_i64(json::parse_value(cursor));
    return value ? std::to_string(*value) : "none";
}

TEST(DecimalComma, NumberTextsAreTheCLocales) {
    testsupport::expect_c_locale_answers({
        {"video rate", [] { return video_label(2'500'000); }, "1280×720，2.50 Mbps"},
        {"video rate rounded up", [] { return video_label(999'999); }, "1280×720，1.00 Mbps"},
        {"number with a point and an exponent", [] { return integer_of("1.5e3"); }, "1500"},
        {"number with a point", [] { return integer_of("-12.9"); }, "-12"},
        {"string with a point and an exponent", [] { return integer_of("\" 7.75E2 \""); }, "775"},
    });
}

}  // namespace
