// Transport-stream framing, packet routing and PES assembly.
#include "demux/ts.h"

#include <algorithm>
#include <cstring>

namespace ts {
namespace {

// PTS and DTS are 33-bit values: a wrap is 2^33 ticks, and a jump of more than half that counts as
// a wrap.
constexpr int64_t kWrap = int64_t{1} << 33;
constexpr int64_t kHalfWrap = int64_t{1} << 32;

// Bytes 4 and 5 of the PES header give the big-endian count of bytes after the six-byte fixed
// header.
uint16_t pes_packet_length(const std::vector<uint8_t>& pes) { return uint16_t(pes[4] << 8 | pes[5]); }

// The declared PES length has arrived: the PES can be completed without waiting for the next unit start.
bool pes_complete(const std::vector<uint8_t>& pes) {
    // A declared length of 0 means unbounded, so such a PES ends only at the next unit start.
    // Example: a declared 100 is complete at 106 bytes.
    if (pes.size() < 6) return false;
    size_t declared = pes_packet_length(pes);
    return declared != 0 && pes.size() >= declared + 6;
}

bool starts_with_start_code(Bytes data) {
    size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    return zeros >= 2 && zeros < data.size() && data[zeros] == 1;
}

// Where the next packet starts after a sync loss at n: a 0x47 whose follower 188 bytes on is one too,
// or which has no follower inside the input. Answers size when there is none.
size_t resync(const uint8_t* data, size_t size, size_t n) {
    size_t p = n + 1;
    while (p < size) {
        const void* hit = std::memchr(data + p, kSyncByte, size - p);
        if (!hit) return size;
        p = size_t(static_cast<const uint8_t*>(hit) - data);
        // A candidate whose follower would lie at or past the end is accepted unconfirmed; the
        // tail logic in feed handles it.
        if (p + kPacketSize >= size || data[p + kPacketSize] == kSyncByte) return p;
        ++p;
    }
    return size;
}

}  // namespace

int64_t unwrap_timestamp(WrapState& state, int64_t raw) {
    // Example: with last = 2^33-100 and offset 0, a raw 50 lies more than 2^32 below, so the
    // offset becomes 2^33 and 2^33+50 is returned. A value far above the last one, after a wrap
    // was added, takes the wrap back.
    int64_t value = raw + state.offset;
    if (state.hasLast) {
        if (value < state.last - kHalfWrap) {
            state.offset += kWrap;
            value += kWrap;
        } else if (state.offset >= kWrap && value > state.last + kHalfWrap) {
            state.offset -= kWrap;
            value -= kWrap;
        }
    }
    state.last = value;
    state.hasLast = true;
    return value;
}

int64_t read_pts(const uint8_t* p) {
    // These are the five PTS bytes at offsets 9 to 13; the low marker bit of bytes 9, 11 and 13 is
    // shifted out.
    return int64_t(p[9] >> 1 & 0x07) << 30 | int64_t(p[10]) << 22 | int64_t(p[11] >> 1) << 15 |
           int64_t(p[12]) << 7 | int64_t(p[13] >> 1);
}

// The DTS field follows the PTS field five bytes later (offsets 14 to 18).
int64_t read_dts(const uint8_t* p) { return read_pts(p + 5); }

TsDemuxer new_demuxer() { return TsDemuxer{}; }

void feed(TsDemuxer& d, Bytes bytes) {
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    if (!data || size == 0) return;

    if (!d.packetTail.empty()) {
        // The tail is topped up to one packet first. Example: a 100-byte tail takes 88 bytes; if
        // the input is shorter, the tail grows and processing waits for the next feed.
        size_t take = std::min(size, kPacketSize - d.packetTail.size());
        d.packetTail.insert(d.packetTail.end(), data, data + take);
        data += take;
        size -= take;
        if (d.packetTail.size() < kPacketSize) return;
        ++d.packetCount;
        // Processing may not touch the tail, but keep the bytes stable while it runs.
        uint8_t packet[kPacketSize];
        std::memcpy(packet, d.packetTail.data(), kPacketSize);
        d.packetTail.clear();
        process_packet(d, packet);
    }

    size_t n = 0;
    // Only whole packets are processed here; bytes that do not start with 0x47 count as one sync
    // loss each time and are skipped through resync.
    while (n + kPacketSize <= size) {
        if (data[n] == kSyncByte) {
            ++d.packetCount;
            process_packet(d, data + n);
            n += kPacketSize;
        } else {
            ++d.syncLossCount;
            n = resync(data, size, n);
        }
    }
    // Fewer than 188 bytes remain: they are kept from their first sync byte for the next feed, and
    // bytes before it are dropped.
    if (n < size) {
        const void* hit = std::memchr(data + n, kSyncByte, size - n);
        if (hit) {
            const uint8_t* start = static_cast<const uint8_t*>(hit);
            d.packetTail.assign(start, data + size);
        }
    }
}

void process_packet(TsDemuxer& d, const uint8_t* packet) {
    if (packet[1] & 0x80) return;  // transport error indicator
    const uint8_t control = packet[3];
    if (!(control & 0x10)) return;  // no payload
    size_t payloadStart = 4;
    // Byte 4 is the adaptation-field length, so the payload starts after it; a field that fills
    // the packet leaves no payload.
    if (control & 0x20) payloadStart = 5 + size_t(packet[4]);
    if (payloadStart >= kPacketSize) return;

    const uint16_t pid = uint16_t((packet[1] & 0x1F) << 8 | packet[2]);
    const bool unitStart = packet[1] & 0x40;
    const uint8_t counter = control & 0x0F;
    const Bytes payload(packet + payloadStart, kPacketSize - payloadStart);

    // Routing order: PAT and PMT sections, then the active video, audio and subtitle PIDs. Once
    // tracks are settled, other PIDs are dropped. With a known PMT version they go to side
    // streams; the null PID 0x1FFF is dropped, and anything else is kept whole in pendingPackets.
    if (pid == 0 || (d.pmtPidKnown && pid == d.pmtPid)) {
        push_section_payload(d, pid, unitStart, payload);
    } else if (d.video && pid == d.video->pid) {
        push_payload(d, true, unitStart, counter, payload);
    } else if (d.audio && pid == d.audio->pid) {
        push_payload(d, false, unitStart, counter, payload);
    } else if (d.subtitleDecoder && pid == d.subtitleDecoder->pid) {
        push_subtitle_payload(d, unitStart, counter, payload);
    } else if (d.tracksSettled) {
        return;
    } else if (d.pmtVersionKnown) {
        push_side_payload(d, pid, unitStart, counter, payload);
    } else if (pid == 0x1FFF) {
        return;
    } else {
        // When the buffer is full, the oldest kPendingTrimPackets packets go, which keeps the
        // newest half.
        if (d.pendingPackets.size() >= kMaxPendingPackets * kPacketSize) {
            d.pendingPackets.erase(d.pendingPackets.begin(),
                                   d.pendingPackets.begin() + kPendingTrimPackets * kPacketSize);
        }
        d.pendingPackets.insert(d.pendingPackets.end(), packet, packet + kPacketSize);
    }
}

void push_payload(TsDemuxer& d, bool isVideo, bool unitStart, uint8_t counter, Bytes payload) {
    std::optional<PesAssembler>& slot = isVideo ? d.video : d.audio;
    if (!slot) return;
    PesAssembler& a = *slot;

    if (a.hasContinuityCounter) {
        // A repeated counter marks a duplicate packet, which is ignored; any other jump (modulo
        // 16, so 15 to 0 is in order) is a gap.
        if (counter == a.lastContinuityCounter) return;  // duplicate packet
        if (counter != ((a.lastContinuityCounter + 1) & 0x0F)) {
            ++d.continuityGapCount;
            ++a.gapCount;
            if (isVideo && d.keepDamagedVideo) {
                // A gap before any PES data has arrived leaves nothing to mark as damaged.
                a.damaged = !a.pes.empty();
            } else {
                a.pes.clear();
                a.damaged = false;
            }
        }
    }
    a.hasContinuityCounter = true;
    a.lastContinuityCounter = counter;

    if (unitStart) {
        // New audio PES starts are probed for channels until the tracks are settled.
        if (!isVideo && !d.tracksSettled) probe_audio_track(d, a.pid, payload);
        // The probe may not replace the assembler, but look it up again to stay safe.
        PesAssembler& current = isVideo ? *d.video : *d.audio;
        if (!current.pes.empty()) finish_pes(d, isVideo);
        PesAssembler& fresh = isVideo ? *d.video : *d.audio;
        fresh.pes.assign(payload.begin(), payload.end());
    } else {
        // Continuation packets with no PES started, as when joining a stream mid-PES, are dropped.
        if (a.pes.empty()) return;
        // An over-long PES is dropped whole, and later continuations are ignored until the next
        // unit start.
        if (a.pes.size() + payload.size() > kMaxPesBytes) {
            a.pes.clear();
            a.damaged = false;
            return;
        }
        a.pes.insert(a.pes.end(), payload.begin(), payload.end());
    }
    std::optional<PesAssembler>& after = isVideo ? d.video : d.audio;
    // A PES with a declared length is finished as soon as that length is reached, without waiting
    // for the next unit start.
    if (after && pes_complete(after->pes)) finish_pes(d, isVideo);
}

void finish_pes(TsDemuxer& d, bool isVideo) {
    std::optional<PesAssembler>& slot = isVideo ? d.video : d.audio;
    if (!slot) return;
    PesAssembler& a = *slot;
    // Keep the buffer's storage for the next PES: swap it out and give it back when done.
    std::vector<uint8_t> pes;
    // The buffer is swapped out, so the assembler is empty while the PES is handed on.
    pes.swap(a.pes);
    const bool damaged = a.damaged;
    a.damaged = false;

    struct GiveBack {
        std::optional<PesAssembler>& slot;
        std::vector<uint8_t>& pes;
        // On every return path, the storage is handed back if the slot is still empty and has less
        // capacity, so the next PES reuses it.
        ~GiveBack() {
            if (slot && slot->pes.empty() && slot->pes.capacity() < pes.capacity()) {
                pes.clear();
                slot->pes.swap(pes);
            }
        }
    } giveBack{slot, pes};

    // A PES needs the 00 00 01 prefix and the nine bytes up to the header-data length.
    if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
    size_t end = pes.size();
    const size_t declared = pes_packet_length(pes);
    // Bytes past the declared length are ignored. Example: declared 100 with 184 bytes buffered
    // gives an end of 106.
    if (declared != 0 && declared + 6 <= pes.size()) end = declared + 6;
    const size_t headerLength = pes[8];
    const size_t payloadStart = 9 + headerLength;
    if (payloadStart > end) return;

    const uint8_t flags = pes[7];
    bool hasPts = false, hasDts = false;
    int64_t pts = -1, dts = -1;
    // Flag 0x80 means a PTS, which needs 5 header bytes; flag 0x40 means a DTS, which needs 10.
    // Each has its own unwrap state.
    if ((flags & 0x80) && headerLength > 4) {
        hasPts = true;
        pts = unwrap_timestamp(a.ptsWrap, read_pts(pes.data()));
    }
    if ((flags & 0x40) && headerLength > 9) {
        hasDts = true;
        dts = unwrap_timestamp(a.dtsWrap, read_dts(pes.data()));
    }
    const Bytes payload(pes.data() + payloadStart, end - payloadStart);

    if (!isVideo) {
        push_audio_pes(d, hasPts, pts, payload);
        if (!d.sideStreams.empty()) mirror_active_audio_pes(d, hasPts, pts, payload);
        return;
    }
    // A missing DTS takes the PTS, and a time that is absent stays -1.
    if (!hasDts) dts = hasPts ? pts : -1;
    if (!hasPts) pts = -1;
    // Large payloads, a pending held PES, damaged data or the MPEG-2/AVS parser all go through the
    // hold path; other PES go straight to the parser.
    if (payload.size() > kDirectVideoPayloadMax || d.heldVideo || damaged || d.alternativeVideoParser) {
        hold_video_pes(d, pts, dts, Bytes(pes.data(), end), payload, damaged);
    } else {
        push_video_es(d, pts, dts, payload, false);
    }
}

void hold_video_pes(TsDemuxer& d, int64_t pts, int64_t dts, Bytes pes, Bytes payload, bool damaged) {
    if (!d.video) return;
    // A length field whose high byte is 0xFF marks a PES that the next one may continue.
    const bool mayContinue = pes.size() > 4 && pes[4] == 0xFF;
    const uint32_t gapCount = d.video->gapCount;

    if (d.heldVideo) {
        HeldVideoPes& held = *d.heldVideo;
        // A continuation does not start with a start code and carries either no PTS or the held
        // PTS.
        const bool continues = !payload.empty() && !starts_with_start_code(payload) && (pts == -1 || pts == held.pts);
        // A changed gap count means packets were lost since the PES was held.
        const bool gap = gapCount != held.gapCount;
        if (!gap || d.keepDamagedVideo) {
            if (continues) {
                if (held.data.size() + payload.size() > kMaxPesBytes) {
                    d.heldVideo.reset();
                    return;
                }
                held.data.insert(held.data.end(), payload.begin(), payload.end());
                held.damaged = held.damaged || damaged || gap;
                // The joined data is held again while this PES may itself be continued.
                if (mayContinue) return;
                HeldVideoPes joined = std::move(*d.heldVideo);
                d.heldVideo.reset();
                push_video_es(d, joined.pts, joined.dts, joined.data, joined.damaged);
                return;
            }
            HeldVideoPes alone = std::move(*d.heldVideo);
            d.heldVideo.reset();
            push_video_es(d, alone.pts, alone.dts, alone.data, alone.damaged || gap);
            // push_video_es can leave no video assembler; then there is nothing more to do.
            if (!d.video) return;
        } else {
            d.heldVideo.reset();
            // After a gap, the held PES is dropped, and so is a fragment that would have continued
            // it.
            if (!payload.empty() && !starts_with_start_code(payload)) return;
        }
    }

    if (!mayContinue) {
        push_video_es(d, pts, dts, payload, damaged);
        return;
    }
    HeldVideoPes held;
    held.data.assign(payload.begin(), payload.end());
    held.pts = pts;
    held.dts = dts;
    held.gapCount = d.video->gapCount;
    held.damaged = damaged;
    d.heldVideo = std::move(held);
}

void push_subtitle_payload(TsDemuxer& d, bool unitStart, uint8_t counter, Bytes payload) {
    if (!d.subtitleDecoder) return;
    SubtitleDecoder& s = *d.subtitleDecoder;
    if (s.hasContinuityCounter) {
        if (counter == s.lastContinuityCounter) return;
        // Unlike audio and video, a subtitle gap always drops the partial PES.
        if (counter != ((s.lastContinuityCounter + 1) & 0x0F)) s.pes.clear();
    }
    s.hasContinuityCounter = true;
    s.lastContinuityCounter = counter;

    if (unitStart) {
        if (!s.pes.empty()) {
            decode_subtitle_pes(d);
            // Decoding can remove the decoder, so it is checked before the new PES starts.
            if (!d.subtitleDecoder) return;
        }
        d.subtitleDecoder->pes.assign(payload.begin(), payload.end());
    } else {
        if (s.pes.empty()) return;
        if (s.pes.size() + payload.size() > kMaxSubtitlePesBytes) {
            s.pes.clear();
            return;
        }
        s.pes.insert(s.pes.end(), payload.begin(), payload.end());
    }
    if (d.subtitleDecoder && pes_complete(d.subtitleDecoder->pes)) decode_subtitle_pes(d);
}

void finish_input(TsDemuxer& d) {
    // Partial PES are finished first, because finishing video can join into or replace the held
    // PES, which is flushed next.
    if (d.video && !d.video->pes.empty()) finish_pes(d, true);
    if (d.audio && !d.audio->pes.empty()) finish_pes(d, false);
    if (d.heldVideo) {
        HeldVideoPes held = std::move(*d.heldVideo);
        d.heldVideo.reset();
        push_video_es(d, held.pts, held.dts, held.data, held.damaged);
    }
    flush_video_builder(d);
}

void reset_segment(TsDemuxer& d, bool contiguous) {
    d.packetTail.clear();
    // Continuity is always forgotten, since the next segment's first counter is not compared with
    // the last one. Partial PES survive only when the segments are contiguous.
    for (std::optional<PesAssembler>* slot : {&d.video, &d.audio}) {
        if (!*slot) continue;
        (*slot)->hasContinuityCounter = false;
        if (!contiguous) {
            (*slot)->pes.clear();
            (*slot)->damaged = false;
        }
    }
    for (SideStream& side : d.sideStreams) {
        side.hasContinuityCounter = false;
        if (!contiguous) side.pes.clear();
    }
    if (d.subtitleDecoder) {
        d.subtitleDecoder->hasContinuityCounter = false;
        if (!contiguous) d.subtitleDecoder->pes.clear();
    }
}

void update_tracks_settled(TsDemuxer& d) {
    // Any side stream keeps the tracks unsettled. Otherwise, each track must have its channel
    // count or eight probes.
    bool settled = d.sideStreams.empty();
    for (const TsAudioTrack& track : d.audioTracks) {
        if (track.channels == 0 && track.probeCount < 8) settled = false;
    }
    d.tracksSettled = settled;
}

void set_source_key(TsDemuxer& d, std::string_view key) {
    d.sourceKey = std::string(key);
    // Remembered parameter sets are loaded only for H.264 and H.265 video.
    if (d.video && (d.video->codec == CodecKind::H264 || d.video->codec == CodecKind::H265)) {
        preload_video_params(d);
    }
}

bool select_subtitle_track(TsDemuxer& d, bool select, size_t index) {
    // Only an explicit deselect forgets the language preference; an out-of-range index also
    // removes the decoder but keeps the preference.
    if (!select) d.preferredSubtitleLanguage.reset();
    const SubtitleTrack* track = select && index < d.subtitleTracks.size() ? &d.subtitleTracks[index] : nullptr;
    if (!track) {
        if (!d.subtitleDecoder) return false;
        d.subtitleDecoder.reset();
        return true;
    }
    // Reselecting the running PID of the same kind, with the same pages for DVB, changes nothing
    // and returns false.
    if (d.subtitleDecoder && d.subtitleDecoder->pid == track->pid) {
        const SubtitleDecoder& s = *d.subtitleDecoder;
        if (track->kind == SubtitleKind::Dvb) {
            if (s.kind == SubtitleKind::Dvb && s.compositionPage == track->compositionPage &&
                s.ancillaryPage == track->ancillaryPage)
                return false;
        } else if (s.kind != SubtitleKind::Dvb) {
            return false;
        }
    }
    SubtitleDecoder decoder;
    decoder.kind = track->kind;
    decoder.compositionPage = track->compositionPage;
    decoder.ancillaryPage = track->ancillaryPage;
    decoder.pid = track->pid;
    // A DVB decoder is built for its pages; a PGS decoder keeps the variant's default first
    // alternative.
    if (track->kind == SubtitleKind::Dvb)
        decoder.state = dvbsub::new_decoder(track->compositionPage, track->ancillaryPage);
    d.subtitleDecoder = std::move(decoder);
    return true;
}

void set_subtitle_language(TsDemuxer& d, std::string_view language) {
    d.preferredSubtitleLanguage = std::string(language);
    // The preference picks a track only while none is decoding; an existing choice is kept.
    if (d.subtitleDecoder) return;
    if (std::optional<size_t> index = find_subtitle_by_language(d)) select_subtitle_track(d, true, *index);
}

}  // namespace ts
