// HLS playlists (m3u8): reading into records, address resolution, variant choice, and the plain
// HLS session that schedules fetches the caller carries out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demux/frame.h"
#include "demux/subs.h"
#include "demux/webvtt.h"

namespace hls {

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct InitSection {
    std::string uri;
    std::optional<ByteRange> range;
};

struct Segment {
    std::optional<ByteRange> range;
    std::string uri;
    float duration = 0;  // seconds
    bool discontinuity = false;
    // Its byte range ends past 2^64: it keeps its place in the sequence but is never fetched.
    bool rangeUnreadable = false;
};

struct MediaPlaylist {
    std::optional<int64_t> liveEdgeMs;
    std::optional<InitSection> initSection;
    std::vector<Segment> segments;
    uint64_t mediaSequence = 0;
    uint32_t targetDuration = 0;  // whole seconds
    bool hasInitSection = false;
    bool encrypted = false;
    bool ended = false;
};

struct AudioRendition {
    std::string uri;
    std::string name;
    std::string language;
    uint32_t channels = 0;
    bool isDefault = false;
    CodecKind codec = CodecKind::Aac;
};

struct SubtitleRendition {
    std::string uri;
    std::string name;
    std::string language;
    bool hearingImpaired = false;
};

struct Variant {
    std::string uri;
    std::string codecs;
    std::vector<SubtitleRendition> subtitles;
    std::vector<AudioRendition> audio;  // only when separateAudio
    uint64_t bandwidth = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool separateAudio = false;
};

struct Playlist {
    enum class Form { NotPlaylist, Master, Media };
    Form form = Form::NotPlaylist;
    std::vector<Variant> variants;  // master
    MediaPlaylist media;            // media
};

struct TimelineEntry {
    int64_t durationMs = 0;
    int64_t startMs = 0;
    int64_t remainingMs = 0;
};

struct VideoTrack {
    std::string key;  // height:bandwidth:codec label
    std::string label;
};

struct VariantChoice {
    std::vector<VideoTrack> tracks;  // display order
    std::optional<size_t> chosen;    // index into the variants
    std::optional<size_t> selected;  // index into tracks
};

Playlist parse_playlist(std::string_view text);
std::optional<std::string_view> attribute(std::string_view list, std::string_view name);
std::optional<ByteRange> parse_byte_range(std::string_view value);
std::string resolve_url(std::string_view base, std::string_view reference);
bool codecs_playable(std::string_view codecs);
std::vector<TimelineEntry> segment_timeline(const std::vector<Segment>& segments);
size_t live_start_index(const std::vector<int64_t>& durationsMs, int64_t targetMs);
// The video menu helpers shared with the DASH representation menu.
std::string_view video_codec_label(std::string_view codecs);
std::string track_key(const Variant& v);
std::vector<size_t> order_tracks(const std::vector<const Variant*>& listed);
std::vector<std::string> label_tracks(const std::vector<const Variant*>& tracks);
VariantChoice choose_variant(const std::vector<Variant>& variants, uint32_t heightCaps, std::string_view wantedKey);

// Stateless preview probe: the next playlist or the segment range to fetch for one picture.
std::string probe_preview(std::string_view text, std::string_view address);

// ---- Plain HLS session --------------------------------------------------------------

// A segment address as its playlist wrote it, with the playlist address it is relative to. It is
// resolved only when the segment is fetched: a long playlist costs nothing to resolve when it arrives.
class SegmentAddress {
public:
    SegmentAddress() = default;
    SegmentAddress(std::shared_ptr<const std::string> base, std::string reference)
        : base_(std::move(base)), reference_(std::move(reference)) {}
    std::string resolved() const { return resolve_url(base_ ? *base_ : std::string_view(), reference_); }
    friend bool operator==(const SegmentAddress& address, std::string_view url) { return address.resolved() == url; }

private:
    std::shared_ptr<const std::string> base_;
    std::string reference_;
};

struct QueuedSegment {
    std::optional<ByteRange> range;
    SegmentAddress url;
    int64_t durationMs = 0;
    int64_t startMs = 0;
    int64_t remainingMs = 0;
    int64_t receivedAt = 0;
    bool discontinuity = false;
};

struct SubtitleTracker {
    enum class State { Off, Idle, Fetching };
    State state = State::Off;
    std::optional<QueuedSegment> current;
    std::string url;
    std::deque<QueuedSegment> queue;
    std::optional<uint32_t> pendingPlaylist;
    std::optional<uint32_t> pendingSegment;
    int64_t reloadMs = 6000;
    uint64_t nextSequence = 0;
    int64_t nextReloadAt = -1;
    int64_t nextSegmentAt = -1;
    uint32_t failures = 0;
    bool started = false;
    bool ended = false;
};

struct FetchRequest {
    std::optional<ByteRange> range;
    std::string url;
    uint32_t id = 0;
    bool playlist = false;
    bool discontinuity = false;
};

struct Session {
    std::string currentUrl;
    std::string streamUrl;
    uint32_t heightCaps = 0;
    bool onDemand = false;
    int64_t requestedStartMs = 0;
    bool started = false;
    bool ended = false;
    uint32_t masterDepth = 0;
    int64_t reloadMs = 6000;
    int64_t liveDistanceMs = 0;
    uint64_t nextSequence = 0;
    int64_t nextReloadAt = 0;
    int64_t lastGrowthAt = -1;

    std::deque<QueuedSegment> queue;
    std::optional<QueuedSegment> currentSegment;
    std::optional<uint32_t> pendingPlaylist;
    std::optional<uint32_t> pendingSegment;
    uint32_t nextRequestId = 1;
    std::optional<int64_t> position;
    int64_t positionRemainingMs = 0;
    int64_t positionReceivedAt = 0;
    int64_t bufferedMs = 0;
    int64_t segmentStartedAt = 0;
    int64_t lastDownloadMs = 0;
    int64_t retryAt = 0;
    std::optional<uint64_t> duration;
    std::optional<uint64_t> start;

    uint32_t playlistFailures = 0;
    uint32_t fallbackFailures = 0;
    uint32_t segmentFailures = 0;
    std::optional<std::string> handoverReason;
    bool lanes = false;
    std::optional<std::string> error;

    std::vector<VideoTrack> videoTracks;
    std::optional<size_t> videoSelected;
    std::string wantedVideoKey;
    std::vector<SubtitleRendition> subtitleRenditions;
    std::optional<size_t> subtitleSelected;
    SubtitleTracker subtitleTracker;
    // Cues are remembered for longer than in DASH: a WebVTT segment repeats more around its edges.
    subs::SubtitleOutput subtitleOutput{128};
};

Session new_session(std::string_view address, uint32_t heightCaps, bool onDemand, int64_t startMs);
// The poll: the fetch list answer as JSON.
std::string requests_json(Session& session, int64_t now, int64_t bufferedMs);
// A fetched playlist (main or subtitle) or WebVTT segment text.
void on_playlist(Session& session, uint32_t id, std::string_view text, std::string_view finalUrl, int64_t now);
// Outcome of a fetch: status above 0 success, 0 failure, below 0 the engine cut the fetch short.
void on_response(Session& session, uint32_t id, int32_t status, int64_t now);
// Subtitle choice: a negative or out-of-range position turns subtitles off. True when it changed.
bool select_subtitle(Session& session, int32_t position);

}  // namespace hls
