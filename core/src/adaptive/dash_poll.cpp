// The poll of a DASH session (which fetches are due, the fetch list answer, the next wake),
// the routing of body chunks, request outcomes and segment indexes.
#include <algorithm>
#include <limits>

#include "adaptive/dash.h"
#include "adaptive/dash_subtitles.h"
#include "adaptive/early_body.h"
#include "adaptive/hls.h"
#include "base/json.h"

namespace dash {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Saturating add: on overflow it returns INT64_MIN when b is negative and INT64_MAX otherwise, so
// deadlines summed from manifest times do not wrap.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::min() : kMax;
    return r;
}
// Saturating subtract: overflow can only come from a positive b, which gives INT64_MIN, or a
// negative b, which gives INT64_MAX.
int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::min() : kMax;
    return r;
}

// One request to issue in this poll: an init fetch, a manifest fetch (playlist) or a media segment
// or resource chunk. slot names the lane whose state is updated when the request is issued.
struct Candidate {
    LaneSlot slot = LaneSlot::Video;
    bool init = false;
    bool playlist = false;
    std::string url;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    std::optional<Segment> segment;  // media: the segment, or the resource chunk
};

// Keeps the earliest wake delay offered during a poll; when empty, the answer carries -1.
struct Wake {
    std::optional<int64_t> at;
    void offer(int64_t ms) { at = at ? std::min(*at, ms) : ms; }
};

// A segment lane (state 2) counts as fully fetched. A streamed resource counts once its offset
// reaches a known length. State 0, whose length is unknown, never counts.
bool whole_fetched(const Lane& l) { return l.resource_state == 2 || (l.resource_state == 1 && l.resource_offset >= l.resource_length); }

// Nothing queued, nothing outstanding and nothing left of its one resource: only a newer
// manifest can give the lane more (new segments or the next period). A live lane whose whole
// resource has been fetched counts too, or nothing would ever ask for that manifest again.
bool lane_idle(const Lane& l) { return l.segments.empty() && !l.in_flight && whole_fetched(l); }

// The index is the LaneSlot value cast to size_t elsewhere in this file, so this order must match
// LaneSlot; i must be below 4.
std::optional<Lane>* lanes_of(Session& s, size_t i) {
    std::optional<Lane>* lanes[] = {&s.video, &s.audio, &s.subtitles, &s.previous_audio};
    return lanes[i];
}

// Ends an overlapped audio switch. The reference point is the playing lane's last pts less the
// caller's buffer depth in 90 kHz ticks: 2000 ms buffered removes 180 000. Frames of the new lane
// more than one second before that point are dropped, keeping at least one.
void finish_audio_switch(Session& s, int64_t buffered) {
    if (!s.previous_audio || !s.audio) return;
    Lane& audio = *s.audio;
    const Lane& reference = s.video ? *s.video : *s.previous_audio;
    std::optional<int64_t> point;
    if (reference.last_pts_90k) point = *reference.last_pts_90k - std::max<int64_t>(0, buffered) * 90;
    if (point && audio.frames.size() >= 2) {
        while (audio.frames.size() > 1 && audio.frames.front().pts < *point - 90000) audio.frames.pop_front();
    }
    // The switch is done when the old lane has a reader error, or when the new lane has frames and
    // one of these holds: there is no reference point, its frames reach one second past the point,
    // it is a static lane with nothing left to fetch, or the old lane has nothing left to give.
    bool done = s.previous_audio->reader.error.has_value();
    if (!done && !audio.frames.empty()) {
        const Lane& previous = *s.previous_audio;
        done = !point || audio.frames.back().pts >= *point + 90000 ||
               (!s.manifest->dynamic && audio.segments.empty() && !audio.in_flight && whole_fetched(audio)) ||
               (previous.frames.empty() && previous.segments.empty() && !previous.in_flight && whole_fetched(previous));
    }
    // audio_switched is reported once, in the next answer requests_json writes.
    if (done) {
        s.previous_audio.reset();
        s.audio_switched = true;
    }
}

// Template segments without an explicit URL are expanded from the media template with their number
// and time; every other segment carries its own URL.
std::string media_url(const Lane& lane, const Segment& seg) {
    const mpd::Representation& rep = lane.representation;
    const auto* t = std::get_if<mpd::SegmentTemplate>(&rep.addressing);
    if (t && seg.templated && seg.url.empty())
        return hls::resolve_url(rep.base_url, mpd::expand_template(t->media, rep.id, seg.number, seg.time, rep.bandwidth));
    return seg.url;
}

