// FLV framing with resynchronisation and the tag-body parsers.
#include <cstdint>
#include <span>

#include "demux/flv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flv::Demuxer demuxer;
    const size_t half = size / 2;
    flv::feed(demuxer, std::span(data, half));
    flv::feed(demuxer, std::span(data + half, size - half));
    flv::finish(demuxer);
    // The tag parsers also take bodies straight from RTMP messages.
    flv::Demuxer direct;
    flv::video_tag(direct, 0, std::span(data, size));
    flv::audio_tag(direct, 0, std::span(data, size));
    return 0;
}
