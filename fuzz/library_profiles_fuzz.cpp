// The stored source list and the addresses whose passwords are kept apart: any bytes decode
// without a crash, and what decodes writes back to a form that decodes the same.
#include "library/Profile.h"
#include "library/SourceSecrets.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = ob::decodeProfiles(text);
    if (!decoded.profiles.empty()) {
        auto again = ob::decodeProfiles(ob::encodeProfiles(decoded.profiles));
        if (!again.complete || again.profiles != decoded.profiles) std::abort();
    }
    auto split = ob::splitSecret(text);
    if (split.password && ob::withSecret(split.address, *split.password) != text) std::abort();
    return 0;
}
