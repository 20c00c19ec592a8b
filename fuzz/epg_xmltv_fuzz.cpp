// The XMLTV scanner over arbitrary bytes, fed in two windows split where the first byte says;
// the finished guide must keep its per-channel tables consistent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guide/epg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    epg::ScanState state;
    state.programme_limit = 1000;
    std::string buffer(input.substr(0, split));
    buffer.erase(0, epg::scan_xmltv(state, buffer));
    buffer.append(input.substr(split));
    const size_t consumed = epg::scan_xmltv(state, buffer);
    if (consumed > buffer.size()) std::abort();

    (void)epg::parse_xmltv_time(input);
    (void)epg::clean_description(input);
    const epg::Guide guide = epg::build_guide(std::move(state));
    for (uint32_t c = 0; c < guide.channel_count(); ++c) {
        const auto rows = guide.channel_rows(c);
        for (size_t k = 0; k < rows.size(); ++k) {
            if (rows[k].start >= rows[k].stop) std::abort();
            if (k > 0 && rows[k].start <= rows[k - 1].start) std::abort();
            (void)guide.title_of(rows[k].text);
        }
        (void)epg::programmes_between(guide, c, 0, UINT32_MAX);
    }
    return 0;
}
