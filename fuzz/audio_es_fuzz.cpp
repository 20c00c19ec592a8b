// Audio frame headers, AudioSpecificConfig and LATM over arbitrary bytes: the first byte picks
// the stream kind and a split point, the rest is fed as two PES payloads.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "demux/es_audio.h"
#include "demux/es_latm.h"
#include "demux/es_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static constexpr CodecKind kKinds[] = {CodecKind::Aac, CodecKind::Mp2,  CodecKind::Mp3,
                                           CodecKind::Ac3, CodecKind::Eac3, CodecKind::AacLatm};
    const CodecKind kind = kKinds[data[0] % 6];
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const size_t split = bytes.size() * (data[0] >> 3) / 32;

    es::AudioSplitter splitter = es::make_audio_splitter(kind);
    FrameQueue frames;
    es::push_audio(splitter, true, 1000, bytes.first(split), frames);
    es::push_audio(splitter, data[0] & 1, 5000, bytes.subspan(split), frames);
    for (const EsFrame& frame : frames) {
        if (frame.data.size() > bytes.size()) std::abort();
        if (frame.sample_rate == 0 || frame.samples == 0) std::abort();
    }
    // The splitter never keeps more than a frame's worth of bytes it cannot use.
    if (splitter.accumulation.size() > bytes.size()) std::abort();

    es::parse_audio_specific_config(bytes);
    es::probe_audio_payload(kind, bytes);
    std::vector<uint8_t> config;
    es::read_audio_mux_element(bytes, config);
    es::BitCursor bits(bytes);
    es::pce_channel_count(bits);
    return 0;
}
