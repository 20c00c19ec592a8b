// Lossy repair must always yield valid UTF-8 and leave valid input unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string repaired = utf8::lossy(bytes);
    if (!utf8::is_valid(repaired)) std::abort();
    if (utf8::is_valid(bytes) && repaired != bytes) std::abort();
    return 0;
}
