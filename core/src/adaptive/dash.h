// The adaptive session of DASH presentations: the session and lane records, segment lists and
// start position, representation choice and lanes, manifest intake, the poll and completions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adaptive/hls.h"
#include "adaptive/hlsx.h"
#include "adaptive/mp4.h"
#include "adaptive/mpd.h"
#include "demux/frame.h"
#include "demux/subs.h"
#include "lists/timeshift.h"

namespace dash {

inline constexpr int64_t kNever = -4611686018427387904LL;  // -2^62
inline constexpr size_t kMaxEarlyBody = 33554432;          // 32 MiB of a request held before its init
inline constexpr size_t kMaxIndexBody = 1048576;           // 1 MiB of a segment index
inline constexpr size_t kMaxManifestText = 1048576;        // 1 MiB of manifest text fed in chunks
inline constexpr size_t kMaxSegmentsPerList = 100000;
inline constexpr uint64_t kResourceChunk = 2097152;

struct Segment {
    std::optional<std::pair<uint64_t, uint64_t>> range;  // offset, length
    bool templated = false;
    uint64_t time = 0;
    uint64_t time_duration = 0;
    uint64_t number = 0;
    std::string url;
    int64_t start_ms = 0;
    int64_t duration_ms = 0;
    bool predicted = false;
};

struct IndexRequest {
    std::string url;
    std::vector<uint8_t> body;
    std::pair<uint64_t, uint64_t> range;
    uint32_t request_id = 0;
    bool overflowed = false;  // a chunk would have passed the cap: the body is discarded
};

struct Lane {
    mp4::Reader reader;
    std::optional<int64_t> period_end_ms;
    mpd::Representation representation;
    size_t period_index = 0;
    size_t set_index = 0;
    int64_t period_start_ms = 0;
    std::optional<int64_t> last_queued_start_ms;
    std::optional<int64_t> predicted_start_ms;
    // Set while segments addressed by number were queued by prediction beyond what the manifest
    // has listed: every number up to this one is queued or fetched. A predicted start can miss
    // the listed one (durations vary), so listed segments are told new by number until the
    // manifest lists this one.
    std::optional<uint64_t> predicted_through_number;
    std::optional<int64_t> last_pts_90k;
    std::optional<Segment> last_segment;
    uint32_t in_flight_id = 0;
    std::optional<Segment> in_flight;
    std::string init_url;
    uint8_t init_kind = 2;  // 2 none, 1 ranged, 0 whole
    uint64_t init_offset = 0;
    uint64_t init_length = 0;
    std::string resource_url;
    uint64_t resource_offset = 0;
    uint8_t resource_state = 2;  // 0 single resource, length unknown; 1 length known; 2 segments
    uint64_t resource_length = 0;
    std::deque<Segment> segments;
    FrameQueue frames;
    std::deque<mp4::TextSample> text_samples;
    std::optional<std::vector<uint8_t>> early_body;
    uint32_t early_body_id = 0;
    uint8_t early_body_state = 2;  // 2 arriving, 1 completed, 0 failed
    bool early_body_overflowed = false;  // passed the cap: discarded whole, its request counts as failed
    bool feeding = false;
    uint32_t feed_id = 0;
    uint32_t init_state = 2;  // 0 to fetch, 1 requested, 2 done or none
    uint32_t init_id = 0;
    uint64_t received = 0;
    int64_t next_start_ms = 0;
    int64_t next_attempt_ms = 0;
    int64_t request_started_ms = 0;
    int64_t last_download_ms = 0;
    uint32_t failures = 0;
    bool is_video = false;
    bool text = false;
    bool primed = false;
    bool ended = false;  // a single resource fetched whole or a lane given up: no more frames will come
};

struct AudioEntry {
    size_t set_index = 0;
    std::string lang;  // lower case
    uint32_t channels = 0;
    CodecKind codec = CodecKind::Aac;
};

struct SubtitleEntry {
    size_t set_index = 0;
    std::string label;
};

using VideoEntry = hls::VideoTrack;

struct Session {
    std::optional<timeshift::TimeshiftWindow> timeshift;
    std::optional<size_t> subtitle_choice;
    std::optional<int64_t> origin_ms;
    std::optional<int64_t> duration_ms;
    std::optional<int64_t> start_position_ms;
    std::optional<size_t> video_choice;
    std::optional<mpd::Manifest> manifest;
    std::optional<Lane> video;
    std::optional<Lane> audio;
    std::optional<Lane> previous_audio;
    std::optional<Lane> subtitles;
    std::string manifest_url;
    std::string address_key;
    std::vector<mp4::KeyPair> keys;
    std::vector<AudioEntry> audio_sets;
    std::vector<SubtitleEntry> subtitle_tracks;
    subs::SubtitleOutput subtitle_output;  // cues and pictures of the subtitle lane, until the entries take them
    std::string video_key;
    std::vector<VideoEntry> video_tracks;
    std::vector<IndexRequest> index_requests;
    std::optional<std::string> error;
    std::optional<std::string> ts_subtitle_label;
    bool manifest_pending = false;
    uint32_t manifest_request_id = 0;
    std::string manifest_text;        // manifest bytes fed through the data entry
    bool manifest_text_overflowed = false;
    int64_t start_ms = 0;
    int64_t manifest_retry_at_ms = 0;
    int64_t manifest_fetched_ms = kNever;
    int64_t last_new_segment_ms = -1;
    size_t previous_audio_choice = 0;
    int64_t buffered_ms = 0;
    size_t audio_choice = 0;
    int64_t live_delay_ms = 0;
    int64_t clock_offset_ms = 0;
    std::unique_ptr<hlsx::Session> hlsx;  // present once the first text was an HLS playlist
    uint32_t height_caps = 0;
    uint32_t manifest_failures = 0;
    uint32_t next_request_id = 1;
    uint32_t audio_codec_prefs = 0;
    bool on_demand = false;
    bool audio_chosen = false;
    bool demux_option = false;
    bool flag_a = false;
    uint8_t mode = 0;
    bool audio_switched = false;  // written once by the next poll
};

enum class LaneSlot : uint8_t { Video = 0, Audio = 1, Subtitles = 2, PreviousAudio = 3 };

// Record and timing.
Session session_new(std::string_view address, std::string_view keyList, uint32_t heightCaps, bool onDemand, int64_t startMs);
std::vector<mp4::KeyPair> parse_key_list(std::string_view keyList);
int64_t wall_clock_ms(int64_t offset);
// Replaces the system clock behind wall_clock_ms (null restores it): lets a driver run live
// presentations on a simulated clock.
void set_wall_clock_source(int64_t (*source)());
int64_t segment_duration_ms(const Session& s);
struct RetryDecision {
    bool retry = false;
    int64_t delay_ms = 1000;
};
RetryDecision may_retry_segment(uint32_t failures, int64_t lastDownloadMs, std::optional<int64_t> position,
                                int64_t startMs, int64_t durationMs);
std::optional<LaneSlot> lane_for_request(const Session& s, uint32_t id);
std::optional<Lane>& lane_at(Session& s, LaneSlot slot);
uint32_t issue_id(Session& s);
bool lanes_have_work(const Session& s);
bool clock_driven(const Lane& lane);

// Segment lists and start position.
std::vector<Segment> segment_list(const mpd::Manifest& m, const Lane& lane, int64_t now, std::optional<int64_t> after);
// Steps 6 to 14 of applying a manifest; false when the application ended (message or retry).
bool apply_start_position(Session& s, int64_t now);
bool append_new_segments(Session& s, Lane& lane, int64_t serverNow);
// Whether the lane's segment addresses carry their number (a template media pattern with $Number$).
bool addressed_by_number(const Lane& lane);
void place_lane_at(Session& s, Lane& lane, int64_t position);
void set_time_origin(const Session& s, Lane& lane);

// Representation choice and lanes.
struct VideoChoice {
    std::optional<size_t> set_index;
    std::optional<mpd::Representation> representation;
    std::optional<std::string> message;
};
VideoChoice choose_video(const std::vector<mpd::AdaptationSet>& sets, uint32_t heightCaps, std::string_view videoKey);
struct VideoCandidate {
    size_t set_index = 0;
    const mpd::Representation* representation = nullptr;
};
std::vector<VideoCandidate> video_tracks(const std::vector<mpd::AdaptationSet>& sets, uint32_t heightCaps,
                                         std::vector<VideoEntry>* menu);
std::vector<AudioEntry> audio_tracks(const std::vector<mpd::AdaptationSet>& sets);
std::vector<SubtitleEntry> subtitle_tracks(const std::vector<mpd::AdaptationSet>& sets);
std::optional<mpd::Representation> highest_bandwidth(const std::vector<mpd::Representation>& reps);
bool is_playable_video_codec(std::string_view codecs);
struct Place {
    size_t period_index = 0;
    size_t set_index = 0;
    int64_t period_start_ms = 0;
    std::optional<int64_t> period_end_ms;
};
Place place_of(const mpd::Manifest& m, size_t periodIndex, size_t setIndex);
// A representation without segments of its own (a single resource whose index is not read): its
// lane streams the whole resource in chunks instead of fetching segments.
bool streams_whole_resource(const mpd::Representation& rep);
Lane new_lane(bool isVideo, const std::vector<mp4::KeyPair>& keys, const mpd::Representation& rep, const Place& place);
Lane new_text_lane(const std::vector<mp4::KeyPair>& keys, const mpd::Representation& rep, const Place& place);
void apply_manifest(Session& s, int64_t now);
// playPosition90k: the frame time playback stands at, when the caller knows it.
bool select_audio_track(Session& s, size_t index, std::optional<int64_t> playPosition90k = std::nullopt);
std::optional<Lane> select_subtitle_track(Session& s, size_t index, int64_t position);
void feed_lane(Lane& lane, uint32_t id, std::span<const uint8_t> bytes);
void apply_lane_messages(Session& s);

// Intake, poll and completion.
void on_manifest(Session& s, uint32_t requestId, std::string_view text, std::string_view finalUrl, int64_t now,
                 int64_t serverDateMs);
std::string requests_json(Session& s, int64_t now, int64_t bufferedMs);
// A failed manifest fetch: retried after 1 to 5 s, then the session gives up.
void manifest_fetch_failed(Session& s, int64_t now);
void complete(Session& s, uint32_t requestId, int32_t status, int64_t now);
// The data entry's routing of one chunk of a fetch body.
void feed(Session& s, uint32_t requestId, std::span<const uint8_t> bytes);
std::optional<std::vector<IndexEntry>> read_segment_index(std::span<const uint8_t> body, uint64_t rangeOffset);
void restore_previous_audio(Session& s);

}  // namespace dash
