// The WebVTT subtitle tracker of HLS sessions: the subtitle playlist, its segment queue, the
// segment due for the playback point, failures, and the cues with repeats dropped.
#include <memory>

#include "adaptive/hls.h"

namespace hls {
// The segment's address is moved out, so the segment passed in must not be used for its address
// afterwards.
QueuedSegment queued_segment(Segment& segment, const TimelineEntry& t, const std::shared_ptr<const std::string>& base,
                             int64_t now) {
    QueuedSegment q;
    q.range = segment.range;
    q.url = SegmentAddress(base, std::move(segment.uri));
    q.durationMs = t.durationMs;
    q.startMs = t.startMs;
    q.remainingMs = t.remainingMs;
    q.receivedAt = now;
    q.discontinuity = segment.discontinuity;
    return q;
}

// Replaces the whole tracker, so the playlist and the first segment are both due at once.
void restart_subtitles(SubtitleTracker& t, std::string url) {
    t = SubtitleTracker{};
    t.state = SubtitleTracker::State::Idle;
    t.url = std::move(url);
    t.nextReloadAt = 0;
    t.nextSegmentAt = 0;
}

void stop_subtitles(SubtitleTracker& t) { t = SubtitleTracker{}; }

// The sixth consecutive failure turns the tracker off. Playlist failures delay the next reload by
// failures×1000 ms; segment failures delay the next segment the same way, and put it back only
// when requeue is set.
void subtitle_fetch_failed(SubtitleTracker& t, bool playlist, bool requeue, int64_t now) {
    if (t.state == SubtitleTracker::State::Off) return;
    ++t.failures;
    if (t.failures > 5) {
        stop_subtitles(t);
        return;
    }
    if (playlist) {
        t.nextReloadAt = now + int64_t(t.failures) * 1000;
        return;
    }
    t.nextSegmentAt = now + int64_t(t.failures) * 1000;
    if (requeue && t.current) t.queue.push_front(std::move(*t.current));
    t.current.reset();
    t.state = SubtitleTracker::State::Idle;
}

void take_subtitle_playlist(SubtitleTracker& t, std::string_view text, std::string_view finalUrl, int64_t now, bool noReload) {
    Playlist pl = parse_playlist(text);
    // Anything but a media playlist counts as a failed playlist fetch.
    if (pl.form != Playlist::Form::Media) {
        subtitle_fetch_failed(t, true, false, now);
        return;
    }
    MediaPlaylist& media = pl.media;
    // Encrypted or fMP4 subtitle playlists cannot be read here, so the tracker is turned off.
    if (media.encrypted || media.hasInitSection) {
        stop_subtitles(t);
        return;
    }
    t.failures = 0;
    t.url = std::string(finalUrl);
    t.reloadMs = media.targetDuration == 0 ? 1000 : int64_t(media.targetDuration) * 1000;
    t.ended = media.ended;
    const uint64_t count = media.segments.size();
    // The sequence restarts at the playlist's first segment on the first load, when it falls
    // behind, or when it is more than 100 past the end, with the queue emptied.
    if (!t.started || t.nextSequence < media.mediaSequence || t.nextSequence > media.mediaSequence + count + 100) {
        t.started = true;
        t.nextSequence = media.mediaSequence;
        t.queue.clear();
    }
    const std::vector<TimelineEntry> timeline = segment_timeline(media.segments);
    bool grew = false;
    const auto base = std::make_shared<const std::string>(finalUrl);
    for (size_t i = 0; i < media.segments.size(); ++i) {
        const uint64_t sequence = media.mediaSequence + i;
        if (sequence < t.nextSequence) continue;
        t.nextSequence = sequence + 1;
        // Unreadable segments still move the sequence past them, so they are skipped for good.
        if (media.segments[i].rangeUnreadable) continue;
        QueuedSegment q = queued_segment(media.segments[i], timeline[i], base, now);
        // Subtitle segments never carry discontinuities into the queue.
        q.discontinuity = false;
        t.queue.push_back(std::move(q));
        grew = true;
    }
    // Ended playlists and sessions without reloads are read once; otherwise reloading follows the
    // main playlist's rule of full or half the reload time.
    if (media.ended || noReload) t.nextReloadAt = -1;
    else t.nextReloadAt = now + (grew ? t.reloadMs : t.reloadMs / 2);
}

bool take_subtitle_segment(SubtitleTracker& t, subs::SubtitleOutput& out, std::string_view text) {
    std::optional<std::vector<webvtt::TextCue>> cues = webvtt::parse(text);
    // On a parse failure the current segment is left in place for the failure handler to put back.
    if (!cues) return false;
    t.current.reset();
    t.state = SubtitleTracker::State::Idle;
    t.failures = 0;
    for (webvtt::TextCue& cue : *cues) {
        const int64_t start = cue.start;
        subs::add_text_cue(out, std::move(cue.text), start, start + cue.duration);
    }
    return true;
}

std::optional<QueuedSegment> due_subtitle_segment(SubtitleTracker& t, bool live, int64_t mark, int64_t windowStart, int64_t now) {
    auto entry_end = [&](const QueuedSegment& q) { return live ? q.receivedAt - q.remainingMs - now : q.startMs + q.durationMs; };
    while (!t.queue.empty() && entry_end(t.queue.front()) < windowStart) t.queue.pop_front();
    if (t.queue.empty()) return std::nullopt;
    const QueuedSegment& front = t.queue.front();
    const int64_t entryStart = live ? front.receivedAt - front.remainingMs - front.durationMs - now : front.startMs;
    // The front segment is due only when it starts no later than one reload time past the mark;
    // otherwise it waits.
    if (entryStart > mark + t.reloadMs) return std::nullopt;
    QueuedSegment due = std::move(t.queue.front());
    t.queue.pop_front();
    return due;
}

}  // namespace hls
