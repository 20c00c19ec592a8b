// Any bytes as a diagnostics line, a URL match or a host: redaction never fails.
#include <cstdint>
#include <string_view>

#include "diag/Diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)ob::Diag::redact(input);
    (void)ob::Diag::redactURL(input);
    (void)ob::Diag::hostTag(input);
    (void)ob::Diag::hostClass(input);
    return 0;
}
