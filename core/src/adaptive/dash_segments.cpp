// DASH segment lists by addressing, and the start position, time-shift window and trimming
// done when a manifest is applied.
#include <algorithm>
#include <limits>

#include "adaptive/dash.h"

namespace dash {
namespace {

using i128 = __int128;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t clamp64(i128 v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return int64_t(v);
}

// C++ division truncates toward zero, so the quotient is lowered when the remainder is nonzero and
// the signs differ. For example, -7/2 truncates to -3 and becomes -4. The divisor must be nonzero.
i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Ceiling by negating the floor of the negated numerator: ceil(7/2) = -floor(-7/2) = -(-4) = 4.
i128 ceil_div(i128 a, i128 b) { return -floor_div(-a, b); }

// Both helpers compute in 128 bits and saturate at the int64 bounds, so sums of extreme times
// cannot wrap.
int64_t sat_add(int64_t a, int64_t b) { return clamp64(i128(a) + b); }
int64_t sat_sub(int64_t a, int64_t b) { return clamp64(i128(a) - b); }

// Expands SegmentTimeline entries into runs and then into segments, keeping only the newest
// kMaxSegmentsPerList of them.
std::vector<Segment> timeline_segments(const mpd::Manifest& m, const Lane& lane, const mpd::SegmentTemplate& t, int64_t now) {
    // A timescale of 0 is treated as 1, so the divisions below never divide by zero.
    const i128 T = std::max<uint64_t>(t.timescale, 1);
    const i128 P = t.presentation_time_offset;
    std::optional<i128> edge;
    if (m.dynamic) {
        const i128 e = (i128(now) - m.availability_start_ms - lane.period_start_ms) * T / 1000 + P;
        edge = std::max<i128>(0, e);
    } else {
        // A static presentation uses the period end, else the presentation duration. With neither,
        // edge stays empty.
        std::optional<int64_t> end = lane.period_end_ms;
        if (!end) end = m.media_presentation_duration_ms;
        if (end) edge = (i128(*end) - lane.period_start_ms) * T / 1000 + P;
    }
    struct Run {
        uint64_t time;
        uint64_t d;
        uint64_t count;
    };
    std::vector<Run> runs;
    constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
    uint64_t running = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < t.timeline.size(); ++i) {
        const mpd::TimelineEntry& e = t.timeline[i];
        // Zero-duration entries are skipped. They would never advance time, and ceil_div would
        // divide by zero.
        if (e.d == 0) continue;
        // An explicit t restarts the running time. Otherwise the entry continues from where the
        // previous run ended.
        if (e.t) running = *e.t;
        uint64_t count;
        if (e.r >= 0) {
            count = uint64_t(e.r) + 1;
            if (count == 0) count = kMaxU;
        } else {
            // A negative repeat count fills up to the next entry's t, else to the edge, else gives
            // one segment. For example, running=0, d=2, end=7 gives ceil(7/2)=4 segments, and the
            // result is never below 1.
            i128 end;
            if (i + 1 < t.timeline.size() && t.timeline[i + 1].t) end = *t.timeline[i + 1].t;
            else if (edge) end = *edge;
            else end = i128(running) + e.d;
            const i128 c = end > i128(running) ? ceil_div(end - i128(running), e.d) : 0;
            count = uint64_t(std::min<i128>(std::max<i128>(c, 1), i128(kMaxU)));
        }
        runs.push_back({running, e.d, count});
        // The total and the running time saturate at kMaxU instead of wrapping.
        total = total > kMaxU - count ? kMaxU : total + count;
        const i128 grown = i128(running) + i128(e.d) * count;
        running = grown > i128(kMaxU) ? kMaxU : uint64_t(grown);
    }
    // Segments before the newest kMaxSegmentsPerList are skipped. For example, a total of
    // limit+500 skips the first 500.
    const uint64_t skip = total > kMaxSegmentsPerList ? total - kMaxSegmentsPerList : 0;
    std::vector<Segment> out;
    uint64_t position = 0;
    for (const Run& run : runs) {
        uint64_t first = 0;
        // position counts the segments of earlier runs, so first is how many of this run still
        // fall inside the skipped part.
        if (position < skip) first = std::min<uint64_t>(run.count, skip - position);
        for (uint64_t k = first; k < run.count && out.size() < kMaxSegmentsPerList; ++k) {
            Segment s;
            s.templated = true;
            const i128 time = i128(run.time) + i128(run.d) * k;
            s.time = time > i128(kMaxU) ? kMaxU : uint64_t(time);
            s.time_duration = run.d;
            // The number includes the skipped segments, so numbering stays tied to the whole
            // timeline.
            s.number = t.start_number + position + k;
            // The start subtracts the offset, scales to ms and adds the period start. For example,
            // time 180000, P=0, T=90000 and period start 0 give 2000 ms.
            s.start_ms = clamp64((i128(s.time) - P) * 1000 / T + lane.period_start_ms);
            s.duration_ms = clamp64(i128(run.d) * 1000 / T);
            out.push_back(std::move(s));
        }
        position = position > kMaxU - run.count ? kMaxU : position + run.count;
    }
    return out;
}

// For templates with a fixed duration, this computes an index range f..b and emits one segment per
// index. The caller guarantees duration > 0.
std::vector<Segment> numbered_segments(const mpd::Manifest& m, const Lane& lane, const mpd::SegmentTemplate& t, int64_t now,
                                       std::optional<int64_t> after) {
    const i128 T = std::max<uint64_t>(t.timescale, 1);
    const i128 D = t.duration;
    const i128 P = t.presentation_time_offset;
    i128 b, f;
    if (m.dynamic) {
        // b is the index of the last segment that has fully elapsed. For example, 10000 ms elapsed
        // with T=1000 and D=2000 gives floor(5)-1=4.
        b = floor_div(floor_div((i128(now) - m.availability_start_ms - lane.period_start_ms) * T, 1000), D) - 1;
        // c is the number of segments in the time-shift depth. Without a depth, c is b, so the
        // list reaches back to index 0.
        const i128 c = m.time_shift_buffer_depth_ms ? floor_div(floor_div(i128(*m.time_shift_buffer_depth_ms) * T, 1000), D) : b;
        // For example, b=4 with a 4000 ms depth gives c=2 and f=2. f is never below 0.
        f = std::max<i128>(0, b - std::max<i128>(c, 1));
    } else {
        std::optional<int64_t> end = lane.period_end_ms;
        if (!end) end = m.media_presentation_duration_ms;
        // Without any end, L is 0, b becomes -1 and no segments are produced.
        const i128 L = end ? i128(*end) - lane.period_start_ms : 0;
        // Rounding up keeps a final partial segment. For example, L=5000 ms, T=1000 and D=2000
        // give ceil(2.5)=3, so b=2.
        b = ceil_div(floor_div(L * T, 1000), D) - 1;
        f = 0;
    }
    // Generation starts at the segment containing `after`, rather than at index 0.
    if (after) f = std::max(f, floor_div(floor_div((i128(*after) - lane.period_start_ms) * T, 1000), D));
    // A dynamic list keeps only the newest kMaxSegmentsPerList indices.
    if (m.dynamic) f = std::max<i128>(f, b - i128(kMaxSegmentsPerList - 1));
    // A static presentation is bounded the same way, from its first segment.
    if (!m.dynamic) b = std::min<i128>(b, f + i128(kMaxSegmentsPerList - 1));
    std::vector<Segment> out;
    for (i128 k = f; k <= b; ++k) {
        Segment s;
        s.templated = true;
        s.time = uint64_t(k * D + P);
        s.time_duration = uint64_t(D);
        s.number = uint64_t(i128(t.start_number) + k);
        s.start_ms = clamp64(k * D * 1000 / T + lane.period_start_ms);
        s.duration_ms = clamp64(D * 1000 / T);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// Dispatches on the addressing variant. When `after` is given, every segment starting at or before
// it is removed, so repeated calls return only newer segments.
std::vector<Segment> segment_list(const mpd::Manifest& m, const Lane& lane, int64_t now, std::optional<int64_t> after) {
    std::vector<Segment> out;
    const mpd::Addressing& a = lane.representation.addressing;
    if (const auto* base = std::get_if<mpd::SegmentBase>(&a)) {
        for (const IndexEntry& e : base->references) {
            Segment s;
            s.range = std::make_pair(e.offset, e.size);
            s.url = base->url;
            // SegmentBase segments are byte ranges of one URL. Their start is the period start
            // minus the offset plus the index entry's start.
            s.start_ms = sat_add(sat_sub(lane.period_start_ms, int64_t(base->presentation_time_offset_ms)), e.start_ms);
            s.duration_ms = e.duration_ms;
            out.push_back(std::move(s));
        }
    } else if (const auto* list = std::get_if<mpd::SegmentList>(&a)) {
        // The constant segment length in ms. For example, duration 4 with timescale 1 gives 4000
        // ms, so segment k starts at k*4000 after the period start.
        const i128 d = i128(list->duration) * 1000 / std::max<uint64_t>(list->timescale, 1);
        for (size_t k = 0; k < list->media.size() && k < kMaxSegmentsPerList; ++k) {
            Segment s;
            s.url = list->media[k];
            // media_ranges may be shorter than media. Entries without a range leave s.range unset.
            if (k < list->media_ranges.size() && list->media_ranges[k])
                s.range = std::make_pair(list->media_ranges[k]->start, list->media_ranges[k]->length);
            s.start_ms = clamp64(i128(lane.period_start_ms) + i128(k) * d);
            s.duration_ms = clamp64(d);
            out.push_back(std::move(s));
        }
    } else if (const auto* t = std::get_if<mpd::SegmentTemplate>(&a)) {
        // A timeline takes precedence over a fixed duration. A template with neither yields an
        // empty list.
        if (!t->timeline.empty()) out = timeline_segments(m, lane, *t, now);
        else if (t->duration > 0) out = numbered_segments(m, lane, *t, now, after);
    }
    if (after) std::erase_if(out, [&](const Segment& s) { return s.start_ms <= *after; });
    return out;
}

// Stores the session origin relative to the period plus the presentation offset, both in ms and in
// reader units. For example, origin 12000, period start 10000 and offset 0 give 2000 ms, which is
// 180000 units at timescale 90000. Without origin_ms nothing changes.
void set_time_origin(const Session& s, Lane& lane) {
    if (!s.origin_ms) return;
    const int64_t value = sat_add(sat_sub(*s.origin_ms, lane.period_start_ms), mpd::presentation_offset_ms(lane.representation.addressing));
    lane.reader.time_origin_ms = value;
    lane.reader.origin_units = clamp64(i128(lane.reader.timescale) * value / 1000);
}

namespace {

// Makes the list the lane's queue (step 14 of applying a manifest).
void queue_list(Lane& lane, std::vector<Segment> list, int64_t emptyStart) {
    // last_segment and last_queued_start_ms track the queue tail for append_new_segments. An empty
    // list falls back to emptyStart for the next start.
    lane.segments.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    if (lane.segments.empty()) {
        lane.last_segment.reset();
        lane.last_queued_start_ms.reset();
        lane.next_start_ms = emptyStart;
    } else {
        lane.last_segment = lane.segments.back();
        lane.last_queued_start_ms = lane.segments.back().start_ms;
        lane.next_start_ms = lane.segments.front().start_ms;
    }
}

// Drops the segments before the last one that starts at or before `at`.
void trim_before(std::vector<Segment>& list, int64_t at) {
    // keep ends as the last index whose start is at or before `at`. For example, starts 0, 2000
    // and 4000 with at=3000 give keep=1, dropping only the first segment. With no such segment,
    // nothing is dropped.
    size_t keep = list.size();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].start_ms <= at) keep = i;
    if (keep < list.size()) list.erase(list.begin(), list.begin() + std::ptrdiff_t(keep));
}

bool contains_instant(const std::vector<Segment>& list, int64_t t) {
    for (const Segment& s : list)
        if (s.start_ms <= t && t < sat_add(s.start_ms, s.duration_ms)) return true;
    return false;
}

}  // namespace

void place_lane_at(Session& s, Lane& lane, int64_t position) {
    // Rebuilds the lane's queue from the segment containing `position`. An empty list leaves
    // next_start_ms at position.
    std::vector<Segment> list = segment_list(*s.manifest, lane, wall_clock_ms(s.clock_offset_ms), std::nullopt);
    trim_before(list, position);
    queue_list(lane, std::move(list), position);
}

bool addressed_by_number(const Lane& lane) {
    const auto* t = std::get_if<mpd::SegmentTemplate>(&lane.representation.addressing);
    return t && t->media.find("$Number") != std::string::npos;
}

// Appends listed segments newer than those already queued, and returns whether any were appended.
bool append_new_segments(Session& s, Lane& lane, int64_t serverNow) {
    // After a prediction the whole listing is read: its entry for the predicted segment gives
    // the true timing, and by number the predicted segments are known however their start
    // differs from the listed one.
    std::optional<Segment> predicted;
    if (lane.last_segment && lane.last_segment->predicted) predicted = lane.last_segment;
    const std::optional<uint64_t> through = lane.predicted_through_number;
    const bool byNumber = addressed_by_number(lane);
    std::vector<Segment> list =
        segment_list(*s.manifest, lane, serverNow, predicted || through ? std::nullopt : lane.last_queued_start_ms);
    std::optional<Segment> listedPrediction;
    bool found = false;
    for (Segment& seg : list) {
        // A prediction is matched by number for $Number templates, and by media time otherwise.
        if (predicted && (byNumber ? seg.number == predicted->number : seg.time == predicted->time)) listedPrediction = seg;
        // With a predicted-through number, every number up to it is already queued. Otherwise,
        // starts at or before the last queued start are already queued.
        if (through ? seg.number <= *through : lane.last_queued_start_ms && seg.start_ms <= *lane.last_queued_start_ms) continue;
        lane.last_queued_start_ms = seg.start_ms;
        lane.last_segment = seg;
        lane.segments.push_back(std::move(seg));
        found = true;
    }
    // The predicted-through marker clears once a new segment arrives or the listing has caught up
    // to it.
    if (through && (found || (listedPrediction && listedPrediction->number == *through))) lane.predicted_through_number.reset();
    if (!found && listedPrediction) {
        // The next prediction continues from the listed timing.
        lane.last_segment = *listedPrediction;
        lane.last_queued_start_ms = listedPrediction->start_ms;
    }
    return found;
}

// Builds every present lane's list, records the time-shift window, picks the start S, trims each
// lane to S, sets the origins and queues the lists. Returns false on an error, or when the
// manifest must be fetched again.
bool apply_start_position(Session& s, int64_t now) {
    const mpd::Manifest& m = *s.manifest;
    const int64_t serverNow = wall_clock_ms(s.clock_offset_ms);
    // The order matters, because the first present lane becomes the reference for choosing S.
    std::optional<Lane>* lanes[] = {&s.video, &s.audio, &s.subtitles, &s.previous_audio};
    std::vector<std::vector<Segment>> lists(4);
    std::optional<size_t> reference;
    for (size_t i = 0; i < 4; ++i) {
        if (!*lanes[i]) continue;
        lists[i] = segment_list(m, **lanes[i], serverNow, std::nullopt);
        if (!reference) reference = i;
    }
    // In replay, start_ms is an absolute time, checked against the window.
    const bool replay = m.dynamic && s.on_demand && s.start_ms != 0;
    // Time-shift window.
    if (m.dynamic && m.time_shift_buffer_depth_ms && *m.time_shift_buffer_depth_ms > 0) {
        bool allFilled = reference.has_value();
        int64_t earliest = kMin, latest = kMax;
        for (size_t i = 0; i < 4; ++i) {
            if (!*lanes[i]) continue;
            if (lists[i].empty()) {
                allFilled = false;
                break;
            }
            earliest = std::max(earliest, lists[i].front().start_ms);
            latest = std::min(latest, sat_add(lists[i].back().start_ms, lists[i].back().duration_ms));
        }
        if (allFilled) {
            const int64_t depth = *m.time_shift_buffer_depth_ms;
            timeshift::TimeshiftWindow w;
            // Bounds are shifted by availability start and clamped to [serverNow-depth,
            // serverNow]. Only a non-empty window is stored and recorded.
            w.window_start_ms = std::max(sat_add(m.availability_start_ms, earliest), sat_sub(serverNow, depth));
            w.window_end_ms = std::min(sat_add(m.availability_start_ms, latest), serverNow);
            w.depth_ms = depth;
            w.stamp_ms = sat_sub(serverNow, s.clock_offset_ms);
            w.trailing_edge_ms = sat_sub(serverNow, depth);
            if (w.window_start_ms < w.window_end_ms) {
                s.timeshift = w;
                timeshift::record_window(s.address_key, w);
            }
        }
    }
    if (replay && (!s.timeshift || !(s.timeshift->window_start_ms <= s.start_ms && s.start_ms < s.timeshift->window_end_ms))) {
        s.error = "回看位置已超出可用范围";
        return false;
    }
    const std::vector<Segment> empty;
    const std::vector<Segment>& ref = reference ? lists[*reference] : empty;
    std::optional<int64_t> S;
    // replayT puts the replay start on the same base as segment starts.
    const int64_t replayT = sat_sub(s.start_ms, m.availability_start_ms);
    if (m.dynamic && !replay) {
        s.live_delay_ms = m.suggested_presentation_delay_ms && *m.suggested_presentation_delay_ms >= 1
                              ? *m.suggested_presentation_delay_ms
                              : 6000;
        const size_t n = ref.size();
        if (n > 0) {
            // Fewer than three segments start at the first one. Otherwise the loop walks back from
            // the last segment, summing durations, and picks the first k at or before n-2 whose
            // sum reaches the delay, with a default of 1. For example, n=5 segments of 2000 ms and
            // a 6000 ms delay give sums 2000 (k=4, not yet eligible), 4000 (k=3), 6000 (k=2), so
            // j=2.
            size_t j = 0;
            if (n >= 3) {
                j = 1;
                int64_t sum = 0;
                for (size_t k = n; k-- > 1;) {
                    sum = sat_add(sum, ref[k].duration_ms);
                    if (k <= n - 2 && sum >= s.live_delay_ms) {
                        j = k;
                        break;
                    }
                }
            }
            S = ref[j].start_ms;
        }
    } else if (replay) {
        // Replay starts at the segment containing replayT.
        for (const Segment& seg : ref)
            if (seg.start_ms <= replayT && replayT < sat_add(seg.start_ms, seg.duration_ms)) S = seg.start_ms;
    } else if (!ref.empty()) {
        // A static start is start_ms past the first segment, snapped back to the last segment
        // starting at or before it.
        const int64_t t = sat_add(std::min<int64_t>(s.start_ms, kMax), ref.front().start_ms);
        S = ref.front().start_ms;
        for (const Segment& seg : ref)
            if (seg.start_ms <= t) S = seg.start_ms;
    }
    if (!S) {
        // With no S, the start is 0 if at least one lane exists and no lane has resource_state 2.
        bool wholeResources = reference.has_value();
        for (size_t i = 0; i < 4; ++i)
            if (*lanes[i] && (*lanes[i])->resource_state == 2) wholeResources = false;
        if (wholeResources) {
            S = 0;
        } else if (!m.dynamic) {
            s.error = "DASH 清单里没有分片";
            return false;
        } else if (replay) {
            s.error = "回看位置已超出可用范围";
            return false;
        } else {
            // A live manifest without segments is dropped together with the video and audio lanes,
            // and refetched after 1000 ms.
            s.manifest.reset();
            s.video.reset();
            s.audio.reset();
            s.manifest_retry_at_ms = sat_add(now, 1000);
            return false;
        }
    }
    if (replay) {
        for (size_t i = 0; i < 4; ++i) {
            // Each present lane must cover replayT, otherwise the replay fails.
            if (*lanes[i] && !contains_instant(lists[i], replayT)) {
                s.error = "回看位置已超出可用范围";
                return false;
            }
        }
    } else if (!m.dynamic) {
        // The static start position is relative to the reference list's first segment, never
        // negative.
        s.start_position_ms = ref.empty() ? std::max<int64_t>(0, *S) : std::max<int64_t>(0, sat_sub(*S, ref.front().start_ms));
    }
    // The origin is the earliest first start after trimming, and never later than S.
    int64_t origin = *S;
    for (size_t i = 0; i < 4; ++i) {
        if (!*lanes[i]) continue;
        trim_before(lists[i], *S);
        if (!lists[i].empty()) origin = std::min(origin, lists[i].front().start_ms);
    }
    s.origin_ms = origin;
    if (replay) s.start_position_ms = std::max<int64_t>(0, sat_add(m.availability_start_ms, origin));
    if (s.video) set_time_origin(s, *s.video);
    if (s.audio) set_time_origin(s, *s.audio);
    for (size_t i = 0; i < 4; ++i)
        if (*lanes[i]) queue_list(**lanes[i], std::move(lists[i]), *S);
    s.last_new_segment_ms = now;
    return true;
}

}  // namespace dash
