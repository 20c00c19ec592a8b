// HLS with separate renditions, run inside an adaptive session: the master playlist, up to three
// lanes (main variant, audio rendition, previous audio rendition during a switch) each with its
// media playlist, segment queue and demuxer, a WebVTT subtitle tracker, and the scheduling that
// turns them into fetch lists.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adaptive/hls.h"
#include "adaptive/mp4.h"
#include "demux/frame.h"
#include "demux/packed.h"
#include "demux/subs.h"
#include "demux/ts.h"
#include "demux/webvtt.h"

namespace hlsx {

inline constexpr size_t kMaxEarlyBody = 33554432;  // 32 MiB of a segment held before its init
inline constexpr uint32_t kMaxFailures = 5;

using QueuedSegment = hls::QueuedSegment;

// A place in a playlist's time line: its start, the playlist time after it, and when it was read.
struct TimePoint {
    int64_t start_ms = 0;
    int64_t remaining_ms = 0;
    int64_t set_at = 0;
};

enum class DemuxKind : uint8_t { TransportStream = 0, Mp4 = 1, Packed = 2 };
enum class LaneId : uint8_t { Main = 0, Audio = 1, PreviousAudio = 2 };
enum class FailureKind : uint8_t { Playlist, Segment };

struct Stash {
    hls::MediaPlaylist playlist;
    std::string url;
    int64_t now = 0;
};

struct Lane {
    std::string playlist_url;
    std::optional<uint32_t> playlist_request;
    int64_t reload_ms = 6000;
    int64_t reload_at = -1;
    int64_t retry_at = 0;
    uint64_t next_sequence = 0;
    int64_t last_new_segment_at = -1;
    uint32_t playlist_failures = 0;
    uint32_t segment_failures = 0;
    std::deque<QueuedSegment> queue;
    std::optional<std::string> init_url;
    std::optional<hls::ByteRange> init_range;
    uint8_t init_state = 0;  // 0 nothing to fetch or done, 1 to fetch, 2 in flight

    // The demuxer, made when the first playlist arrives.
    DemuxKind kind = DemuxKind::TransportStream;
    std::unique_ptr<ts::TsDemuxer> ts;
    std::unique_ptr<packed::PackedAudioState> packed;
    std::unique_ptr<mp4::Reader> mp4_main;
    std::unique_ptr<mp4::Reader> mp4_audio;  // a main lane's own audio track
    std::optional<std::vector<uint8_t>> sniff;  // first bytes of an audio lane, until its format is known

    bool is_main = false;
    bool carries_audio = false;
    bool playlist_seen = false;
    bool ended = false;
    bool started = false;
    bool gave_up = false;  // a previous-audio lane that failed for good: it takes no further requests
    std::optional<Stash> stash;
    int64_t fetched_ms = 0;
    int64_t last_download_ms = 0;

    // Scheduler bookkeeping.
    std::optional<TimePoint> fetch_point;
    std::optional<int64_t> last_pts_90k;
    uint32_t segment_request_id = 0;
    std::optional<QueuedSegment> segment_in_flight;
    int64_t request_started_ms = 0;
    uint32_t init_request_id = 0;
    std::optional<std::vector<uint8_t>> early_body;
    uint32_t early_body_id = 0;
    uint8_t early_body_state = 2;  // 2 arriving, 1 its request succeeded, 0 it failed
    bool early_body_overflowed = false;
    FrameQueue frames;
    std::optional<uint32_t> fed_segment_id;
    bool last_segment_ok = true;
};

struct AudioTrack {
    std::string language;  // lower case
    uint32_t channels = 0;
    CodecKind codec = CodecKind::Aac;
};

struct Session {
    std::string master_url;
    int64_t start_position_ms = 0;
    bool vod = false;
    uint32_t height_caps = 0;
    std::string video_key;
    uint32_t next_request_id = 1;
    bool demux_option = false;
    bool ts_flag = false;
    uint8_t ts_mode = 0;
    std::optional<std::string> pending_subtitle_label;
    size_t audio_index = 0;
    bool subtitle_on = false;
    int64_t subtitle_index = -1;

    std::vector<hls::VideoTrack> video_tracks;
    std::optional<size_t> video_track_selected;
    std::vector<std::string> audio_urls;
    std::vector<AudioTrack> audio_tracks;
    std::vector<hls::SubtitleRendition> subtitle_renditions;