// Writes the whole poll answer as JSON, with offset and length 0 for a request without a range.
// duration_ms and start_ms appear together only when both are known. With only a start position
// the key is replay_start_ms instead. Negative values are clamped to 0.
void write_answer(std::string& out, const Session& s, const std::vector<std::pair<uint32_t, Candidate>>& issued, int64_t wake,
                  bool ended, bool switched) {
    out = "{\"requests\":[";
    for (size_t i = 0; i < issued.size(); ++i) {
        const Candidate& c = issued[i].second;
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(issued[i].first) + ",\"playlist\":" + (c.playlist ? "true" : "false") + ",\"url\":";
        json::escape_into(out, c.url);
        out += ",\"offset\":" + std::to_string(c.range ? c.range->first : 0) +
               ",\"length\":" + std::to_string(c.range ? c.range->second : 0) + "}";
    }
    out += "],\"wake\":" + std::to_string(wake);
    if (ended) out += ",\"ended\":true";
    if (s.duration_ms && s.start_position_ms) {
        out += ",\"duration_ms\":" + std::to_string(std::max<int64_t>(0, *s.duration_ms)) +
               ",\"start_ms\":" + std::to_string(std::max<int64_t>(0, *s.start_position_ms));
    } else if (s.start_position_ms) {
        out += ",\"replay_start_ms\":" + std::to_string(std::max<int64_t>(0, *s.start_position_ms));
    }
    if (s.error) {
        out += ",\"error\":";
        json::escape_into(out, *s.error);
    }
    if (switched) out += ",\"audio_switched\":true";
    out += '}';
}

// After a predicted live segment succeeds, the recorded timeshift window grows. Its end moves to
// the earliest lane's next start in wall time, never past now, and its start to now minus the
// depth; neither moves backwards. The stamp is the server clock less the clock offset.
void refresh_window_after_prediction(Session& s) {
    if (!s.manifest || !s.timeshift) return;
    const int64_t D = s.timeshift->depth_ms;
    const int64_t S = wall_clock_ms(s.clock_offset_ms);
    std::optional<int64_t> edge;
    for (const std::optional<Lane>* slot : {&s.video, &s.audio})
        if (*slot) edge = edge ? std::min(*edge, (*slot)->next_start_ms) : (*slot)->next_start_ms;
    if (!edge) return;
    timeshift::TimeshiftWindow w = *s.timeshift;
    w.window_start_ms = std::max(w.window_start_ms, sat_sub(S, D));
    w.window_end_ms = std::max(w.window_end_ms, std::min(S, sat_add(*edge, s.manifest->availability_start_ms)));
    w.depth_ms = D;
    w.stamp_ms = sat_sub(S, s.clock_offset_ms);
    w.trailing_edge_ms = sat_sub(S, D);
    s.timeshift = w;
    timeshift::record_window(s.address_key, w);
}

// A lane that failed for good: dropped, played out, or the end of the session.
void lane_failed(Session& s, LaneSlot slot, const std::string& message) {
    // During a switch, a failed new audio lane gives way to the previous one. A failed previous
    // lane is made to run out: its queue is cleared and a streamed resource is marked as ending
    // where it stands, so finish_audio_switch can retire it. A failed subtitle lane is dropped
    // quietly. Video, or audio with no previous lane, ends the session.
    if (slot == LaneSlot::Audio && s.previous_audio) {
        restore_previous_audio(s);
    } else if (slot == LaneSlot::PreviousAudio) {
        s.previous_audio->segments.clear();
        if (s.previous_audio->resource_state != 2) {
            s.previous_audio->resource_state = 1;
            s.previous_audio->resource_length = s.previous_audio->resource_offset;
        }
    } else if (slot == LaneSlot::Subtitles) {
        s.subtitles.reset();
        s.subtitle_choice.reset();
    } else {
        s.error = message;
    }
}

// Runs after every lane outcome: reader errors are applied first, then subs::parse_ttml runs.
void after_lane_outcome(Session& s) {
    apply_lane_messages(s);
    subs::parse_ttml(s);
}

}  // namespace

