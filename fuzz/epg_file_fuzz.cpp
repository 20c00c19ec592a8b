// A guide file read from disk, as an import does it: plain or gzip (the header, inflating and
// its cap, the chunk carry across reads), XMLTV parsing and the cache file written after it.
// The answer is always a JSON object.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orbeline/ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string base = "/tmp/epg_file_fuzz." + std::to_string(::getpid());
    const std::string guide = base + ".xml";
    const std::string cache = base + ".bin";
    FILE* file = std::fopen(guide.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    char* answer = ffi_epg_import(63, guide.c_str(), cache.c_str(), 1700000000, 1);
    if (!answer) std::abort();
    const std::string_view text(answer);
    if (text.empty() || text.front() != '{' || text.back() != '}') std::abort();
    ffi_free_string(answer);
    ffi_epg_remove_slot(63);
    std::remove(cache.c_str());
    return 0;
}
