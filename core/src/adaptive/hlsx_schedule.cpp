// Scheduling of HLS with separate renditions inside the adaptive session: which fetched text goes
// where, the poll that turns the lanes and the WebVTT subtitle tracker into the fetch list, body
// chunks and request outcomes.
#include <algorithm>

#include "adaptive/early_body.h"
#include "adaptive/hlsx.h"
#include "base/json.h"

namespace hlsx {
namespace {

// Main comes first, so a segment the main lane issues in this poll moves mainPosition before
// either audio lane is weighed against it.
constexpr LaneId kLanes[] = {LaneId::Main, LaneId::Audio, LaneId::PreviousAudio};

// One fetch handed to the caller. The playlist flag marks bodies that come back as text through
// on_text; subtitle segments use it too. A missing range is written as offset 0 and length 0.
struct Request {
    uint32_t id = 0;
    bool playlist = false;
    std::string url;
    std::optional<hls::ByteRange> range;
};

// Keeps the smallest delay offered, in ms from now. For example, offers of 300 and then 120 leave
// 120. If nothing is offered, the answer's wake is -1.
struct Wake {
    std::optional<int64_t> at;
    void offer(int64_t ms) { at = at ? std::min(*at, ms) : ms; }
};

// Ids run from 1 upward and wrap from 0xFFFFFFFF back to 1, so 0 is never handed out. A stored
// next id of 0 is treated as 1.
uint32_t issue_id(Session& s) {
    if (s.next_request_id == 0) s.next_request_id = 1;
    const uint32_t id = s.next_request_id;
    s.next_request_id = id == 0xFFFFFFFFu ? 1 : id + 1;
    return id;
}

// Where a lane's next segment starts: a playlist position, or for live streams the (negative)
// distance behind the live edge, which grows nearer to 0 as the lane gets ahead.
std::optional<int64_t> position_of(const Session& s, const Lane& lane, int64_t now) {
    // Live example: a segment received at set_at 10000 with remaining_ms 4000, seen at now 12000,
    // gives 10000 - 4000 - 12000 = -6000. For VOD the value is start_ms, which the scheduler sets
    // to the end of the last segment it issued.
    if (!lane.fetch_point) return std::nullopt;
    const TimePoint& fp = *lane.fetch_point;
    if (!live(s)) return fp.start_ms;
    return fp.set_at - fp.remaining_ms - now;
}

bool has_work(const Lane& lane) { return !lane.queue.empty() || lane.segment_in_flight; }

// A lane that gave up counts as finished even when it never started, so it holds nothing back.
bool finished(const Lane& lane) {
    return lane.ended && (lane.started || lane.gave_up) && !has_work(lane) && !lane.playlist_request;
}

// Step 2 of the poll: retires the previous audio lane once the new one has caught up.
bool finish_audio_switch(Session& s, int64_t buffered) {
    // The point is the playback position in 90 kHz ticks: the reference lane's last pts minus the
    // reported depth. For example, pts 900000 with 2000 ms buffered gives 720000. The old lane
    // stays while the new audio reaches less than one second (90000 ticks) past that point, unless
    // the new lane has run out or the old one has nothing more. With no reference pts the switch
    // completes at once.
    if (!s.previous_audio || !s.audio || s.audio->frames.empty()) return false;
    const Lane& reference = s.main ? *s.main : *s.previous_audio;
    const Lane& previous = *s.previous_audio;
    const Lane& audio = *s.audio;
    if (reference.last_pts_90k) {
        const int64_t point = *reference.last_pts_90k - std::max<int64_t>(0, buffered) * 90;
        const bool ranOut = audio.ended && !has_work(audio);
        const bool previousGoesOn = !previous.frames.empty() || has_work(previous);
        if (audio.frames.back().pts < point + 90000 && !ranOut && previousGoesOn) return false;
    }
    s.previous_audio.reset();
    return true;
}

// Text that is not a media playlist counts as a playlist failure of the lane. An empty final URL
// keeps the lane's current playlist URL as the base for relative segment URIs.
void take_lane_playlist(Session& s, LaneId id, std::string_view text, std::string_view finalUrl, int64_t now) {
    hls::Playlist pl = hls::parse_playlist(text);
    if (pl.form != hls::Playlist::Form::Media) {
        lane_failed(s, id, now, FailureKind::Playlist);
        return;
    }
    const std::string url = finalUrl.empty() ? lane_at(s, id)->playlist_url : std::string(finalUrl);
    apply_playlist(s, id, pl.media, url, now);
}

// The wake value is a delay in ms, or -1 for none. Duration and start are sent together when the
// VOD duration is known; otherwise only a known start is sent, as replay_start_ms. Negative values
// are clamped to 0.
void write_answer(std::string& out, const Session& s, const std::vector<Request>& requests, int64_t wake, bool ended,
                  bool switched) {
    out = "{\"requests\":[";
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(r.id) + ",\"playlist\":" + (r.playlist ? "true" : "false") + ",\"url\":";
        json::escape_into(out, r.url);
        out += ",\"offset\":" + std::to_string(r.range ? r.range->offset : 0) +
               ",\"length\":" + std::to_string(r.range ? r.range->length : 0) + "}";
    }
    out += "],\"wake\":" + std::to_string(wake);
    if (ended) out += ",\"ended\":true";
    if (s.vod_duration_ms && s.vod_start_ms) {
        out += ",\"duration_ms\":" + std::to_string(std::max<int64_t>(0, *s.vod_duration_ms)) +
               ",\"start_ms\":" + std::to_string(std::max<int64_t>(0, *s.vod_start_ms));
    } else if (s.vod_start_ms) {
        out += ",\"replay_start_ms\":" + std::to_string(std::max<int64_t>(0, *s.vod_start_ms));
    }
    if (s.error) {
        out += ",\"error\":";
        json::escape_into(out, *s.error);
    }
    if (s.system) {
        out += ",\"system\":";
        json::escape_into(out, *s.system);
    }
    if (switched) out += ",\"audio_switched\":true";
    out += '}';
}

// A playlist whose reload time has come is asked for; until then the caller is woken for it.
void playlist_when_due(Session& s, const std::string& url, std::optional<uint32_t>& pending, int64_t& reloadAt, int64_t now,
                       Wake& wake, std::vector<Request>& requests) {
    // A negative reloadAt means no reload is scheduled. It is set to -1 once the request goes out,
    // and pending blocks a second request until the completion clears it. The wake delay is at
    // least 1 ms.
    if (pending || reloadAt < 0) return;
    if (now < reloadAt) {
        wake.offer(std::max<int64_t>(1, reloadAt - now));
        return;
    }
    Request r{issue_id(s), true, url, std::nullopt};
    pending = r.id;
    reloadAt = -1;
    requests.push_back(std::move(r));
}

void schedule_lanes(Session& s, int64_t now, Wake& wake, std::vector<Request>& requests) {
    std::optional<int64_t> mainPosition = s.main ? position_of(s, *s.main, now) : std::nullopt;
    // A lane that has fetched all it ever will holds no one back.
    std::optional<int64_t> otherPosition;
    // While an audio switch runs, the caller still takes audio from the previous lane, so that
    // lane is the one the main lane must not outrun.
    const std::optional<Lane>& other = s.previous_audio ? s.previous_audio : s.audio;
    if (other && !finished(*other)) otherPosition = position_of(s, *other, now);
    for (LaneId id : kLanes) {
        std::optional<Lane>& slot = lane_at(s, id);
        if (!slot) continue;
        Lane& lane = *slot;
        // Playlist reloads go on for lanes that have not started or have given up; only segment
        // fetching stops for them.
        playlist_when_due(s, lane.playlist_url, lane.playlist_request, lane.reload_at, now, wake, requests);
        if (!lane.started || lane.gave_up) continue;
        // retry_at is the backoff that lane_failed set after a failed segment or initialisation.
        if (now < lane.retry_at) {
            wake.offer(std::max<int64_t>(1, lane.retry_at - now));
            continue;
        }
        // State 1 means an initialisation section is still needed. The request is issued once and
        // state 2 waits for its completion; a failure there sets the state back to 1.
        if (lane.init_state == 1 && lane.init_url) {
            Request r{issue_id(s), false, *lane.init_url, lane.init_range};
            lane.init_state = 2;
            lane.init_request_id = r.id;
            requests.push_back(std::move(r));
        }
        // A segment body that arrived before its initialisation is held in early_body. No further
        // segment is issued until that initialisation resolves.
        if (lane.segment_in_flight || lane.queue.empty() || (lane.init_state != 0 && lane.early_body)) continue;
        // The audio lane acts as primary when there is no main lane.
        const bool primary = id == LaneId::Main || !s.main;
        const std::optional<int64_t> own = position_of(s, lane, now);
        bool issue = false;
        if (primary) {
            // The target is the reload interval clamped to 2–10 s, or the live distance capped at
            // 10 s, whichever is larger. For example, reload 6000 and distance 3000 give 6000. At
            // 7000 ms buffered the lane waits 1050 ms. Below the target it fetches unless it would
            // get more than one reload interval ahead of the other lane.
            const int64_t target = std::max(std::clamp<int64_t>(lane.reload_ms, 2000, 10000), std::min<int64_t>(s.live_distance_ms, 10000));
            if (!own) issue = true;
            else if (s.buffered_ms >= target) wake.offer(std::max<int64_t>(1, s.buffered_ms - target + 50));
            else issue = !otherPosition || *own <= *otherPosition + lane.reload_ms;
        } else {
            // Once the main lane has fetched its last segment, the audio fetches what remains.
            issue = !own || (mainPosition && *own < *mainPosition) || finished(*s.main);
        }
        if (!issue) continue;
        QueuedSegment segment = std::move(lane.queue.front());
        lane.queue.pop_front();
        // Each segment adds at least 1 ms, so zero-length segments still advance fetched_ms. The
        // same amount is taken back when a failed segment is requeued.
        lane.fetched_ms += std::max<int64_t>(1, segment.durationMs);
        // The fetch point is the end of this segment, so position_of reports where the next one
        // starts.
        lane.fetch_point = TimePoint{segment.startMs + segment.durationMs, segment.remainingMs, segment.receivedAt};
        Request r{issue_id(s), false, segment.url.resolved(), segment.range};
        lane.segment_request_id = r.id;
        lane.segment_in_flight = std::move(segment);
        lane.request_started_ms = now;
        requests.push_back(std::move(r));
        // This refresh lets the audio lanes, which come later in this loop, compare against the
        // position just issued.
        if (primary) mainPosition = position_of(s, lane, now);
    }
}

// How far the main lane's demuxed media reaches beyond the playback point, in ms: the depth the
// caller reported queued ahead of its clock, and what this session demuxed but has not handed to
// it yet (the frame merge holds a lane's frames back while the other lane lags, and a busy caller
// takes them late). Never less than the reported depth.
int64_t depth_beyond_playback(const Session& s) {
    if (!s.main) return s.buffered_ms;
    const Lane& main = *s.main;
    std::optional<int64_t> oldest, newest = main.last_pts_90k;
    // Frames with a negative pts carry no usable time and are left out. newest starts from the
    // last pts already handed to the caller.
    for (const EsFrame& frame : main.frames) {
        if (frame.pts < 0) continue;
        oldest = oldest ? std::min(*oldest, frame.pts) : frame.pts;
        newest = newest ? std::max(*newest, frame.pts) : frame.pts;
    }
    // The caller's queue ends where the earlier of the two lanes it takes from ends.
    std::optional<int64_t> taken = main.last_pts_90k;
    const std::optional<Lane>& second = s.previous_audio ? s.previous_audio : s.audio;
    if (taken && second && second->last_pts_90k) taken = std::min(*taken, *second->last_pts_90k);
    std::optional<int64_t> point;
    // Example: taken 900000 with 2000 ms buffered gives a point of 720000. A held frame at 990000
    // then yields (990000 - 720000) / 90 = 3000 ms, which beats the reported 2000.
    if (taken) point = *taken - std::max<int64_t>(0, s.buffered_ms) * 90;
    else point = oldest;  // nothing taken yet: playback starts at the first frame held
    if (!point || !newest) return s.buffered_ms;
    return std::max<int64_t>(s.buffered_ms, (*newest - *point) / 90);
}

// Subtitle segments wait for the main lane's fetch point, so position_of below always has a value.
void schedule_subtitles(Session& s, int64_t now, Wake& wake, std::vector<Request>& requests) {
    hls::SubtitleTracker& t = s.subtitles;
    if (t.state == hls::SubtitleTracker::State::Off) return;
    playlist_when_due(s, t.url, t.pendingPlaylist, t.nextReloadAt, now, wake, requests);
    if (!s.main || !s.main->fetch_point || !t.started || t.pendingSegment) return;
    if (now < t.nextSegmentAt) {
        wake.offer(std::max<int64_t>(1, t.nextSegmentAt - now));
        return;
    }
    const bool isLive = live(s);
    const int64_t mark = *position_of(s, *s.main, now);
    const int64_t inFlight = s.main->segment_in_flight ? s.main->segment_in_flight->durationMs : 0;
    // The window reaches back past the caller's buffer and the main segment in flight, plus one
    // reload interval on live or 1 s otherwise. Example: mark -6000, depth 3000, in flight 2000,
    // reload 4000 gives -15000.
    const int64_t windowStart = mark - depth_beyond_playback(s) - inFlight - (isLive ? t.reloadMs : 1000);
    std::optional<hls::QueuedSegment> due = hls::due_subtitle_segment(t, isLive, mark, windowStart, now);
    if (!due) return;
    // The playlist flag is set so that the WebVTT body returns through on_text.
    Request r{issue_id(s), true, due->url.resolved(), due->range};
    t.pendingSegment = r.id;
    t.current = std::move(*due);
    t.state = hls::SubtitleTracker::State::Fetching;
    requests.push_back(std::move(r));
}

// The previous audio lane is not consulted. With both a main and an audio lane, both must be
// finished.
bool session_ended(const Session& s) {
    const Lane* reference = reference_lane(s);
    if (!reference || !finished(*reference)) return false;
    return !(s.main && s.audio) || finished(*s.audio);
}

// The completion of a lane's request; false when the lane does not own the id.
bool complete_lane(Session& s, LaneId id, uint32_t requestId, int32_t status, int64_t now) {
    std::optional<Lane>& slot = lane_at(s, id);
    if (!slot) return false;
    Lane& lane = *slot;
    // Any status of 0 or below is a failure. Negative statuses take the retry paths below, while 0
    // skips the segment.
    const bool ok = status > 0;
    if (lane.playlist_request == requestId) {
        lane.playlist_request.reset();
        if (!ok) lane_failed(s, id, now, FailureKind::Playlist);
        return true;
    }
    // For an MP4 lane, success also needs the reader to be initialised. If it is not, and the
    // reader reports no error, the initialisation is requested again. If the reader did report an
    // error, neither branch runs and check_lanes raises the message.
    if (lane.init_state == 2 && lane.init_request_id == requestId) {
        const bool mp4Lane = lane.kind == DemuxKind::Mp4 && lane.mp4_main;
        const bool read = !mp4Lane || mp4::initialised(*lane.mp4_main);
        if (!ok || (!read && !lane.mp4_main->error)) {
            lane.init_state = 1;
            lane_failed(s, id, now, FailureKind::Segment);
        } else if (read) {
            lane.init_state = 0;
            lane.segment_failures = 0;
            // The held body is fed now that the demuxer can read it. Any early_body_state other
            // than 2 retires the in-flight segment. State 0, set on a failed completion, also
            // counts a segment failure.
            if (lane.early_body) {
                std::vector<uint8_t> body = std::move(*lane.early_body);
                lane.early_body.reset();
                if (!lane.early_body_overflowed) feed_segment(lane, lane.early_body_id, body);
                if (lane.early_body_state != 2) {
                    lane.segment_in_flight.reset();
                    lane.fed_segment_id.reset();
                    if (lane.early_body_state == 0) ++lane.segment_failures;
                }
            }
        }
        return true;
    }
    if (lane.early_body && lane.early_body_id == requestId) {
        // The completion is only recorded here; the segment is retired when its initialisation
        // completes.
        if (!lane.early_body_overflowed) lane.early_body_state = ok ? 1 : 0;
        return true;
    }
    if (!lane.segment_in_flight || lane.segment_request_id != requestId) return false;
    QueuedSegment segment = std::move(*lane.segment_in_flight);
    lane.segment_in_flight.reset();
    lane.fed_segment_id.reset();
    // parse_segment reads this flag to decide whether a PES split across the segment boundary is
    // kept.
    lane.last_segment_ok = ok;
    if (ok) {
        lane.segment_failures = 0;
        lane.last_download_ms = now - lane.request_started_ms;
        // When the lane has ended and has nothing queued or in flight, the transport stream
        // demuxer is flushed of the frames it still holds.
        if (finished(lane)) finish_input(lane);
        return true;
    }
    const int64_t spent = std::max<int64_t>(1, segment.durationMs);
    if (status < 0 && live(s)) {
        std::optional<int64_t> playback;
        // The playback estimate is the reference lane's fetched time minus the reported buffer and
        // its segment in flight, kept at least 1.
        if (s.buffered_ms > 0 && s.started) {
            const Lane* reference = reference_lane(s);
            const int64_t inFlight = reference->segment_in_flight ? reference->segment_in_flight->durationMs : 0;
            playback = std::max<int64_t>(1, reference->fetched_ms - s.buffered_ms - inFlight);
        }
        // The lane's fetched time and last download time decide whether a retry can finish before
        // playback reaches this segment.
        const RetryDecision d = retry_allowed(playback, lane.segment_failures, lane.fetched_ms, lane.last_download_ms, segment.durationMs);
        if (d.retry) {
            lane.fetched_ms -= spent;
            lane.queue.push_front(std::move(segment));
            lane_failed(s, id, now, FailureKind::Segment);
            // The slot is looked up again because lane_failed can replace the audio lane with the
            // previous one.
            if (std::optional<Lane>& after = lane_at(s, id)) after->retry_at = now + d.delay_ms;
            return true;
        }
    } else if (status < 0) {
        // Outside live, a segment that failed with a negative status is always requeued and
        // retried after the backoff.
        lane.fetched_ms -= spent;
        lane.queue.push_front(std::move(segment));
        lane_failed(s, id, now, FailureKind::Segment);
        return true;
    }
    // The segment is skipped; a fresh playlist soon tells what comes next.
    if (!lane.ended && !lane.playlist_request && (lane.reload_at == -1 || now + 500 < lane.reload_at)) lane.reload_at = now + 500;
    lane_failed(s, id, now, FailureKind::Segment);
    return true;
}

}  // namespace