// One poll. It returns the JSON list of requests to start, the delay before the next poll in ms
// (-1 for none) and the session status. The steps run in order: finishing an audio switch, pending
// segment-index fetches, live segment generation, manifest refresh, then lane requests. Each
// request is recorded on its lane before the answer is written, so it is returned only once.
std::string requests_json(Session& s, int64_t now, int64_t bufferedMs) {
    if (s.hlsx) return hlsx::requests_json(*s.hlsx, now, bufferedMs);
    s.buffered_ms = bufferedMs;
    std::string out;
    std::vector<std::pair<uint32_t, Candidate>> issued;
    // After an error the answer carries no requests and no wake.
    if (s.error) {
        write_answer(out, s, issued, -1, false, false);
        return out;
    }
    if (s.manifest) finish_audio_switch(s, bufferedMs);
    const bool switched = s.audio_switched;
    s.audio_switched = false;
    // While any segment index is outstanding, only index fetches go out. An index request that
    // already has an id is not issued again, and the answer carries no wake.
    if (!s.index_requests.empty()) {
        for (IndexRequest& r : s.index_requests) {
            if (r.request_id != 0) continue;
            r.request_id = issue_id(s);
            Candidate c;
            c.url = r.url;
            c.range = r.range;
            issued.emplace_back(r.request_id, std::move(c));
        }
        write_answer(out, s, issued, -1, false, switched);
        return out;
    }
    Wake wake;
    const bool dynamic = s.manifest && s.manifest->dynamic;
    const int64_t serverNow = wall_clock_ms(s.clock_offset_ms);
    // Lanes driven by the clock get new segments from the server clock. With an empty queue, a
    // wake is set for two template durations after the last queued start, plus 100 ms, in server
    // time. Example: duration 180 000 at timescale 90 000 gives D 2000; a last start of 60 000 and
    // an anchor of 0 make the due time 64 100.
    if (dynamic) {
        for (size_t i = 0; i < 4; ++i) {
            std::optional<Lane>* slot = lanes_of(s, i);
            if (!*slot || !clock_driven(**slot)) continue;
            Lane& lane = **slot;
            if (append_new_segments(s, lane, serverNow)) s.last_new_segment_ms = now;
            if (lane.segments.empty() && lane.last_queued_start_ms) {
                const auto& t = std::get<mpd::SegmentTemplate>(lane.representation.addressing);
                const int64_t D = int64_t((__int128)t.duration * 1000 / std::max<uint64_t>(t.timescale, 1));
                const int64_t due = sat_add(sat_add(sat_add(*lane.last_queued_start_ms, sat_add(D, D)), s.manifest->availability_start_ms), 100);
                wake.offer(std::max<int64_t>(1, sat_sub(due, serverNow)));
            }
        }
        // Live lanes not driven by the clock, outside on-demand mode, predict the segment after
        // the last templated one. This happens only when the queue is empty and nothing is in
        // flight; time advances by the last duration and the number by one.
        if (!s.on_demand) {
            for (size_t i = 0; i < 4; ++i) {
                std::optional<Lane>* slot = lanes_of(s, i);
                if (!*slot || clock_driven(**slot)) continue;
                Lane& lane = **slot;
                const auto* t = std::get_if<mpd::SegmentTemplate>(&lane.representation.addressing);
                if (!t || !lane.segments.empty() || lane.in_flight || !lane.last_segment || !lane.last_segment->templated) continue;
                const Segment& last = *lane.last_segment;
                const uint64_t nextTime = last.time + last.time_duration;
                // The start converts template time to ms: (next time − presentationTimeOffset) ×
                // 1000 / timescale, plus the period start. Example: next 900 000, offset 0,
                // timescale 90 000 and period start 0 give 10 000 ms.
                const int64_t start = sat_add(lane.period_start_ms,
                                              int64_t(((__int128)nextTime - t->presentation_time_offset) * 1000 /
                                                      std::max<uint64_t>(t->timescale, 1)));
                // A start that already failed once as a prediction, recorded in
                // predicted_start_ms, is not predicted again.
                if (lane.predicted_start_ms == start) continue;
                // The segment is taken as available 300 ms after its end in wall time; until then
                // only a wake is offered.
                const int64_t available = sat_add(sat_add(sat_add(start, last.duration_ms), s.manifest->availability_start_ms), 300);
                if (serverNow < available) {
                    wake.offer(std::max<int64_t>(1, available - serverNow));
                    continue;
                }
                Segment predicted;
                predicted.templated = true;
                predicted.time = nextTime;
                predicted.time_duration = last.time_duration;
                predicted.number = last.number + 1;
                predicted.start_ms = start;
                predicted.duration_ms = last.duration_ms;
                predicted.predicted = true;
                if (addressed_by_number(lane)) lane.predicted_through_number = predicted.number;
                lane.last_segment = predicted;
                lane.last_queued_start_ms = start;
                lane.segments.push_back(std::move(predicted));
            }
        }
    }
    // Manifest fetch.
    std::optional<int64_t> due;
    // No manifest fetch is made while one is pending. Without a manifest, the retry time decides;
    // a static manifest is never refetched here.
    if (!s.manifest_pending) {
        if (!s.manifest) {
            due = s.manifest_retry_at_ms;
        } else if (dynamic) {
            bool anyLane = false, allClock = true, idleLane = false;
            for (size_t i = 0; i < 4; ++i) {
                const std::optional<Lane>* slot = lanes_of(s, i);
                if (!*slot) continue;
                anyLane = true;
                if (!clock_driven(**slot)) {
                    allClock = false;
                    if (lane_idle(**slot)) idleLane = true;
                }
            }
            const std::optional<int64_t>& mup = s.manifest->minimum_update_period_ms;
            // When every lane is clock-driven, the manifest is refetched every
            // minimumUpdatePeriod, but at least every 30 s. Otherwise it is refetched only once a
            // lane not driven by the clock is idle, every minimumUpdatePeriod but at least every 1
            // s. Both wait for manifest_retry_at_ms.
            if (anyLane && allClock) {
                const int64_t interval = mup ? std::max<int64_t>(30000, *mup) : 30000;
                due = std::max(sat_add(s.manifest_fetched_ms, interval), s.manifest_retry_at_ms);
            } else if (idleLane) {
                const int64_t interval = mup ? std::max<int64_t>(1000, *mup) : 1000;
                due = std::max(sat_add(s.manifest_fetched_ms, interval), s.manifest_retry_at_ms);
            }
        }
    }
    if (due) {
        // Issuing the fetch clears any earlier body, so chunks for this id start a fresh text.
        if (now >= *due) {
            Candidate c;
            c.playlist = true;
            c.url = s.manifest_url;
            const uint32_t id = issue_id(s);
            s.manifest_pending = true;
            s.manifest_request_id = id;
            s.manifest_text.clear();
            s.manifest_text_overflowed = false;
            issued.emplace_back(id, std::move(c));
        } else {
            wake.offer(std::max<int64_t>(1, sat_sub(*due, now)));
        }
    }
    // Lane requests.
    const int64_t typical = segment_duration_ms(s);
    // target is the buffer depth at which fetching pauses: the live delay capped at 10 s, but at
    // least the typical segment duration clamped to 2–10 s. Example: a delay of 30 000 and 4000 ms
    // segments give max(10 000, 4000) = 10 000. With 12 000 ms buffered, fullWake is then 2050 ms.
    const int64_t target = std::max(std::min<int64_t>(s.live_delay_ms, 10000), std::clamp<int64_t>(typical, 2000, 10000));
    const int64_t fullWake = std::max<int64_t>(1, sat_add(sat_sub(bufferedMs, target), 50));
    // Lanes keep step only with a lane whose position can still move on: one fetching segments
    // in a live presentation, or with segments queued or in flight. A lane streaming one resource
    // never moves its position, and a static lane that has fetched everything never will again:
    // waiting for either would stall the others for ever (audio that outlasts its video).
    auto moves = [dynamic](const std::optional<Lane>& l) {
        return l && l->resource_state == 2 && (dynamic || !l->segments.empty() || l->in_flight);
    };
    // positions holds the next start of each lane that still moves: video, and whichever audio
    // lane is playing (previous_audio during a switch).
    std::vector<int64_t> positions;
    if (moves(s.video)) positions.push_back(s.video->next_start_ms);
    const std::optional<Lane>& audioPosition = s.previous_audio ? s.previous_audio : s.audio;
    if (moves(audioPosition)) positions.push_back(audioPosition->next_start_ms);
    std::optional<int64_t> videoReference;
    // videoReference starts at video's next start and advances when a video segment is chosen in
    // this poll. Video is visited first, so the audio lanes that follow see the new value.
    if (s.video) videoReference = s.video->next_start_ms;
    const bool videoMoves = moves(s.video);
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < 4; ++i) {
        std::optional<Lane>* slot = lanes_of(s, i);
        if (!*slot) continue;
        Lane& lane = **slot;
        const LaneSlot which = LaneSlot(i);
        // An init request goes out once any retry delay has passed, whatever the buffer level. A
        // media request may still go out for the same lane in the same poll; feed keeps its body
        // aside until initialization completes.
        if (lane.init_state == 0 && lane.next_attempt_ms <= now && lane.init_kind != 2) {
            Candidate c;
            c.slot = which;
            c.init = true;
            c.url = lane.init_url;
            if (lane.init_kind == 1) c.range = std::make_pair(lane.init_offset, lane.init_length);
            candidates.push_back(std::move(c));
        }
        if (now < lane.next_attempt_ms) {
            wake.offer(lane.next_attempt_ms - now);
            continue;
        }
        if (lane.in_flight) continue;
        // While initialization is pending and an early body is already held, no further media is
        // requested for the lane.
        if (lane.init_state != 2 && lane.early_body) continue;
        // Pacing applies only after a lane's first request has been issued.
        if (lane.primed) {
            const bool audioLike = which == LaneSlot::Audio || which == LaneSlot::PreviousAudio;
            // Segment-driven audio moves with video: it waits while its next start is at or past
            // video's, whatever the buffer depth.
            if (audioLike && lane.resource_state == 2 && videoMoves) {
                if (videoReference && lane.next_start_ms >= *videoReference) continue;
            } else if (which == LaneSlot::Audio && s.previous_audio) {
                // the new audio lane catches up without waiting
            } else if (which == LaneSlot::Subtitles && videoMoves) {
                // Subtitles pause while the buffer is full, and otherwise stay within one typical
                // segment ahead of video.
                if (bufferedMs >= target) {
                    wake.offer(fullWake);
                    continue;
                }
                if (sat_add(s.video->next_start_ms, typical) < lane.next_start_ms) continue;
            } else {
                // Any other lane stays within one typical duration of the slowest other moving
                // lane, and waits while the buffer is full. Example: typical 4000 ms, video at 20
                // 000 and audio at 25 000; since 24 000 < 25 000, audio waits.
                std::optional<int64_t> reference;
                for (int64_t p : positions)
                    if (p != lane.next_start_ms) reference = reference ? std::min(*reference, p) : p;
                if (bufferedMs >= target) {
                    wake.offer(fullWake);
                    continue;
                }
                if (reference && sat_add(*reference, typical) < lane.next_start_ms) continue;
            }
        }
        Candidate c;
        c.slot = which;
        if (lane.resource_state == 2) {
            // A segment lane with an empty queue has nothing to request.
            if (lane.segments.empty()) continue;
            const Segment& seg = lane.segments.front();
            c.url = media_url(lane, seg);
            c.range = seg.range;
            c.segment = seg;
            if (which == LaneSlot::Video) videoReference = sat_add(seg.start_ms, seg.duration_ms);
        } else {
            // A streamed resource is fetched in chunks of kResourceChunk. With a known length, the
            // last chunk is shortened; while the length is unknown, a full chunk is always asked
            // for.
            uint64_t length = kResourceChunk;
            if (lane.resource_state == 1) {
                if (lane.resource_offset >= lane.resource_length) continue;
                length = std::min<uint64_t>(lane.resource_length - lane.resource_offset, kResourceChunk);
            }
            c.url = lane.resource_url;
            c.range = std::make_pair(lane.resource_offset, length);
            Segment chunk;
            chunk.range = c.range;
            chunk.url = lane.resource_url;
            c.segment = chunk;
        }
        candidates.push_back(std::move(c));
    }
    // Issuing commits the state before any response arrives. Segment lanes pop their queue and
    // advance next_start_ms; resource lanes advance the offset by the requested length. complete()
    // uses the bytes received to set the true length on a short chunk, or winds the offset back
    // for an on-demand retry.
    for (Candidate& c : candidates) {
        Lane& lane = **lanes_of(s, size_t(c.slot));
        const uint32_t id = issue_id(s);
        if (c.init) {
            lane.init_state = 1;
            lane.init_id = id;
        } else if (lane.resource_state == 2) {
            lane.primed = true;
            lane.segments.pop_front();
            lane.next_start_ms = sat_add(c.segment->start_ms, c.segment->duration_ms);
            lane.in_flight = c.segment;
            lane.in_flight_id = id;
            lane.request_started_ms = now;
            lane.received = 0;
        } else {
            lane.primed = true;
            lane.in_flight = c.segment;
            lane.in_flight_id = id;
            lane.received = 0;
            lane.request_started_ms = now;
            lane.resource_offset += c.range->second;
        }
        issued.emplace_back(id, std::move(c));
    }
    const bool anyLane = s.video || s.audio || s.subtitles || s.previous_audio;
    // Ended only for a static manifest with no fetch pending, at least one lane, and no remaining
    // work according to lanes_have_work.
    const bool ended = s.manifest && !s.manifest->dynamic && !s.manifest_pending && anyLane && !lanes_have_work(s);
    write_answer(out, s, issued, wake.at.value_or(-1), ended, switched);
    return out;
}

