#include "base/inflate.h"

#include <algorithm>
#include <climits>

namespace zlib {

Inflater::Inflater(std::vector<std::span<const uint8_t>> pieces) : pieces_(std::move(pieces)) {
    initialised_ = inflateInit(&stream_) == Z_OK;
    usable_ = initialised_;
}

Inflater::~Inflater() {
    if (initialised_) inflateEnd(&stream_);
}

// zlib counts input in 32-bit units: a larger piece is handed over in parts.
bool Inflater::next_piece() {
    while (nextPiece_ < pieces_.size()) {
        std::span<const uint8_t>& piece = pieces_[nextPiece_];
        if (piece.empty()) {
            ++nextPiece_;
            continue;
        }
        const size_t part = std::min<size_t>(piece.size(), UINT_MAX);
        stream_.next_in = const_cast<Bytef*>(piece.data());
        stream_.avail_in = uInt(part);
        piece = piece.subspan(part);
        return true;
    }
    return false;
}

// One inflate call, after the next piece of input when the last is used up; Z_BUF_ERROR when
// no input is left.
int Inflater::step() {
    if (stream_.avail_in == 0 && !next_piece()) return Z_BUF_ERROR;
    const int status = ::inflate(&stream_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) ended_ = true;
    if (status != Z_OK) usable_ = false;
    return status;
}

bool Inflater::fill(std::span<uint8_t> out) {
    if (!usable_ || out.size() >= UINT_MAX) return false;
    stream_.next_out = out.data();
    stream_.avail_out = uInt(out.size());
    while (stream_.avail_out > 0) {
        // With input and room left zlib either makes progress or reports the end or damage.
        const int status = step();
        if (status == Z_STREAM_END) return stream_.avail_out == 0;
        if (status != Z_OK) return false;
    }
    return true;
}

bool Inflater::finish() {
    if (ended_) return true;
    if (!usable_) return false;
    // One byte of room tells "more than expected" from the end of the stream.
    uint8_t extra = 0;
    stream_.next_out = &extra;
    stream_.avail_out = 1;
    while (true) {
        const int status = step();
        if (status == Z_STREAM_END) return stream_.avail_out == 1;
        if (status != Z_OK || stream_.avail_out == 0) return false;
    }
}

}  // namespace zlib
