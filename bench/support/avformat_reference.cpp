/*
 * Counts the packets that libavformat's named demuxer yields from bytes held in memory. The bytes
 * reach it through a custom read callback over a MemoryReader, and the I/O buffer and context made
 * here are freed after the format context closes.
 */
#include "avformat_reference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace benchref {

namespace {

struct MemoryReader {
    std::span<const uint8_t> bytes;
    size_t at = 0;
};

// Example: for 10 bytes read with size 4, successive calls return 4, 4, 2, then AVERROR_EOF.
int read_memory(void* opaque, uint8_t* buffer, int size) {
    auto* reader = static_cast<MemoryReader*>(opaque);
    const size_t left = reader->bytes.size() - reader->at;
    if (left == 0) return AVERROR_EOF;
    const size_t n = std::min(left, size_t(size));
    std::memcpy(buffer, reader->bytes.data() + reader->at, n);
    reader->at += n;
    return int(n);
}

}  // namespace

uint64_t avformat_packet_count(std::span<const uint8_t> bytes, const char* formatName, size_t ioChunk,
                               bool findStreamInfo) {
    MemoryReader reader{bytes};
    // This is freed at the end through io->buffer rather than ioBuffer, since libavformat may swap
    // in a buffer of its own.
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(ioChunk));
    AVIOContext* io = avio_alloc_context(ioBuffer, int(ioChunk), 0, &reader, read_memory, nullptr, nullptr);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io;
    if (avformat_open_input(&format, nullptr, av_find_input_format(formatName), nullptr) < 0 ||
        (findStreamInfo && avformat_find_stream_info(format, nullptr) < 0)) {
        std::fprintf(stderr, "libavformat could not open the %s stream\n", formatName);
        std::exit(1);
    }
    uint64_t packets = 0;
    AVPacket* packet = av_packet_alloc();
    // Any negative result ends the count, end of stream and read errors alike.
    while (av_read_frame(format, packet) >= 0) {
        ++packets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    // avformat_close_input leaves a caller-supplied pb open, so the buffer and the context are
    // freed here.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return packets;
}

}  // namespace benchref
