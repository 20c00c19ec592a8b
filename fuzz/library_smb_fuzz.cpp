// Saved SMB server records and typed share addresses: any bytes read without a crash, and a
// normalised address normalises to itself with the same host key.
#include "library/Smb.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ob::Smb::decodeServer(text);
    if (auto normal = ob::Smb::normalize(text)) {
        auto again = ob::Smb::normalize(*normal);
        if (!again || *again != *normal) std::abort();
        if (ob::Smb::hostKey(*normal) != ob::Smb::hostKey(text)) std::abort();
    }
    return 0;
}
