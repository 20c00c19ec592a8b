// The manifest parser and the value readers on any text, and segment lists of what it reads.
#include <cstdint>
#include <string_view>

#include "adaptive/dash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every value reader, and the template expansion on at most the first 200 characters, sees the
    // same text before the full parse.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)mpd::parse_duration(text);
    (void)mpd::parse_datetime(text);
    (void)mpd::parse_byte_range(text);
    (void)mpd::parse_kid(text);
    (void)mpd::expand_template(text.substr(0, 200), "id", 123, 456, 789);
    // A manifest that fails to parse ends the run.
    const auto manifest = mpd::parse(text, "http://h/a/manifest.mpd");
    if (!manifest) return 0;
    // Only the first eight representations across all periods and sets get lanes; the ninth ends
    // the run.
    size_t lanes = 0;
    for (size_t p = 0; p < manifest->periods.size(); ++p) {
        for (size_t a = 0; a < manifest->periods[p].adaptation_sets.size(); ++a) {
            for (const mpd::Representation& rep : manifest->periods[p].adaptation_sets[a].representations) {
                if (++lanes > 8) return 0;
                const dash::Lane lane = dash::new_lane(true, {}, rep, dash::place_of(*manifest, p, a));
                // Each lane's segment list is built at two clocks, 0 and 1700000000000, and must
                // stay within kMaxSegmentsPerList.
                for (const int64_t now : {int64_t(0), int64_t(1700000000000)}) {
                    const auto list = dash::segment_list(*manifest, lane, now, std::nullopt);
                    if (list.size() > dash::kMaxSegmentsPerList) __builtin_trap();
                }
            }
        }
    }
    return 0;
}
