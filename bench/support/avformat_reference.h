// libavformat as the reference demuxer the benchmarks measure ours against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace benchref {

// Demuxes the bytes from memory with libavformat's demuxer of that name, reading through an I/O
// buffer of ioChunk bytes, and answers how many packets av_read_frame gave. Exits when the
// demuxer cannot open the bytes: a benchmark without its reference means nothing.
uint64_t avformat_packet_count(std::span<const uint8_t> bytes, const char* formatName, size_t ioChunk,
                               bool findStreamInfo);

}  // namespace benchref
