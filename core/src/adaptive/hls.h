// HLS playlists (m3u8): reading into records, address resolution, variant choice, and the plain
// HLS session that schedules fetches the caller carries out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demux/frame.h"
#include "demux/subs.h"
#include "demux/vtrack.h"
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

using VideoTrack = vtrack::VideoTrackEntry;

struct VariantChoice {
    std::vector<VideoTrack> tracks;  // display order
    std::optional<size_t> chosen;    // index into the variants
    std::optional<size_t> selected;  // index into tracks
};

Playlist parse_playlist(std::string_view text);

// A segment as its playlist lines write it: the address points into the text it was read from.
struct SegmentView {
    std::optional<ByteRange> range;
    std::string_view uri;
    float duration = 0;
    bool discontinuity = false;
    bool rangeUnreadable = false;
};
// Reads a playlist as parse_playlist does, but hands each segment to `each` as it is read
// instead of keeping it (the segments of a text that turns out a master are handed too).
Playlist scan_playlist(std::string_view text, const std::function<void(const SegmentView&)>& each);

// The lines that shape segments (durations, byte ranges, discontinuities, addresses) and the
// state they carry from line to line.
struct SegmentLines {
    enum class Taken { No, Line, Segment };
    // A trimmed, non-empty line: No when it is none of those lines; Segment when it completes
    // a segment, which is then in out.
    Taken take(std::string_view line, SegmentView& out);

    float extinf = 0;
    bool sawExtinf = false;
    bool hasPendingLength = false;
    bool hasPendingOffset = false;
    uint64_t pendingLength = 0;
    uint64_t pendingOffset = 0;
    uint64_t runningEnd = 0;  // of the last sub-range
    bool pendingDiscontinuity = false;
};

// The segments of one playlist, written compactly as the playlist is read: neighbouring segments
// mostly share their duration and most of their address, so a segment costs a few bytes rather
// than a record and an address of its own. Read back in order.
class SegmentList {
public:
    void reserve(size_t bytes) { bytes_.reserve(bytes); }
    void add(const SegmentView& segment);
    size_t size() const { return count_; }

    class Reader {
    public:
        // The next segment (its address valid until the next call), or nothing after the last.
        std::optional<SegmentView> next(const SegmentList& list);

    private:
        size_t at_ = 0;
        std::string uri_;
        float duration_ = 0;
    };

private:
    std::vector<uint8_t> bytes_;
    std::string lastUri_;
    float lastDuration_ = 0;
    size_t count_ = 0;
};
std::optional<std::string_view> attribute(std::string_view list, std::string_view name);
std::optional<ByteRange> parse_byte_range(std::string_view value);
std::string resolve_url(std::string_view base, std::string_view reference);
bool codecs_playable(std::string_view codecs);
std::vector<TimelineEntry> segment_timeline(const std::vector<Segment>& segments);
// A segment's duration on the timeline, and the start of the next segment (saturating).
int64_t segment_duration_ms(float seconds);
int64_t timeline_after(int64_t startMs, int64_t durationMs);
size_t live_start_index(const std::vector<int64_t>& durationsMs, int64_t targetMs);
// A variant as the video menu describes it (the variant keeps the codecs text).
vtrack::VideoRendition rendition_of(const Variant& v);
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

// The segments a session has still to fetch, in order. A playlist's segments join as one run of
// its compact segment list, and each becomes a QueuedSegment only when it is asked for: a long
// on-demand playlist costs no address, record or page per segment when it arrives.
class SegmentQueue {
public:
    bool empty() const { return ready_.empty() && runs_.empty(); }
    size_t size() const;
    // Reading the next segments of a run changes nothing a caller can see: the const forms read too.
    QueuedSegment& front() {
        read_front();
        return ready_.front();
    }
    const QueuedSegment& front() const {
        read_front();
        return ready_.front();
    }
    QueuedSegment& back() { return all().back(); }
    const QueuedSegment& back() const {
        read_all();
        return ready_.back();
    }
    QueuedSegment take_front();
    void pop_front() { take_front(); }
    void push_front(QueuedSegment segment) { ready_.push_front(std::move(segment)); }
    void clear();

    // Queues the segments of a playlist from index `first` on, except those that can never be
    // fetched (count of them): their addresses resolve against base, their timeline ends at
    // totalMs, they were received at receivedAt; markFirst marks the first one a discontinuity.
    struct Run {
        SegmentList segments;
        std::shared_ptr<const std::string> base;
        size_t first = 0;
        size_t count = 0;
        int64_t totalMs = 0;
        int64_t receivedAt = 0;
        bool markFirst = false;
    };
    void append(Run run);

    // Every queued segment as a record, for work that walks or cuts the whole queue.
    std::deque<QueuedSegment>& all();

private:
    struct PendingRun {
        Run run;
        SegmentList::Reader reader;
        size_t index = 0;     // of the segment the reader reads next
        int64_t startMs = 0;  // of the segment the reader reads next
    };
    // Makes the next segment of the first run a record at the back of ready_.
    void read_one() const;
    void read_front() const;
    void read_all() const;

    mutable std::deque<QueuedSegment> ready_;  // ahead of every run
    mutable std::deque<PendingRun> runs_;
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

// Cues are remembered for longer than in DASH: a WebVTT segment repeats more around its edges.
inline constexpr size_t kRecentCues = 128;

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

    SegmentQueue queue;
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
    subs::SubtitleOutput subtitleOutput{kRecentCues};
};

// A playlist segment queued for fetching: its address stays relative to the shared playlist
// address until it is fetched.
QueuedSegment queued_segment(Segment& segment, const TimelineEntry& t, const std::shared_ptr<const std::string>& base,
                             int64_t now);

// The WebVTT subtitle tracker, shared by the plain HLS session and HLS with renditions.
void restart_subtitles(SubtitleTracker& t, std::string url);
void stop_subtitles(SubtitleTracker& t);
// A failed subtitle fetch: the next try waits a second per failure; more than 5 turn the tracker
// off. A failed segment goes back to the front of the queue when requeue is set.
void subtitle_fetch_failed(SubtitleTracker& t, bool playlist, bool requeue, int64_t now);
// A fetched subtitle playlist; noReload when the stream will not grow any more.
void take_subtitle_playlist(SubtitleTracker& t, std::string_view text, std::string_view finalUrl, int64_t now, bool noReload);
// A fetched WebVTT segment: cues not delivered recently join the output. False when the text is
// not WebVTT.
bool take_subtitle_segment(SubtitleTracker& t, subs::SubtitleOutput& out, std::string_view text);
// The queued subtitle segment due for a playback mark: segments ending before windowStart are
// dropped; the next one is taken out when it starts by mark + the reload interval. Times are
// playlist positions, or for live streams distances behind the live edge.
std::optional<QueuedSegment> due_subtitle_segment(SubtitleTracker& t, bool live, int64_t mark, int64_t windowStart, int64_t now);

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
