// Prints what the core demuxes from a transport-stream file, one line per frame:
//   kind codec pts dts keyframe size
// kind is "video" or "audio"; times are 90 kHz ticks, -1 when absent.
// Usage: ts_dump <file> [chunk size in bytes, default 65536]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "demux/ts.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.ts> [chunk bytes]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const size_t chunk = argc > 2 ? std::max<size_t>(1, std::strtoull(argv[2], nullptr, 10)) : 65536;

    ts::TsDemuxer demuxer = ts::new_demuxer();
    auto drain = [&] {
        while (!demuxer.frames.empty()) {
            const EsFrame& f = demuxer.frames.front();
            std::string codec(ts::codec_name(f.codec));
            if (codec.empty()) codec = "none";
            std::printf("%s %s %lld %lld %d %zu\n", f.kind == 1 ? "video" : "audio", codec.c_str(),
                        static_cast<long long>(f.pts), static_cast<long long>(f.dts), f.keyframe, f.data.size());
            demuxer.frames.pop_front();
        }
    };
    std::vector<char> buffer(chunk);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        ts::feed(demuxer, ts::Bytes(reinterpret_cast<const uint8_t*>(buffer.data()), got));
        drain();
    }
    ts::finish_input(demuxer);
    drain();
    std::fprintf(stderr, "packets %llu, continuity gaps %llu, sync losses %llu, video pid %u, audio pid %u, audio tracks %u\n",
                 static_cast<unsigned long long>(demuxer.packetCount),
                 static_cast<unsigned long long>(demuxer.continuityGapCount),
                 static_cast<unsigned long long>(demuxer.syncLossCount), demuxer.summary.videoPid,
                 demuxer.summary.audioPid, demuxer.summary.audioTrackCount);
    return 0;
}