    std::optional<Lane> main;
    std::optional<Lane> audio;
    std::optional<Lane> previous_audio;

    std::optional<TimePoint> anchor;
    std::optional<int64_t> vod_duration_ms;
    std::optional<int64_t> vod_start_ms;
    int64_t live_distance_ms = 6000;
    int64_t buffered_ms = 0;
    size_t previous_audio_index = 0;

    hls::SubtitleTracker subtitles;
    subs::SubtitleOutput cues{hls::kRecentCues};  // the cue list and the keys of recent cues

    std::optional<std::string> error;
    std::optional<std::string> system;
    std::optional<uint32_t> master_request;
    uint32_t master_loads = 0;
    bool loaded = false;
    bool started = false;
    // Fixed by the frame entry when the first frame is taken; subtracted from frames and cues.
    std::optional<int64_t> time_base;
    // Where playback stood when the audio rendition was chosen (frame time, 90 kHz): the new
    // rendition's frames that end by then are dropped by the frame entry.
    std::optional<int64_t> audio_from_90k;
};

// Playlists, lanes and choices.
Session new_session(std::string_view masterUrl, uint32_t heightCaps, bool vod, int64_t startPositionMs, uint32_t nextRequestId);
std::optional<Lane>& lane_at(Session& s, LaneId id);
void load_master(Session& s, std::string_view text, std::string_view finalUrl, int64_t now);
void apply_playlist(Session& s, LaneId id, hls::MediaPlaylist& playlist, std::string_view url, int64_t now);
void start_lane(Session& s, LaneId id, hls::MediaPlaylist& playlist, std::string_view url, int64_t now);
void lane_failed(Session& s, LaneId id, int64_t now, FailureKind kind);
void subtitle_failed(Session& s, int64_t now, FailureKind kind);
// playPosition90k: the frame time playback stands at, when the caller knows it; the new
// rendition starts there. Without it the last reported queue depth says where playback is.
void select_audio(Session& s, size_t index, std::optional<int64_t> playPosition90k = std::nullopt);
bool select_subtitle(Session& s, int64_t index);
void set_demux_option(Session& s, bool option);
// Copies the MPEG-2 and AVS options into the session and its transport-stream main lane.
void set_video_options(Session& s, bool mpeg2Playable, uint8_t avsMode);
void set_message(Session& s, std::string text);
struct RetryDecision {
    bool retry = false;
    int64_t delay_ms = 1000;
};
RetryDecision retry_allowed(std::optional<int64_t> reference, uint32_t failures, int64_t position, int64_t margin,
                            int64_t durationMs);
void check_lanes(Session& s);
// The reference lane: the main lane, else the audio lane.
const Lane* reference_lane(const Session& s);
bool live(const Session& s);
// The main lane's transport-stream demuxer, when the main lane carries a transport stream.
ts::TsDemuxer* main_demuxer(Session& s);

// Segment data of a lane: format sniffing, then the lane's demuxer; frames move to the lane.
void feed_segment(Lane& lane, uint32_t id, std::span<const uint8_t> bytes);
void parse_segment(Lane& lane, uint32_t id, std::span<const uint8_t> bytes);
// The lane's last segment is in: what its demuxer holds back waiting for more bytes comes out.
void finish_input(Lane& lane);

// Scheduling in the adaptive session: texts, the poll, chunks of bodies and outcomes.
void on_text(Session& s, uint32_t requestId, std::string_view text, std::string_view finalUrl, int64_t now);
std::string requests_json(Session& s, int64_t now, int64_t bufferedMs);
void feed(Session& s, uint32_t requestId, std::span<const uint8_t> bytes);
void complete(Session& s, uint32_t requestId, int32_t status, int64_t now);
// The lane's segment duration in ms, as the frame merge sizes its lead window from it.
std::optional<int64_t> segment_duration_ms(const Session& s);
// Takes the waiting cues on the frames' time line; none until the time base is known.
std::optional<std::vector<subs::SessionTextCue>> take_cues(Session& s);

}  // namespace hlsx

namespace dash {
// A subtitle label for a transport-stream lane: "闭路字幕" turns its captions on, any other label
// is the preferred subtitle language.
void choose_ts_subtitle(ts::TsDemuxer& demuxer, std::string_view label);
}  // namespace dash
