// Replay templates come from lists: any template must expand, with any times.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.h"
#include "lists/catchup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first 25 bytes hold the fixed fields (start at 0, stop at 8, zone at 16, kind at 20,
    // rule at 21, correction at 22), and the template text begins at byte 25.
    if (size < 25) return 0;
    int64_t start = 0;
    int64_t stop = 0;
    int32_t zone = 0;
    std::memcpy(&start, data, 8);
    std::memcpy(&stop, data + 8, 8);
    std::memcpy(&zone, data + 16, 4);
    // The kind is reduced to 0..6 before the cast to CatchupKind.
    const uint8_t kind = data[20] % 7;
    const uint8_t rule = data[21];
    const std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data + 25), size - 25));
    // The first space splits the text into template and address. With no space, the whole text is
    // the template and the address is empty.
    const size_t split = text.find(' ');
    catchup::CatchupSpec spec;
    spec.kind = static_cast<catchup::CatchupKind>(kind);
    spec.rule = rule;
    spec.templ = std::make_shared<const std::string>(text.substr(0, split));
    // A byte of 128 gives no correction, 0 gives -128 hours (-460800 s), 255 gives +127 hours.
    spec.correction_s = static_cast<int32_t>(data[22]) * 3600 - 128 * 3600;
    const std::string address = split == std::string::npos ? std::string() : text.substr(split + 1);
    // Each time is halved before the sum, so the midpoint cannot overflow int64 even when start
    // and stop are both near the limit.
    catchup::resolve(spec, address, start, stop, start / 2 + stop / 2, zone);
    catchup::infer_rule(address);
    catchup::CatchupAttrs attrs;
    catchup::take_attribute(attrs, "catchup-days", text);
    catchup::take_attribute(attrs, "catchup-correction", address);
    catchup::spec_from_attrs(attrs, {}, address);
    return 0;
}
