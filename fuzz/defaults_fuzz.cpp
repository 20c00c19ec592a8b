// The settings file reader: any bytes either decode to values that encode and decode again, or
// are refused; never a crash, never unbounded recursion.
#include "platform/store/Defaults.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto values = ob::plat::Defaults::decode(text);
    if (!values) return 0;
    const std::string again = ob::plat::Defaults::encode(*values);
    auto reread = ob::plat::Defaults::decode(again);
    if (!reread || reread->size() != values->size()) std::abort();
    return 0;
}
