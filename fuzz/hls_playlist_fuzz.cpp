// The HLS playlist reader, variant choice and preview probe on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adaptive/hls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const hls::Playlist pl = hls::parse_playlist(text);
    if (pl.form == hls::Playlist::Form::Master) {
        hls::choose_variant(pl.variants, size > 0 ? data[0] * 4u : 0u, "720:1:H.264");
        for (const hls::Variant& v : pl.variants) hls::resolve_url("http://h/a/b.m3u8?q", v.uri);
    } else {
        hls::segment_timeline(pl.media.segments);
        for (const hls::Segment& s : pl.media.segments) hls::resolve_url("https://h/x/", s.uri);
    }
    hls::probe_preview(text, "http://h/live/index.m3u8");
    return 0;
}