// Text bodies are matched by request id in this order: subtitle playlist, subtitle segment,
// master, then each lane's playlist. An id that matches nothing is ignored.
void on_text(Session& s, uint32_t requestId, std::string_view text, std::string_view finalUrl, int64_t now) {
    hls::SubtitleTracker& t = s.subtitles;
    if (t.state != hls::SubtitleTracker::State::Off) {
        if (t.pendingPlaylist == requestId) {
            t.pendingPlaylist.reset();
            const Lane* reference = reference_lane(s);
            // The tracker is told the stream has ended when the session is VOD or the reference
            // lane has ended.
            hls::take_subtitle_playlist(t, text, finalUrl.empty() ? std::string_view(t.url) : finalUrl, now,
                                        s.vod || (reference && reference->ended));
            return;
        }
        if (t.pendingSegment == requestId) {
            t.pendingSegment.reset();
            // A body that cannot be taken as a subtitle segment counts as a segment failure.
            if (!hls::take_subtitle_segment(t, s.cues, text)) subtitle_failed(s, now, FailureKind::Segment);
            return;
        }
    }
    if (s.master_request == requestId) {
        s.master_request.reset();
        load_master(s, text, finalUrl.empty() ? std::string_view(s.master_url) : finalUrl, now);
        return;
    }
    for (LaneId id : kLanes) {
        std::optional<Lane>& slot = lane_at(s, id);
        if (slot && slot->playlist_request == requestId) {
            slot->playlist_request.reset();
            take_lane_playlist(s, id, text, finalUrl, now);
            return;
        }
    }
}

