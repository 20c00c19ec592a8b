// The demuxer's audio: frames of the active stream, track probing, side streams of the other
// tracks (kept so a switch can replay recent audio) and the switch of the active stream.
#include <algorithm>

#include "demux/es_split.h"
#include "demux/ts.h"

namespace ts {
namespace {

// Side streams keep at most 30 s and 3 MiB of PES per track.
constexpr uint64_t kSideQueueMaxBytes = 0x300000;
// Counted in 90 kHz PTS ticks: 2700000 / 90000 = 30 s. Together with the byte cap above, this
// bounds each side queue.
constexpr int64_t kSideQueueMaxSpan = 2700000;
// A jump this large means the stream restarted: the buffered audio no longer leads up to it.
constexpr int64_t kSideForwardJump = 900000;
// A step back of more than 45000 ticks (0.5 s) also counts as a restart. It is much smaller than
// the forward limit, so even a short rewind empties the queue.
constexpr int64_t kSideBackwardJump = 45000;
// Each unit start on a track whose channel count is still unknown uses up one probe. Once a track
// reaches this count, it is never probed again.
constexpr unsigned kProbeLimit = 8;

// Reads the 16-bit PES_packet_length at bytes 4–5. It yields 0 for a buffer shorter than 6 bytes.
// Callers treat 0 as "length unknown", since a 0 in the field itself also means an unbounded PES.
size_t declared_pes_length(const std::vector<uint8_t>& pes) {
    return pes.size() >= 6 ? (size_t(pes[4]) << 8 | pes[5]) : 0;
}

// The payload of a whole PES: present when it starts 00 00 01 and its header lies inside it.
struct PesPayload {
    // Points into the caller's buffer, so it is valid only while that buffer lives unchanged.
    Bytes payload;
    // True only when the PTS flag in byte 7 is set and the header holds at least the 5 bytes a PTS
    // needs.
    bool hasPtsField = false;
};

// The payload starts after the 9 fixed bytes plus the header-data length in byte 8. When wholePes
// is set, a nonzero declared length clips the end. For example, declared 0x0100 in a 300-byte
// buffer gives end 256 + 6 = 262. A declared length that overruns the buffer is ignored, and the
// payload then runs to the buffer's end.
std::optional<PesPayload> pes_payload(Bytes pes, bool wholePes) {
    if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return std::nullopt;
    size_t end = pes.size();
    if (wholePes) {
        const size_t declared = size_t(pes[4]) << 8 | pes[5];
        if (declared != 0 && declared + 6 <= pes.size()) end = declared + 6;
    }
    const size_t start = 9 + size_t(pes[8]);
    if (start > end) return std::nullopt;
    PesPayload out;
    out.payload = pes.subspan(start, end - start);
    out.hasPtsField = (pes[7] & 0x80) && pes[8] >= 5;
    return out;
}

// Linear search by PID. It returns null for any PID without a side stream, which includes every
// PID when the programme has fewer than two audio tracks.
SideStream* side_stream_of(TsDemuxer& d, uint16_t pid) {
    auto it = std::find_if(d.sideStreams.begin(), d.sideStreams.end(),
                           [pid](const SideStream& s) { return s.pid == pid; });
    return it == d.sideStreams.end() ? nullptr : &*it;
}

}  // namespace

// Does nothing without an active stream. The splitter appends finished frames to d.frames, and its
// codec is copied back because the splitter may settle on a codec other than the one the assembler
// was created with.
void push_audio_pes(TsDemuxer& d, bool hasPts, int64_t pts, Bytes payload) {
    if (!d.audio) return;
    es::push_audio(d.audio->audioSplit, hasPts, pts, payload, d.frames);
    d.audio->codec = d.audio->audioSplit.codec;
}

// Only the first track with this PID whose channel count is unknown and whose probe budget remains
// is considered. A probe is spent even when the payload fails to parse. Every call ends by
// re-evaluating whether all tracks are settled.
void probe_audio_track(TsDemuxer& d, uint16_t pid, Bytes payload) {
    auto track = std::find_if(d.audioTracks.begin(), d.audioTracks.end(), [pid](const TsAudioTrack& t) {
        return t.pid == pid && t.channels == 0 && t.probeCount < kProbeLimit;
    });
    if (track == d.audioTracks.end()) return;
    ++track->probeCount;
    if (const auto pes = pes_payload(payload, false)) {
        if (track->codec == CodecKind::AacLatm) {
            // Setting the count to the limit ends probing for this track at once.
            track->probeCount = kProbeLimit;  // LOAS headers carry no channel count
        } else if (const auto probe = es::probe_audio_payload(track->codec, pes->payload)) {
            track->channels = probe->channels;
            track->dualChannel = probe->dualChannel;
        }
    }
    update_tracks_settled(d);
}

// A PTS outside the window around the newest PTS empties the queue first. For example, with newest
// 1,000,000 and a new PTS of 1,950,000, the new PTS is above 1,900,000, so the queue is cleared.
// PES without a PTS neither clear the queue nor move newestPts.
void queue_side_pes(SideStream& side, bool hasPts, int64_t pts, Bytes payload) {
    if (hasPts) {
        if (side.newestPts >= 0 && (pts > side.newestPts + kSideForwardJump || pts < side.newestPts - kSideBackwardJump)) {
            side.queue.clear();
            side.queuedBytes = 0;
        }
        side.newestPts = pts;
    }
    BufferedPes& entry = side.queue.emplace_back();
    entry.hasPts = hasPts;
    entry.pts = pts;
    entry.payload.assign(payload.begin(), payload.end());
    side.queuedBytes += payload.size();
    // Trims from the front while at least two records remain and any limit is broken. The newest
    // record therefore always stays, even if it alone exceeds the byte cap. An oldest record
    // without a PTS is always dropped, because its age cannot be checked.
    while (side.queue.size() >= 2) {
        const BufferedPes& oldest = side.queue.front();
        if (side.queuedBytes <= kSideQueueMaxBytes && oldest.hasPts && side.newestPts - oldest.pts <= kSideQueueMaxSpan)
            break;
        side.queuedBytes -= oldest.payload.size();
        side.queue.pop_front();
    }
}

// The buffer is swapped out so the parsed span stays valid while queue_side_pes copies it. It is
// swapped back afterwards so its capacity serves the next PES. A PES that fails to parse is
// discarded silently.
void finish_side_pes(SideStream& side) {
    std::vector<uint8_t> pes;
    pes.swap(side.pes);
    const auto parsed = pes_payload(pes, true);
    if (parsed) {
        if (parsed->hasPtsField) {
            // Each side stream keeps its own wrap state, so its timestamps unwrap independently of
            // the active stream.
            const int64_t pts = unwrap_timestamp(side.ptsWrap, read_pts(pes.data()));
            queue_side_pes(side, true, pts, parsed->payload);
        } else {
            queue_side_pes(side, false, -1, parsed->payload);
        }
    }
    // Keep the storage for the next PES.
    pes.clear();
    side.pes.swap(pes);
}

void push_side_payload(TsDemuxer& d, uint16_t pid, bool unitStart, uint8_t counter, Bytes payload) {
    // Probing runs before the side-stream lookup, so a lone audio track without a side stream is
    // still probed.
    if (unitStart) probe_audio_track(d, pid, payload);
    SideStream* side = side_stream_of(d, pid);
    if (!side) return;
    if (side->hasContinuityCounter) {
        // A repeated counter marks a duplicate packet and is dropped without touching the state.
        // Any other jump (the counter wraps 15 → 0) discards the partial PES.
        if (counter == side->lastContinuityCounter) return;
        if (counter != ((side->lastContinuityCounter + 1) & 0x0F)) side->pes.clear();
    }
    side->hasContinuityCounter = true;
    side->lastContinuityCounter = counter;
    if (unitStart) {
        // A new unit start finishes whatever was buffered, even if the declared length was never
        // reached.
        if (!side->pes.empty()) finish_side_pes(*side);
        side->pes.assign(payload.begin(), payload.end());
    } else {
        // Continuation bytes arriving with no PES started are dropped until the next unit start.
        if (side->pes.empty()) return;
        if (side->pes.size() + payload.size() > kMaxSidePesBytes) {
            side->pes.clear();
            return;
        }
        side->pes.insert(side->pes.end(), payload.begin(), payload.end());
    }
    const size_t declared = declared_pes_length(side->pes);
    // Finishes as soon as the declared length is complete, instead of waiting for the next unit
    // start.
    if (declared != 0 && side->pes.size() >= declared + 6) finish_side_pes(*side);
}

// The active PID's packets go to the main assembler, not to push_side_payload. Mirroring each
// active PES here keeps that track's history continuous, so a later switch back can replay it.
void mirror_active_audio_pes(TsDemuxer& d, bool hasPts, int64_t pts, Bytes payload) {
    const uint16_t pid = d.audio ? d.audio->pid : 0;
    if (SideStream* side = side_stream_of(d, pid)) queue_side_pes(*side, hasPts, pts, payload);
}

// Must run before any packets of the new PID are routed, because it moves the in-progress PES and
// continuity state between the assembler and the side streams in both directions.
void select_audio_pid(TsDemuxer& d, uint16_t pid, CodecKind codec) {
    // Park the active stream's assembly state in its side stream, so a switch back goes on
    // without a continuity gap or a lost PES.
    if (d.audio) {
        if (SideStream* parked = side_stream_of(d, d.audio->pid)) {
            parked->hasContinuityCounter = d.audio->hasContinuityCounter;
            parked->lastContinuityCounter = d.audio->lastContinuityCounter;
            parked->ptsWrap = d.audio->ptsWrap;
            parked->pes = std::move(d.audio->pes);
        }
    }
    PesAssembler audio;
    audio.pid = pid;
    audio.codec = codec;
    // A fresh splitter is built on every switch, so frames never mix codecs or carry state across
    // tracks.
    audio.audioSplit = es::make_audio_splitter(codec);
    if (SideStream* side = side_stream_of(d, pid)) {
        audio.hasContinuityCounter = side->hasContinuityCounter;
        audio.lastContinuityCounter = side->lastContinuityCounter;
        // Continuity now belongs to the active assembler. Clearing the flag makes the side stream
        // restart its check when the PID is parked again.
        side->hasContinuityCounter = false;
        audio.ptsWrap = side->ptsWrap;
        audio.pes = std::move(side->pes);
        // A moved-from vector is only valid but unspecified, so it is cleared explicitly.
        side->pes.clear();
    }
    d.audio = std::move(audio);
    d.summary.audioPid = pid;
}

// Starts at the last queued PES whose PTS is at or before playPosition, or at index 0 if there is
// none. Frames that end by playPosition are then cut. For example, with queued PTS 100, 200, 300
// and position 250, replay begins at 200. New frames ending at or before 250 are erased, up to the
// first frame with an unknown end or a later end.
void replay_active_side_stream(TsDemuxer& d, int64_t playPosition) {
    if (!d.audio) return;
    SideStream* side = side_stream_of(d, d.audio->pid);
    if (!side || side->queue.empty()) return;
    size_t from = 0;
    for (size_t i = 0; i < side->queue.size(); ++i)
        if (side->queue[i].hasPts && side->queue[i].pts <= playPosition) from = i;
    // The records stay in the side stream: the splitter copies what it needs.
    const size_t firstNew = d.frames.size();
    for (size_t i = from; i < side->queue.size(); ++i)
        push_audio_pes(d, side->queue[i].hasPts, side->queue[i].pts, side->queue[i].payload);
    size_t drop = 0;
    while (firstNew + drop < d.frames.size()) {
        const int64_t end = es::frame_end_pts(d.frames[firstNew + drop]);
        if (end < 0 || end > playPosition) break;
        ++drop;
    }
    d.frames.erase(d.frames.begin() + static_cast<std::ptrdiff_t>(firstNew),
                   d.frames.begin() + static_cast<std::ptrdiff_t>(firstNew + drop));
}

}  // namespace ts
