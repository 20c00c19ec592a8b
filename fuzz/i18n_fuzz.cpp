// A translation table and a text from the same input: parsing and translating must never fail.
#include <cstdint>
#include <string_view>

#include "base/i18n.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string_view table = input.substr(0, split);
    const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);
    const auto catalogue = i18n::parse_table(table);
    (void)i18n::translate_into(&catalogue, text);
    (void)i18n::translate_markers(text, &catalogue);
    return 0;
}
