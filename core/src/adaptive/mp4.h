// The fragmented-MP4 reader: one track of an initialisation segment and media fragments,
// fed in arbitrary chunks, out as timed frames (or text samples for a subtitle track).
// Sample bytes are picked out of the stream by their offsets; mdat is never parsed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adaptive/cenc.h"
#include "demux/frame.h"
#include "demux/video.h"

namespace mp4 {

inline constexpr uint64_t kMaxFragmentBox = 8388608;  // moof/moov above this stop the reader
inline constexpr uint32_t kMaxSampleSize = 16777216;
// A moof within the 8 MiB limit describes at most this many samples (4 bytes each at least);
// a larger announced count is a lie that would only cost memory.
inline constexpr uint64_t kMaxSamplesPerTraf = kMaxFragmentBox / 4;

struct Sample {
    std::vector<Subsample> subsamples;
    uint64_t offset = 0;
    uint64_t decode_time = 0;
    int64_t composition_offset = 0;
    aes::Block iv{};
    uint8_t iv_size = 0;
    uint32_t size = 0;
    uint32_t duration = 0;
};

struct TextSample {
    std::vector<uint8_t> bytes;
    int64_t start_ms = 0;
    uint64_t duration_ms = 0;
};

struct Reader {
    bool want_video = false;
    bool want_text = false;
    uint8_t text_format = 2;  // 0 TTML, 1 WebVTT, 2 not a text track
    std::vector<KeyPair> keys;
    std::optional<int64_t> time_origin_ms;
    int64_t origin_units = 0;
    std::vector<uint8_t> buffer;
    uint64_t buffer_start = 0;
    uint64_t bytes_fed = 0;
    uint64_t next_box = 0;
    uint32_t track_id = 0;
    uint32_t timescale = 0;
    uint32_t default_duration = 0;
    uint32_t default_size = 0;
    CodecKind codec = CodecKind::None;
    size_t nal_length_size = 4;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    std::vector<uint8_t> audio_config;
    std::optional<Protection> protection;
    std::deque<Sample> samples;
    video::AccessUnitBuilder builder;
    FrameQueue frames;
    std::deque<TextSample> text_samples;
    std::optional<std::string> error;
    uint64_t fragments = 0;
    uint32_t stat_kind = 0;
    uint16_t stat_video = 0;
    uint16_t stat_audio = 0;
};

Reader new_reader(bool wantVideo, bool wantText, const std::vector<KeyPair>& keys);
void parse(Reader& reader, std::span<const uint8_t> bytes);
// A new request of the owner: the stream starts over, the track setup stays.
void reset(Reader& reader);
inline bool initialised(const Reader& reader) { return reader.codec != CodecKind::None || reader.text_format != 2; }

// Helpers, exposed for the tests.
std::optional<std::span<const uint8_t>> find_child_box(std::span<const uint8_t> region, std::string_view type);
struct Descriptor {
    uint8_t tag = 0;
    std::span<const uint8_t> payload;
    std::span<const uint8_t> rest;
};
std::optional<Descriptor> read_descriptor(std::span<const uint8_t> bytes);
struct EsdsResult {
    enum Kind { Aac, MpegAudio, Unsupported, Unreadable } kind = Unreadable;
    std::vector<uint8_t> config;
};
EsdsResult read_esds(std::span<const uint8_t> payload);
void load_video_config(Reader& reader, bool hevc, std::optional<std::span<const uint8_t>> config);

}  // namespace mp4
