// Packed-audio segments from arbitrary bytes: the input is cut into segments at "\n--\n" and
// each segment into pieces of varying size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "demux/packed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    packed::PackedAudioState state;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    // The <= means an empty input, or an empty segment after a final separator, is still read
    // once.
    while (at <= all.size()) {
        size_t end = all.find("\n--\n", at);
        if (end == std::string_view::npos) end = all.size();
        const std::span<const uint8_t> segment(data + at, end - at);
        packed::looks_packed(segment);
        // Piece size is 1 to 97, taken from the segment's first byte.
        size_t piece = 1 + (segment.empty() ? 0 : segment[0] % 97);
        // The p == 0 case gives an empty segment one empty read; the last argument is true only
        // for the first piece of each segment.
        for (size_t p = 0; p < segment.size() || p == 0; p += piece) {
            packed::read(state, segment.subspan(p, std::min(piece, segment.size() - p)), p == 0);
            if (segment.empty()) break;
        }
        if (state.buffer.size() > packed::kMaxBacklogBytes) __builtin_trap();
        for (const EsFrame& f : state.frames)
            if (f.pts < 0 || f.sample_rate == 0 || f.kind != 0) __builtin_trap();
        // State carries over between segments; only the frames already checked are dropped.
        state.frames.clear();
        packed::id3_timestamp(segment);
        // Skips the four-byte separator; after the last segment, at passes the size and the loop
        // ends, so "ab\n--\ncd" reads ab and then cd.
        at = end + 4;
    }
    return 0;
}
