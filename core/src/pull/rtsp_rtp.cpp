// RTP packets of an RTSP session: header checks, sequence and timestamp tracking, and the
// depacketisers that turn payloads into frames.
#include <algorithm>

#include "demux/es_audio.h"
#include "pull/rtsp.h"

namespace rtsp {
namespace {

// Bounds of one gathered access unit.
constexpr size_t kMaxAccessUnitBytes = 8388608;
constexpr size_t kMaxNalUnits = 4096;
constexpr int64_t kAacTicks = 92160000;  // 1024 samples at 90 kHz, times the sample rate

using Bytes = std::span<const uint8_t>;

void push_audio_frame(Session& s, CodecKind codec, int64_t time, Bytes data, std::vector<uint8_t> extra,
                      uint32_t sampleRate, uint32_t channels, uint32_t samples) {
    EsFrame frame;
    frame.data.assign(data.begin(), data.end());
    frame.extra = std::move(extra);
    frame.pts = frame.dts = time;
    frame.sample_rate = sampleRate;
    frame.channels = channels;
    frame.samples = samples;
    frame.kind = 0;
    frame.keyframe = 1;
    frame.codec = codec;
    s.frames.push_back(std::move(frame));
}

// Appends a whole NAL unit to the access unit, or marks it damaged when a limit is reached.
void append_nal(Session& s, Bytes nal) {
    if (nal.empty()) return;
    if (s.accessUnit.size() + nal.size() > kMaxAccessUnitBytes || s.nalList.size() >= kMaxNalUnits) {
        s.accessUnitDamaged = true;
        return;
    }
    const size_t start = s.accessUnit.size();
    s.accessUnit.insert(s.accessUnit.end(), nal.begin(), nal.end());
    s.nalList.emplace_back(start, s.accessUnit.size());
}

void drop_fragment(Session& s) {
    if (!s.fragmentOpen) return;
    truncate_access_unit(s, s.fragmentStart);
    s.fragmentOpen = false;
}

// Starts or continues a fragmented NAL unit; answers false when the packet must be dropped
// whole (its marker bit ignored).
bool on_fragment(Session& s, bool start, bool end, Bytes rebuiltHeader, Bytes data) {
    if (start) {
        drop_fragment(s);
        s.fragmentStart = s.accessUnit.size();
        s.fragmentOpen = true;
        s.accessUnit.insert(s.accessUnit.end(), rebuiltHeader.begin(), rebuiltHeader.end());
    } else if (!s.fragmentOpen) {
        return false;
    }
    if (s.accessUnit.size() + data.size() > kMaxAccessUnitBytes) {
        s.fragmentOpen = false;
        s.accessUnit.clear();
        s.nalList.clear();
        s.accessUnitDamaged = true;
        return false;
    }
    s.accessUnit.insert(s.accessUnit.end(), data.begin(), data.end());
    if (end && s.fragmentOpen) {
        s.fragmentOpen = false;
        if (s.nalList.size() >= kMaxNalUnits) {
            truncate_access_unit(s, s.fragmentStart);
            s.accessUnitDamaged = true;
        } else {
            s.nalList.emplace_back(s.fragmentStart, s.accessUnit.size());
        }
    }
    return true;
}

// Aggregation packets: 16-bit sizes, each followed by one NAL unit.
void aggregated(Session& s, Bytes payload, size_t offset) {
    size_t pos = offset;
    while (payload.size() - pos >= 2) {
        const size_t size = (size_t{payload[pos]} << 8) | payload[pos + 1];
        pos += 2;
        if (payload.size() - pos < size) break;
        if (size) append_nal(s, payload.subspan(pos, size));
        pos += size;
    }
}

void open_access_unit(Session& s, const Track& track, int64_t time) {
    if (s.accessUnitOpen && s.accessUnitTime == time) return;
    finish_access_unit(s);
    s.accessUnitOpen = true;
    s.accessUnitTime = time;
    if (!s.builder.pending)
        for (const auto& set : track.parameterSets) append_nal(s, set);
}

// Answers false when the marker bit of the packet must not be acted on.
bool video_payload(Session& s, const Track& track, Bytes p) {
    if (p.empty()) return false;
    if (track.codec == Codec::H264) {
        const unsigned type = p[0] & 0x1F;
        if (type <= 23) {
            append_nal(s, p);
        } else if (type == 24) {
            aggregated(s, p, 1);
        } else if (type == 28) {
            if (p.size() <= 1) return false;
            const uint8_t header[1] = {static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
            return on_fragment(s, p[1] & 0x80, p[1] & 0x40, header, p.subspan(2));
        }
        return true;
    }
    if (track.codec == Codec::H265) {
        if (p.size() < 2) {
            // Too short for a payload header: taken as a unit, which the builder ignores.
            append_nal(s, p);
            return true;
        }
        const unsigned type = (p[0] >> 1) & 0x3F;
        if (type < 48) {
            append_nal(s, p);
        } else if (type == 48) {
            aggregated(s, p, 2);
        } else if (type == 49) {
            if (p.size() <= 2) return false;
            const uint8_t header[2] = {static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
            return on_fragment(s, p[2] & 0x80, p[2] & 0x40, header, p.subspan(3));
        }
        return true;
    }
    // H.265 with decoding-order numbers.
    if (p.size() < 2) return true;
    const unsigned type = (p[0] >> 1) & 0x3F;
    if (type < 48) {
        if (p.size() > 4) {
            const size_t start = s.accessUnit.size();
            if (start + p.size() - 2 > kMaxAccessUnitBytes || s.nalList.size() >= kMaxNalUnits) {
                s.accessUnitDamaged = true;
            } else {
                s.accessUnit.insert(s.accessUnit.end(), p.begin(), p.begin() + 2);
                s.accessUnit.insert(s.accessUnit.end(), p.begin() + 4, p.end());
                s.nalList.emplace_back(start, s.accessUnit.size());
            }
        }
    } else if (type == 48) {
        if (p.size() < 6) return true;
        size_t pos = 4;
        bool first = true;
        while (true) {
            if (!first) {
                if (p.size() - pos < 1) break;
                pos += 1;  // DOND
            }
            if (p.size() - pos < 2) break;
            const size_t size = (size_t{p[pos]} << 8) | p[pos + 1];
            pos += 2;
            if (p.size() - pos < size) break;
            append_nal(s, p.subspan(pos, size));
            pos += size;
            first = false;
            if (p.size() - pos < 5) break;
        }
    } else if (type == 49) {
        if (p.size() < 3) return true;
        const bool start = p[2] & 0x80;
        const size_t dataOffset = start ? 5 : 3;
        if (p.size() < dataOffset) {
            drop_fragment(s);
            return false;
        }
        const uint8_t header[2] = {static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
        return on_fragment(s, start, p[2] & 0x40, header, p.subspan(dataOffset));
    }
    return true;
}

void depacketize_aac(Session& s, const Track& track, int64_t time, Bytes p) {
    const auto config = es::parse_audio_specific_config(track.codecConfig);
    if (!config.ok || p.size() <= 1) return;
    const size_t headersBits = (size_t{p[0]} << 8) | p[1];
    const size_t headersBytes = (headersBits + 7) / 8;
    if (p.size() < headersBytes + 2) return;
    const size_t bitsPerHeader = size_t{track.sizeLength} + track.indexLength;
    if (bitsPerHeader == 0 || bitsPerHeader > headersBits) return;
    const Bytes headers = p.subspan(2, headersBytes);
    Bytes data = p.subspan(2 + headersBytes);
    size_t bit = 0;
    for (size_t n = 0;; ++n) {
        if (bit + track.sizeLength > headersBytes * 8) return;
        size_t auSize = 0;
        for (uint32_t i = 0; i < track.sizeLength; ++i, ++bit)
            auSize = (auSize << 1) | ((headers[bit / 8] >> (7 - bit % 8)) & 1);
        bit += track.indexLength;
        if (data.size() < auSize) return;
        const int64_t auTime = time + static_cast<int64_t>(n) * kAacTicks / track.clockRate;
        push_audio_frame(s, CodecKind::Aac, auTime, data.first(auSize), track.codecConfig, config.sampleRate,
                         config.channels, 1024);
        data = data.subspan(auSize);
        if ((n + 2) * bitsPerHeader > headersBits) return;
    }
}

void depacketize_latm(Session& s, const Track& track, int64_t time, Bytes p) {
    const auto config = es::parse_audio_specific_config(track.codecConfig);
    if (!config.ok || p.empty()) return;
    const int64_t step = kAacTicks / (config.sampleRate ? config.sampleRate : 1);
    size_t pos = 0;
    while (pos < p.size()) {
        size_t length = 0;
        uint8_t byte = 255;
        while (byte == 255 && pos < p.size()) {
            byte = p[pos++];
            length += byte;
        }
        if (byte == 255 || p.size() - pos < length) return;
        if (length)
            push_audio_frame(s, CodecKind::Aac, time, p.subspan(pos, length), track.codecConfig, config.sampleRate,
                             config.channels, 1024);
        pos += length;
        if (pos == p.size()) return;
        time += step;
    }
}

void depacketize_mpa(Session& s, int64_t time, Bytes p) {
    if (p.size() < 4 || p[2] != 0 || p[3] != 0) return;
    size_t pos = 4;
    while (pos < p.size()) {
        const auto header = es::parse_audio_frame_header(CodecKind::Mp3, p.subspan(pos));
        if (!header || header->frameLength == 0 || header->frameLength > p.size() - pos || header->sampleRate == 0)
            return;
        push_audio_frame(s, header->codec, time, p.subspan(pos, header->frameLength), {}, header->sampleRate,
                         header->channels, header->samples);
        time += int64_t{header->samples} * 90000 / header->sampleRate;
        pos += header->frameLength;
    }
}

int16_t alaw_sample(uint8_t code) {
    code ^= 0x55;
    const int exponent = (code >> 4) & 7;
    int magnitude = ((code & 0x0F) << 4) + 8;
    if (exponent) magnitude = (magnitude + 0x100) << (exponent - 1);
    return static_cast<int16_t>((code & 0x80) ? magnitude : -magnitude);
}

int16_t ulaw_sample(uint8_t code) {
    code = static_cast<uint8_t>(~code);
    const int exponent = (code >> 4) & 7;
    const int magnitude = ((((code & 0x0F) << 3) + 0x84) << exponent) - 0x84;
    return static_cast<int16_t>((code & 0x80) ? -magnitude : magnitude);
}

void depacketize_g711(Session& s, const Track& track, int64_t time, Bytes p) {
    if (p.empty()) return;
    EsFrame frame;
    frame.data.resize(p.size() * 2);
    for (size_t i = 0; i < p.size(); ++i) {
        const auto sample = static_cast<uint16_t>(track.aLaw ? alaw_sample(p[i]) : ulaw_sample(p[i]));
        frame.data[2 * i] = static_cast<uint8_t>(sample);
        frame.data[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    const uint32_t channels = std::max<uint32_t>(track.sizeLength, 1);
    frame.pts = frame.dts = time;
    frame.sample_rate = track.clockRate;
    frame.channels = channels;
    frame.samples = static_cast<uint32_t>(p.size() / channels);
    frame.kind = 0;
    frame.keyframe = 1;
    frame.codec = CodecKind::Pcm;
    s.frames.push_back(std::move(frame));
}

}  // namespace

void truncate_access_unit(Session& s, size_t offset) {
    if (s.accessUnit.size() > offset) s.accessUnit.resize(offset);
    std::erase_if(s.nalList, [&](const auto& range) { return range.second > offset; });
}

void finish_access_unit(Session& s) {
    drop_fragment(s);
    const bool damaged = s.accessUnitDamaged;
    s.accessUnitDamaged = false;
    if (s.accessUnitOpen) {
        s.accessUnitOpen = false;
        if (!s.nalList.empty() && !damaged) {
            CodecKind codec = CodecKind::H264;
            for (const auto& track : s.tracks) {
                if (track.codec == Codec::H264 || track.codec == Codec::H265 || track.codec == Codec::H265Donl) {
                    if (track.codec != Codec::H264) codec = CodecKind::H265;
                    break;
                }
            }
            std::vector<video::Bytes> nals;
            nals.reserve(s.nalList.size());
            for (const auto& [start, end] : s.nalList)
                if (end > start) nals.emplace_back(s.accessUnit.data() + start, end - start);
            video::push_nal_list(s.builder, codec, s.accessUnitTime, -1, nals, s.frames);
        }
    }
    s.accessUnit.clear();
    s.nalList.clear();
}

void handle_rtp(Session& s, size_t trackIndex, std::span<const uint8_t> packet) {
    if (trackIndex >= s.tracks.size()) return;
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return;
    const size_t csrc = packet[0] & 0x0F;
    size_t headerLength = 12 + 4 * csrc;
    if (packet[0] & 0x10) {
        if (packet.size() < 16 + 4 * csrc) return;
        const size_t words = (size_t{packet[14 + 4 * csrc]} << 8) | packet[15 + 4 * csrc];
        headerLength += 4 + 4 * words;
    }
    size_t length = packet.size();
    if (packet[0] & 0x20) {
        const size_t padding = packet[length - 1];
        length = padding > length ? 0 : length - padding;
    }
    if (length < headerLength) return;
    const bool marker = packet[1] & 0x80;
    const auto sequence = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    const uint32_t timestamp = (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) |
                               (uint32_t{packet[6]} << 8) | packet[7];
    Track& track = s.tracks[trackIndex];

    // A packet that is not ahead of the expected one is a repeat or arrived too late: playing
    // it again would duplicate slices or cut into a unit already closed.
    bool discontinuity = false;
    if (track.sequenceKnown) {
        const auto ahead = static_cast<int16_t>(sequence - track.expectedSequence);
        if (ahead < 0) return;
        if (ahead > 0) {
            ++s.sequenceGaps;
            discontinuity = true;
        }
    }
    track.expectedSequence = static_cast<uint16_t>(sequence + 1);
    track.sequenceKnown = true;

    if (track.lastTimestampKnown) {
        if (track.lastTimestamp > timestamp && track.lastTimestamp - timestamp > 0x80000000u) ++track.wrapCount;
        if (timestamp > track.lastTimestamp && timestamp - track.lastTimestamp > 0x80000000u) --track.wrapCount;
    }
    track.lastTimestamp = timestamp;
    track.lastTimestampKnown = true;
    const uint64_t extended = static_cast<uint64_t>(track.wrapCount) * 0x100000000ULL + timestamp;
    if (!track.timeBasePresent) {
        track.timeBase = extended;
        track.timeBasePresent = true;
    }
    ++s.packets;
    const auto elapsed = static_cast<int64_t>(extended - track.timeBase);
    const __int128 scaled = static_cast<__int128>(elapsed) * 90000 / track.clockRate;
    const int64_t time = static_cast<int64_t>(std::clamp<__int128>(scaled, INT64_MIN, INT64_MAX));
    const Bytes payload = packet.subspan(headerLength, length - headerLength);

    switch (track.codec) {
        case Codec::H264:
        case Codec::H265:
        case Codec::H265Donl: {
            open_access_unit(s, track, time);
            if (discontinuity) drop_fragment(s);
            const bool actOnMarker = video_payload(s, track, payload);
            if (marker && actOnMarker) finish_access_unit(s);
            break;
        }
        case Codec::AacGeneric:
            depacketize_aac(s, track, time, payload);
            break;
        case Codec::AacLatm:
            depacketize_latm(s, track, time, payload);
            break;
        case Codec::Mpa:
            depacketize_mpa(s, time, payload);
            break;
        case Codec::G711:
            depacketize_g711(s, track, time, payload);
            break;
        case Codec::Mp2t:
            if (s.innerTs) ts::feed(*s.innerTs, payload);
            break;
    }
}

}  // namespace rtsp
