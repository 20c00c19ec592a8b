// The guide cache reader over arbitrary file contents: a file is either refused or gives a
// guide whose every row, title and search stays in bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "guide/epg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/epg_cache_fuzz." + std::to_string(getpid()) + ".bin";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    const auto read = epg::read_guide_cache(path);
    if (read) {
        const epg::Guide& guide = *read->guide;
        for (uint32_t c = 0; c < guide.channel_count(); ++c) {
            for (const auto& row : guide.channel_rows(c)) {
                (void)guide.title_of(row.text);
                (void)guide.description_of(row.text);
            }
            (void)epg::programmes_between(guide, c, 0, UINT32_MAX);
            (void)epg::programmes_between(guide, c, 1733961600, 1733965200);
        }
    }
    std::remove(path.c_str());
    return 0;
}