// Parses the first sidx box in body into absolute byte ranges and millisecond times. rangeOffset
// is where body starts within the resource, so the first reference starts at rangeOffset + box end
// + first_offset. Nothing is returned for a malformed box, a zero timescale, a reference to
// another index (top bit set), offset overflow or a missing sidx.
std::optional<std::vector<IndexEntry>> read_segment_index(std::span<const uint8_t> body, uint64_t rangeOffset) {
    auto be32 = [&](size_t p) { return (uint32_t(body[p]) << 24) | (uint32_t(body[p + 1]) << 16) | (uint32_t(body[p + 2]) << 8) | body[p + 3]; };
    auto be64 = [&](size_t p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); };
    size_t pos = 0;
    // Boxes before the sidx are skipped by their size. A size below 8, or one running past the end
    // of body, fails the parse.
    while (body.size() - pos >= 8) {
        const uint64_t size = be32(pos);
        if (size < 8 || size > body.size() - pos) return std::nullopt;
        const std::string_view type(reinterpret_cast<const char*>(body.data() + pos + 4), 4);
        if (type != "sidx") {
            pos += size_t(size);
            continue;
        }
        const size_t box = pos;
        const size_t end = box + size_t(size);
        if (size < 20) return std::nullopt;
        const uint32_t timescale = be32(box + 16);
        if (timescale == 0) return std::nullopt;
        uint64_t earliest, firstOffset;
        size_t cursor;
        if (body[box + 8] == 0) {
            if (size < 28) return std::nullopt;
            earliest = be32(box + 20);
            firstOffset = be32(box + 24);
            cursor = box + 28;
        } else {
            if (size < 36) return std::nullopt;
            earliest = be64(box + 20);
            firstOffset = be64(box + 28);
            cursor = box + 36;
        }
        if (end - cursor < 4) return std::nullopt;
        // reference_count is the low 16 bits of the four bytes after the offsets; the first two
        // bytes are not read.
        const uint16_t count = uint16_t((body[cursor + 2] << 8) | body[cursor + 3]);
        cursor += 4;
        uint64_t offset;
        if (__builtin_add_overflow(rangeOffset, uint64_t(end), &offset) || __builtin_add_overflow(offset, firstOffset, &offset))
            return std::nullopt;
        std::vector<IndexEntry> entries;
        uint64_t start = earliest;
        // Each reference takes 12 bytes, of which only the size and the duration are used.
        // Example: timescale 1000, earliest 0 and durations 4000 and 4000 give starts of 0 and
        // 4000 ms.
        for (uint16_t i = 0; i < count; ++i) {
            if (end - cursor < 12) return std::nullopt;
            const uint32_t word = be32(cursor);
            if (word & 0x80000000u) return std::nullopt;
            const uint64_t refSize = word & 0x7FFFFFFFu;
            const uint64_t duration = be32(cursor + 4);
            cursor += 12;
            IndexEntry e;
            e.offset = offset;
            e.size = refSize;
            e.start_ms = int64_t((unsigned __int128)start * 1000 / timescale);
            e.duration_ms = int64_t(duration * 1000 / timescale);
            entries.push_back(e);
            start += duration;
            if (__builtin_add_overflow(offset, refSize, &offset)) return std::nullopt;
        }
        return entries;
    }
    return std::nullopt;
}