std::string requests_json(Session& s, int64_t now, int64_t bufferedMs) {
    // The reported depth is stored first; the scheduling steps and the switch check read it.
    s.buffered_ms = bufferedMs;
    std::string out;
    std::vector<Request> requests;
    // Once an error or system message is set, no more requests go out and no wake is asked for.
    if (s.error || s.system) {
        write_answer(out, s, requests, -1, false, false);
        return out;
    }
    const bool switched = finish_audio_switch(s, bufferedMs);
    Wake wake;
    // Nothing but the master playlist is requested until the session has loaded, and only one
    // master request is outstanding at a time.
    if (!s.loaded && !s.master_request) {
        Request r{issue_id(s), true, s.master_url, std::nullopt};
        s.master_request = r.id;
        requests.push_back(std::move(r));
    } else {
        schedule_lanes(s, now, wake, requests);
        schedule_subtitles(s, now, wake, requests);
    }
    write_answer(out, s, requests, wake.at.value_or(-1), session_ended(s), switched);
    return out;
}

void feed(Session& s, uint32_t requestId, std::span<const uint8_t> bytes) {
    for (LaneId id : kLanes) {
        std::optional<Lane>& slot = lane_at(s, id);
        if (!slot) continue;
        Lane& lane = *slot;
        // Bytes are routed by request id to the initialisation, the in-flight segment or a held
        // early body.
        const bool init = lane.init_state == 2 && lane.init_request_id == requestId;
        const bool segment = lane.segment_in_flight && lane.segment_request_id == requestId;
        const bool early = lane.early_body && lane.early_body_id == requestId;
        if (!init && !segment && !early) continue;
        // With the initialisation done, bytes go straight to the demuxer, and any MP4 reader error
        // is raised at once.
        if (lane.init_state == 0) {
            feed_segment(lane, requestId, bytes);
            check_lanes(s);
            return;
        }
        if (init) {
            feed_segment(lane, requestId, bytes);
            return;
        }
        // A segment body that arrives while the initialisation is still pending is kept, up to
        // kMaxEarlyBody bytes.
        adaptive::keep_early_body(lane, requestId, bytes, kMaxEarlyBody);
        return;
    }
}

