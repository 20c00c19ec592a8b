// Inflation of one zlib stream, piece by piece, into the caller's buffers.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zlib {

// The stream's input is given as the pieces it arrived in (a PNG file's IDAT chunks) and its
// output is taken in parts of the caller's choosing, so neither side is ever copied whole: a
// picture is inflated a row at a time into a buffer that stays in the cache, and a hostile stream
// never costs more memory than the caller's buffers.
class Inflater {
public:
    explicit Inflater(std::vector<std::span<const uint8_t>> pieces);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Fills `out` wholly; false when the stream is damaged, ends first or runs out of input.
    bool fill(std::span<uint8_t> out);
    // After the last fill: true when the stream ends here with its Adler-32 trailer matching,
    // false when it is damaged or incomplete or would inflate to more. Bytes after the stream are
    // ignored.
    bool finish();

private:
    bool next_piece();
    int step();

    std::vector<std::span<const uint8_t>> pieces_;
    size_t nextPiece_ = 0;
    z_stream stream_{};
    bool initialised_ = false;
    bool usable_ = false;  // neither failed nor ended
    bool ended_ = false;
};

}  // namespace zlib
