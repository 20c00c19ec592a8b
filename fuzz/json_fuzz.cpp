// The reader must survive any bytes, in both its tree and walk forms, and never read past the text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A private copy, so a read one byte past the end is caught by the sanitizer.
    auto copy = std::make_unique<char[]>(size);
    std::copy(data, data + size, copy.get());
    const std::string_view text(copy.get(), size);

    auto cursor = json::cursor_over(text);
    const json::Value tree = json::parse_value(cursor);
    if (cursor.position > size) std::abort();
    if (!tree.isNone()) {
        (void)json::object_get(tree, "name");
        (void)json::as_i64(tree);
        for (const auto& item : tree.items) (void)json::as_i64(item);
    }

    if (!text.empty() && (text[0] == '[' || text[0] == '{')) {
        auto walk = json::cursor_over(text);
        walk.position = 1;
        walk.objectWalk = text[0] == '{';
        for (;;) {
            const json::Value element = json::skip_value(walk);
            if (walk.position > size || walk.elementStart > size) std::abort();
            if (element.isNone()) break;
            (void)json::as_i64(element);
        }
    }
    (void)json::unescape_string(text);
    return 0;
}
