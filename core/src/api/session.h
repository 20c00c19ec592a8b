// The stream session handle: one engine of a kind behind every stream the caller plays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adaptive/dash.h"
#include "demux/flv.h"
#include "demux/frame.h"
#include "demux/ts.h"
#include "pull/rtmp.h"
#include "pull/rtsp.h"

enum class SessionKind : uint64_t {
    RtmpPull = 0,
    RtspPull = 1,
    TransportStream = 2,
    Flv = 3,
    Adaptive = 5,
};

// Opaque to the caller (the flat interface names it); fields in the order the entries rely on.
struct SessionHandle {
    SessionKind kind = SessionKind::TransportStream;
    // The engine of the kind; engines of the other kinds join here as they are built.
    std::unique_ptr<ts::TsDemuxer> tsDemuxer;
    std::unique_ptr<rtmp::Session> rtmpSession;
    std::unique_ptr<rtsp::Session> rtspSession;
    std::unique_ptr<flv::Demuxer> flvDemuxer;
    std::unique_ptr<dash::Session> adaptive;
    std::vector<uint8_t> outputBytes;  // pull kinds: protocol bytes to send
    std::optional<EsFrame> heldFrame;  // the frame last handed out; owns the bytes the caller points at
    std::optional<std::string> sourceKey;
    bool pictureSplit = false;
    bool keepDamagedVideo = false;
    bool mpeg2Playable = false;
    uint8_t avsMode = 0;  // bit 0: AVS+ playable, bit 1: AVS2 playable
    // Adaptive kind: what survives a rebuild, and the decode time last taken from each merged lane.
    std::optional<int32_t> adaptiveAudioChoice;
    uint32_t adaptiveAudioPrefs = 0;
    int64_t mergeLastDts[2] = {0, 0};  // video lane, second lane
};

namespace session {

// A handle of the transport-stream kind with a fresh demuxer.
std::unique_ptr<SessionHandle> new_ts_session();

// A handle of the FLV kind with a fresh demuxer.
std::unique_ptr<SessionHandle> new_flv_session();

// An adaptive handle (DASH) for the manifest address.
std::unique_ptr<SessionHandle> new_adaptive_session(std::string_view address, std::string_view keys, uint32_t heightCaps,
                                                    bool onDemand, int64_t startMs);
// The adaptive kind's next frame: the video lane merged with the audio lane by decode time.
std::optional<EsFrame> take_adaptive_frame(SessionHandle& handle);
// Hands an audio position to the adaptive session's audio choice; 1 when audio output must restart.
// playPosition: the 90 kHz frame time playback stands at, negative when unknown.
uint8_t select_adaptive_audio(SessionHandle& handle, int32_t position, int64_t playPosition = -1);

// A pull handle (RTMP or RTSP) for the address, or null when no client takes it.
std::unique_ptr<SessionHandle> new_pull_session(std::string_view address);

// The frame queues the output entries drain, in order: an RTSP session's inner demuxer first.
std::vector<FrameQueue*> frame_queues_of(SessionHandle& handle);
// The access-unit builder whose groups the frames of the handle name, or null. Tracks,
// subtitles and captions are found by `media_of` (api/session_kinds.h).
video::AccessUnitBuilder* video_builder_of(SessionHandle& handle);

// Stores the decodable codec mask and picks the default audio track by codec; 1 when it changed.
uint8_t set_decodable_codecs(SessionHandle& handle, uint32_t mask);
// Stores picture split in every access-unit builder of the engine.
void set_flag(SessionHandle& handle, bool pictureSplit);
// Passes MPEG-2 playable and AVS mode from the handle to the engine.
void apply_video_options(SessionHandle& handle);

void feed(SessionHandle& handle, const uint8_t* bytes, uint64_t length);
void finish_input(SessionHandle& handle);
void ts_reset(SessionHandle& handle, bool contiguous);
void set_source_key(SessionHandle& handle, std::string_view key);

// Replaces a faulty engine by a fresh one of the same kind, keeping the handle's options.
void reset(SessionHandle& handle);

}  // namespace session