// Routes a body chunk by request id: to manifest text first, then to index bodies, then to lanes.
// A lane's body is parsed at once when the lane is initialised, or when it is the init response. A
// media body arriving before initialization is kept aside by keep_early_body.
void feed(Session& s, uint32_t id, std::span<const uint8_t> bytes) {
    if (s.hlsx) {
        hlsx::feed(*s.hlsx, id, bytes);
        return;
    }
    if (s.manifest_pending && id == s.manifest_request_id) {
        if (s.manifest_text_overflowed) return;
        if (s.manifest_text.size() + bytes.size() > kMaxManifestText) {
            // A cut text would parse as something else: the whole body is discarded and the
            // fetch counts as failed.
            s.manifest_text.clear();
            s.manifest_text.shrink_to_fit();
            s.manifest_text_overflowed = true;
            return;
        }
        s.manifest_text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    for (IndexRequest& r : s.index_requests) {
        if (r.request_id == 0 || r.request_id != id) continue;
        if (r.overflowed) return;
        // As with the manifest, an oversized index body is discarded whole, and complete() then
        // ignores its entries.
        if (r.body.size() + bytes.size() > kMaxIndexBody) {
            r.body.clear();
            r.body.shrink_to_fit();
            r.overflowed = true;
            return;
        }
        r.body.insert(r.body.end(), bytes.begin(), bytes.end());
        return;
    }
    const std::optional<LaneSlot> slot = lane_for_request(s, id);
    if (!slot) return;
    Lane& lane = *lane_at(s, *slot);
    // received counts the bytes of the current media request; complete() compares it with the
    // requested length.
    if (lane.in_flight && lane.in_flight_id == id) lane.received += bytes.size();
    // Once the lane is initialised, each chunk is parsed immediately, and reader errors and
    // subtitles are handled at once.
    if (lane.init_state == 2) {
        feed_lane(lane, id, bytes);
        after_lane_outcome(s);
        return;
    }
    if (lane.init_state == 1 && lane.init_id == id) {
        feed_lane(lane, id, bytes);
        return;
    }
    adaptive::keep_early_body(lane, id, bytes, kMaxEarlyBody);
}

// status > 0 is success. A failure with a negative status may be retried. Other failed chunks end
// a streamed resource where it stands.
void complete(Session& s, uint32_t id, int32_t status, int64_t now) {
    if (s.hlsx) {
        hlsx::complete(*s.hlsx, id, status, now);
        return;
    }
    const bool ok = status > 0;
    if (s.manifest_pending && id == s.manifest_request_id) {
        s.manifest_pending = false;
        s.manifest_text.clear();
        s.manifest_text_overflowed = false;
        manifest_fetch_failed(s, now);
        return;
    }
    // A finished index request is removed. On success, its entries become the references of every
    // SegmentBase with the same URL anywhere in the manifest. When the last index request
    // finishes, apply_manifest rebuilds the lanes whether or not the fetches succeeded.
    for (size_t i = 0; i < s.index_requests.size(); ++i) {
        if (s.index_requests[i].request_id == 0 || s.index_requests[i].request_id != id) continue;
        IndexRequest request = std::move(s.index_requests[i]);
        s.index_requests.erase(s.index_requests.begin() + std::ptrdiff_t(i));
        if (ok && !request.overflowed && s.manifest) {
            if (const auto entries = read_segment_index(request.body, request.range.first)) {
                for (mpd::Period& p : s.manifest->periods)
                    for (mpd::AdaptationSet& set : p.adaptation_sets)
                        for (mpd::Representation& rep : set.representations)
                            if (auto* base = std::get_if<mpd::SegmentBase>(&rep.addressing); base && base->url == request.url)
                                base->references = *entries;
            }
        }
        if (s.index_requests.empty()) apply_manifest(s, now);
        return;
    }
    const std::optional<LaneSlot> slot = lane_for_request(s, id);
    if (!slot) return;
    Lane& lane = *lane_at(s, *slot);
    std::optional<int64_t> position;
    {
        // The played position is computed only when the caller reported a positive buffer: origin
        // + last pts in ms − buffered. It feeds the live retry decision below.
        const Lane* reference = s.video ? &*s.video : s.previous_audio ? &*s.previous_audio : s.audio ? &*s.audio : nullptr;
        if (reference && reference->last_pts_90k && s.buffered_ms > 0)
            position = sat_sub(sat_add(s.origin_ms.value_or(0), *reference->last_pts_90k / 90), s.buffered_ms);
    }
    const bool onDemandRules = s.on_demand || (s.manifest && !s.manifest->dynamic);
    // Init succeeds only with a good status and an initialised reader. A held early body is fed at
    // that point. If early_body_state is not 2, or the body overflowed, the in-flight segment is
    // released so the lane can request again. A state of 0 or an overflow also counts as a
    // failure.
    if (lane.init_state == 1 && lane.init_id == id) {
        if (ok && mp4::initialised(lane.reader)) {
            lane.init_state = 2;
            lane.failures = 0;
            if (lane.early_body) {
                std::vector<uint8_t> body = std::move(*lane.early_body);
                lane.early_body.reset();
                const bool overflowed = lane.early_body_overflowed;
                if (!overflowed) feed_lane(lane, lane.early_body_id, body);
                if (lane.early_body_state != 2 || overflowed) {
                    lane.in_flight.reset();
                    lane.feeding = false;
                    if (lane.early_body_state == 0 || overflowed) ++lane.failures;
                }
            }
        } else if (lane.reader.error) {
            // A reader error during init is left to apply_lane_messages; init_state 2 stops
            // further init attempts.
            lane.init_state = 2;
        } else {
            // Other init failures back off by 1 s per consecutive failure, capped at 5 s, and the
            // sixth failure fails the lane.
            lane.init_state = 0;
            ++lane.failures;
            lane.next_attempt_ms = sat_add(now, std::min<int64_t>(int64_t(lane.failures) * 1000, 5000));
            if (lane.failures >= 6) lane_failed(s, *slot, "DASH 初始化分片连续拉取失败");
        }
        after_lane_outcome(s);
        return;
    }
    // For a body held early, only its outcome is recorded here (1 for success, 0 for failure); it
    // is acted on when init completes.
    if (lane.early_body && lane.early_body_id == id) {
        if (!lane.early_body_overflowed) lane.early_body_state = ok ? 1 : 0;
        after_lane_outcome(s);
        return;
    }
    if (!lane.in_flight || lane.in_flight_id != id) return;
    Segment segment = std::move(*lane.in_flight);
    lane.in_flight.reset();
    // A segment lane stops feeding at the end of each request, while a streamed resource's reader
    // carries on across chunks.
    const bool chunk = lane.resource_state != 2;
    if (!chunk) lane.feeding = false;
    if (ok) {
        lane.failures = 0;
        lane.last_download_ms = now - lane.request_started_ms;
        // A chunk shorter than requested marks the end of the resource. Example: a request at
        // offset 4 000 000 that returned 1 200 000 bytes sets the length to 5 200 000, after which
        // whole_fetched holds.
        if (chunk && segment.range && lane.received < segment.range->second) {
            lane.resource_state = 1;
            lane.resource_length = segment.range->first + lane.received;
        }
        if (segment.predicted) {
            s.last_new_segment_ms = now;
            refresh_window_after_prediction(s);
        } else if (chunk && lane.received > 0 && s.manifest && s.manifest->dynamic) {
            // The chunks of a live presentation's one resource are its new media: the stall
            // clock starts when they stop, so the tail of the resource still plays out.
            s.last_new_segment_ms = now;
        }
    } else if (segment.predicted) {
        // A failed prediction is undone: the lane goes back to before it and remembers the start
        // so it is not predicted again. last_queued_start_ms is set one below that start, so a
        // refreshed list still counts the segment as new.
        lane.predicted_start_ms = segment.start_ms;
        lane.last_queued_start_ms = segment.start_ms - 1;
        // Listed under its number, it is queued however its listed start differs.
        if (lane.predicted_through_number && segment.number > 0) lane.predicted_through_number = segment.number - 1;
        lane.last_segment.reset();
        lane.next_start_ms = segment.start_ms;
    } else {
        // For other failures, the sixth in a row fails the lane. A negative status under on-demand
        // rules retries with a growing delay, uncapped for chunks and capped at 5 s for segments.
        // Live segments retry only when may_retry_segment allows and are otherwise skipped. Any
        // other failed chunk ends the resource where it stands.
        ++lane.failures;
        if (lane.failures >= 6) {
            lane_failed(s, *slot, "DASH 分片连续拉取失败");
        } else if (status < 0 && onDemandRules) {
            if (chunk) {
                // The chunk is requested again from its own start offset.
                lane.resource_offset = segment.range ? segment.range->first : lane.resource_offset;
                lane.next_attempt_ms = sat_add(now, int64_t(lane.failures) * 1000);
            } else {
                lane.next_start_ms = segment.start_ms;
                lane.next_attempt_ms = sat_add(now, std::min<int64_t>(int64_t(lane.failures) * 1000, 5000));
                lane.segments.push_front(std::move(segment));
            }
        } else if (status < 0 && !chunk) {
            const RetryDecision d = may_retry_segment(lane.failures, lane.last_download_ms, position, segment.start_ms, segment.duration_ms);
            if (d.retry) {
                lane.next_start_ms = segment.start_ms;
                lane.next_attempt_ms = sat_add(now, d.delay_ms);
                lane.segments.push_front(std::move(segment));
            }
        } else if (chunk) {
            lane.resource_state = 1;
            lane.resource_length = lane.resource_offset;
        }
    }
    after_lane_outcome(s);
}

}  // namespace dash