void complete(Session& s, uint32_t requestId, int32_t status, int64_t now) {
    const bool ok = status > 0;
    hls::SubtitleTracker& t = s.subtitles;
    if (t.state != hls::SubtitleTracker::State::Off) {
        if (t.pendingPlaylist == requestId) {
            t.pendingPlaylist.reset();
            if (!ok) subtitle_failed(s, now, FailureKind::Playlist);
            return;
        }
        if (t.pendingSegment == requestId) {
            t.pendingSegment.reset();
            if (!ok) {
                subtitle_failed(s, now, FailureKind::Segment);
            } else {
                // A successful subtitle segment frees the tracker to pick the next one.
                t.current.reset();
                t.state = hls::SubtitleTracker::State::Idle;
            }
            return;
        }
    }
    if (s.master_request == requestId) {
        s.master_request.reset();
        // master_loads also counts each master playlist with variants that loads, so the limit of
        // 6 applies to that combined count.
        if (!ok && ++s.master_loads >= 6) s.error = "HLS 连续拉取失败";
        return;
    }
    for (LaneId id : kLanes) {
        if (complete_lane(s, id, requestId, status, now)) {
            check_lanes(s);
            return;
        }
    }
}

std::optional<int64_t> segment_duration_ms(const Session& s) {
    const Lane* reference = reference_lane(s);
    if (!reference) return std::nullopt;
    // This is the target duration in ms, so 1000 at least.
    return reference->reload_ms;
}

std::optional<std::vector<subs::SessionTextCue>> take_cues(Session& s) {
    // Cues are returned only once a time base is known.
    if (!s.time_base || s.cues.cues.empty()) return std::nullopt;
    const Lane* reference = reference_lane(s);
    const std::optional<int64_t> last = reference ? reference->last_pts_90k : std::nullopt;
    std::vector<subs::SessionTextCue> out = subs::take_cues(s.cues);
    for (subs::SessionTextCue& cue : out) {
        // Each cue start is moved near the reference lane's last pts, and its length is kept.
        // Example: start 100, end 400, moved to 90100, time base 90000 gives 100 to 400.
        const int64_t start = last ? subs::near_reference(cue.start, *last) : cue.start;
        cue.end = start + (cue.end - cue.start) - *s.time_base;
        cue.start = start - *s.time_base;
    }
    return out;
}

}  // namespace hlsx
