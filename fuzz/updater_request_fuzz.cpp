// The installer's readers of outside bytes: the request on its link and a bundle's manifest. Any
// bytes decode to something that encodes and decodes to itself, or are refused.
#include "platform/bundle/BundleManifest.h"
#include "platform/ipc/UpdaterProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (const auto request = ob::plat::decodeInstallRequest(bytes)) {
        const std::string again = ob::plat::encodeInstallRequest(*request);
        const auto reread = ob::plat::decodeInstallRequest(std::span(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
        if (!reread || !(*reread == *request)) std::abort();
    }
    (void)ob::plat::decodeInstallReply(bytes);
    if (const auto manifest = ob::plat::BundleManifest::parse(bytes)) {
        for (const auto& entry : manifest->files)
            if (!ob::plat::isSafeRelativePath(entry.path)) std::abort();
    }
    return 0;
}
