// The HLS playlist reader, its compact segment list, variant choice and preview probe on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "adaptive/hls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const hls::Playlist pl = hls::parse_playlist(text);
    // The compact list the session queues from gives back the segments the reader keeps.
    hls::SegmentList list;
    // The scanner feeds each segment view into the compact list the session queues from.
    hls::scan_playlist(text, [&list](const hls::SegmentView& view) { list.add(view); });
    // For a media playlist, the compact list must hold as many segments as the reader keeps and
    // give each one back in order with the same fields.
    if (pl.form == hls::Playlist::Form::Media) {
        if (list.size() != pl.media.segments.size()) __builtin_trap();
        hls::SegmentList::Reader reader;
        for (const hls::Segment& kept : pl.media.segments) {
            const auto read = reader.next(list);
            // Durations are compared byte for byte, so a NaN duration read back equals the kept
            // one, where != would always differ.
            if (!read || read->uri != kept.uri || std::memcmp(&read->duration, &kept.duration, sizeof(float)) != 0 ||
                read->discontinuity != kept.discontinuity || read->rangeUnreadable != kept.rangeUnreadable ||
                read->range.has_value() != kept.range.has_value() ||
                (kept.range && (read->range->offset != kept.range->offset || read->range->length != kept.range->length))) {
                __builtin_trap();
            }
        }
        // Once every kept segment is read, the reader must return nothing.
        if (reader.next(list)) __builtin_trap();
    }
    if (pl.form == hls::Playlist::Form::Master) {
        // The bandwidth limit is the first byte times 4 (0 to 1020), or 0 on empty input.
        hls::choose_variant(pl.variants, size > 0 ? data[0] * 4u : 0u, "720:1:H.264");
        for (const hls::Variant& v : pl.variants) hls::resolve_url("http://h/a/b.m3u8?q", v.uri);
    } else {
        // Anything that is not a master playlist gets the timeline and URL resolution over its
        // media segments.
        hls::segment_timeline(pl.media.segments);
        for (const hls::Segment& s : pl.media.segments) hls::resolve_url("https://h/x/", s.uri);
    }
    hls::probe_preview(text, "http://h/live/index.m3u8");
    return 0;
}
