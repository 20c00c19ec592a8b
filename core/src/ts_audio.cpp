// Hand-over of the demuxer's audio: the active stream's PES, track probing and side streams.
// Until audio framing is in place, each audio PES payload becomes one frame as it stands.
#include <algorithm>

#include "ts.h"

namespace ts {

void push_audio_pes(TsDemuxer& demuxer, bool hasPts, int64_t pts, Bytes payload) {
    if (!demuxer.audio) return;
    EsFrame frame;
    frame.data.assign(payload.begin(), payload.end());
    frame.pts = hasPts ? pts : -1;
    frame.dts = frame.pts;
    frame.kind = 0;
    frame.keyframe = 1;
    frame.codec = demuxer.audio->codec;
    demuxer.frames.push_back(std::move(frame));
}

void probe_audio_track(TsDemuxer& demuxer, uint16_t pid, Bytes) {
    for (TsAudioTrack& track : demuxer.audioTracks) {
        if (track.pid != pid || track.channels != 0 || track.probeCount >= 8) continue;
        ++track.probeCount;
        break;
    }
    update_tracks_settled(demuxer);
}

void push_side_payload(TsDemuxer& demuxer, uint16_t pid, bool unitStart, uint8_t, Bytes payload) {
    if (unitStart) probe_audio_track(demuxer, pid, payload);
}

void mirror_active_audio_pes(TsDemuxer&, bool, int64_t, Bytes) {}

void select_audio_pid(TsDemuxer& demuxer, uint16_t pid, CodecKind codec) {
    PesAssembler audio;
    audio.pid = pid;
    audio.codec = codec;
    demuxer.audio = std::move(audio);
    demuxer.summary.audioPid = pid;
}

}  // namespace ts
