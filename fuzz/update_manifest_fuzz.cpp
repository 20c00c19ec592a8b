// The update manifest reader: any bytes give a release that keeps the manifest's rules, or none.
#include "diag/DirectUpdate.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto release = ob::MacUpdater::parseManifest(std::span(data, size), "en");
    if (!release) return 0;
    if (release->size <= 0 || release->size > ob::MacUpdater::kMaxArchiveBytes) std::abort();
    if (!release->url.starts_with("https://")) std::abort();
    if (release->mirror && !release->mirror->starts_with("https://")) std::abort();
    return 0;
}
