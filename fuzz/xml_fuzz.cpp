// The XML reader on any text: indexing, every attribute lookup, texts and child walks.
#include <cstdint>
#include <string_view>

#include "adaptive/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = xml::parse(text);
    if (!doc) return 0;
    for (uint32_t n = 0; n < doc->nodes.size() && n < 2000; ++n) {
        const xml::Node& node = doc->nodes[n];
        if (node.name_end > text.size() || node.inner_end > text.size() || node.attrs_end > text.size()) __builtin_trap();
        (void)xml::attr(*doc, n, "id");
        (void)xml::attr(*doc, n, "lang");
        (void)xml::text(*doc, n);
        (void)xml::node_text(*doc, n);
        (void)xml::child(*doc, n, "S");
    }
    return 0;
}
