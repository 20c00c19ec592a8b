// Taking in manifest texts: the first manifest, the segment-index plan, live refreshes with
// re-binding, new segments, period changes, stall detection, live-edge trimming and time shift.
#include <algorithm>
#include <limits>

#include "adaptive/dash.h"

namespace dash {
namespace {

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
}
int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
}

void plan_index_requests(Session& s) {
    const mpd::Period& period = s.manifest->periods.front();
    std::vector<const mpd::Representation*> candidates;
    const VideoChoice video = choose_video(period.adaptation_sets, s.height_caps, s.video_key);
    std::optional<mpd::Representation> chosenVideo = video.representation;
    if (chosenVideo) candidates.push_back(&*chosenVideo);
    std::vector<mpd::Representation> audioReps;
    for (const AudioEntry& e : audio_tracks(period.adaptation_sets))
        if (auto rep = highest_bandwidth(period.adaptation_sets[e.set_index].representations)) audioReps.push_back(*rep);
    for (const mpd::Representation& rep : audioReps) candidates.push_back(&rep);
    for (const SubtitleEntry& e : subtitle_tracks(period.adaptation_sets))
        candidates.push_back(&period.adaptation_sets[e.set_index].representations.front());
    std::vector<IndexRequest> plan;
    for (const mpd::Representation* rep : candidates) {
        const auto* base = std::get_if<mpd::SegmentBase>(&rep->addressing);
        if (!base || !base->index_range || !base->references.empty()) continue;
        if (std::any_of(plan.begin(), plan.end(), [&](const IndexRequest& r) { return r.url == base->url; })) continue;
        IndexRequest request;
        request.url = base->url;
        request.range = {base->index_range->start, base->index_range->length};
        plan.push_back(std::move(request));
    }
    s.index_requests = std::move(plan);
}

// The period of the new manifest that starts where the lane's period started.
std::optional<size_t> period_by_start(const mpd::Manifest& m, int64_t start) {
    for (size_t i = 0; i < m.periods.size(); ++i)
        if (m.periods[i].start_ms.value_or(0) == start) return i;
    return std::nullopt;
}

void rebind(const mpd::Manifest& m, Lane& lane) {
    for (size_t p = 0; p < m.periods.size(); ++p) {
        if (m.periods[p].start_ms.value_or(0) != lane.period_start_ms) continue;
        const auto& sets = m.periods[p].adaptation_sets;
        for (size_t a = 0; a < sets.size(); ++a) {
            for (const mpd::Representation& rep : sets[a].representations) {
                if (rep.id != lane.representation.id) continue;
                // How the lane fetches (its one resource in chunks, or segments) was fixed when it
                // was built: a representation that needs the other way would leave segments queued
                // that the lane never fetches, so the lane keeps its binding.
                if (streams_whole_resource(rep) != (lane.resource_state != 2)) return;
                lane.representation = rep;
                lane.period_index = p;
                lane.set_index = a;
                lane.period_end_ms.reset();
                if (m.periods[p].duration_ms) lane.period_end_ms = lane.period_start_ms + *m.periods[p].duration_ms;
                return;
            }
        }
    }
}

std::string_view codec_family(const mpd::AdaptationSet& set) {
    if (set.representations.empty()) return {};
    const std::string& codecs = set.representations.front().codecs;
    return std::string_view(codecs).substr(0, codecs.find('.'));
}

// Moves a lane whose period has run out to the matching set of the next period; true on a change.
bool change_period(Session& s, std::optional<Lane>& slot, int64_t serverNow) {
    Lane& lane = *slot;
    const mpd::Manifest& m = *s.manifest;
    const std::optional<size_t> current = period_by_start(m, lane.period_start_ms);
    if (!current || *current + 1 >= m.periods.size()) return false;
    const size_t nextIndex = *current + 1;
    const mpd::Period& next = m.periods[nextIndex];
    const mpd::AdaptationSet* oldSet =
        lane.set_index < m.periods[*current].adaptation_sets.size() ? &m.periods[*current].adaptation_sets[lane.set_index] : nullptr;
    std::optional<size_t> setIndex;
    std::optional<mpd::Representation> rep;
    if (lane.is_video) {
        const uint32_t caps = std::max<uint32_t>(lane.representation.height, 1);
        const VideoChoice choice = choose_video(next.adaptation_sets, caps, "");
        if (!choice.representation) return false;
        setIndex = choice.set_index;
        rep = choice.representation;
    } else {
        const mpd::ContentKind kind = oldSet ? oldSet->kind : (lane.text ? mpd::ContentKind::Text : mpd::ContentKind::Audio);
        int bestScore = -1;
        for (size_t i = 0; i < next.adaptation_sets.size(); ++i) {
            const mpd::AdaptationSet& set = next.adaptation_sets[i];
            if (set.kind != kind || set.representations.empty()) continue;
            int score = 0;
            if (oldSet) {
                if (set.lang == oldSet->lang) score += 4;
                if (set.role == oldSet->role) score += 2;
                if (codec_family(set) == codec_family(*oldSet)) score += 1;
            }
            if (score > bestScore) {
                bestScore = score;
                setIndex = i;
            }
        }
        if (!setIndex) return false;
        rep = highest_bandwidth(next.adaptation_sets[*setIndex].representations);
        if (!rep) return false;
    }
    const Place place = place_of(m, nextIndex, *setIndex);
    Lane fresh = lane.text ? new_text_lane(s.keys, *rep, place) : new_lane(lane.is_video, s.keys, *rep, place);
    if (fresh.is_video) video::set_picture_split(fresh.reader.builder, s.demux_option);
    if (s.origin_ms) {
        fresh.reader.time_origin_ms =
            sat_sub(sat_add(*s.origin_ms, mpd::presentation_offset_ms(rep->addressing)), fresh.period_start_ms);
    }
    fresh.next_start_ms = lane.next_start_ms;
    append_new_segments(s, fresh, serverNow);
    fresh.frames = std::move(lane.frames);
    fresh.last_pts_90k = lane.last_pts_90k;
    slot = std::move(fresh);
    return true;
}

void trim_to_live_edge(Lane& lane, int64_t liveDelay) {
    const size_t n = lane.segments.size();
    if (n < 7) return;
    int64_t largest = 0, sum = 0;
    for (const Segment& seg : lane.segments) {
        largest = std::max(largest, seg.duration_ms);
        sum = sat_add(sum, seg.duration_ms);
    }
    if (!(__int128(sum) > __int128(largest) * 6 + liveDelay)) return;
    // Shortest tail of at least 2 segments reaching the delay; all after the first when none does.
    size_t keepFrom = 1;
    int64_t tail = 0;
    for (size_t k = n; k-- > 1;) {
        tail = sat_add(tail, lane.segments[k].duration_ms);
        if (n - k >= 2 && tail >= liveDelay) {
            keepFrom = k;
            break;
        }
    }
    if (tail < liveDelay) keepFrom = 0;
    lane.segments.erase(lane.segments.begin(), lane.segments.begin() + std::ptrdiff_t(keepFrom));
}

void refresh_track_lists(Session& s) {
    const mpd::Manifest& m = *s.manifest;
    if (!s.video && !s.audio) return;
    const Lane& audioRef = s.audio ? *s.audio : *s.video;
    if (audioRef.period_index < m.periods.size()) {
        s.audio_sets = audio_tracks(m.periods[audioRef.period_index].adaptation_sets);
        if (s.audio) {
            s.audio_choice = 0;
            for (size_t i = 0; i < s.audio_sets.size(); ++i)
                if (s.audio_sets[i].set_index == s.audio->set_index) s.audio_choice = i;
        }
    }
    const Lane& subRef = s.video ? *s.video : *s.audio;
    if (subRef.period_index < m.periods.size()) {
        s.subtitle_tracks = subtitle_tracks(m.periods[subRef.period_index].adaptation_sets);
        if (s.subtitles && s.subtitles->period_index == subRef.period_index) {
            s.subtitle_choice.reset();
            for (size_t i = 0; i < s.subtitle_tracks.size(); ++i)
                if (s.subtitle_tracks[i].set_index == s.subtitles->set_index) s.subtitle_choice = i;
        }
    }
}

void refresh(Session& s, int64_t now) {
    const mpd::Manifest& m = *s.manifest;
    const int64_t serverNow = wall_clock_ms(s.clock_offset_ms);
    bool foundNew = false;
    bool periodChanged = false;
    for (std::optional<Lane>* slot : {&s.video, &s.audio, &s.subtitles, &s.previous_audio}) {
        if (!*slot) continue;
        rebind(m, **slot);
        if (append_new_segments(s, **slot, serverNow)) foundNew = true;
        if ((*slot)->segments.empty() && !(*slot)->in_flight && change_period(s, *slot, serverNow)) periodChanged = true;
    }
    if (foundNew) {
        s.last_new_segment_ms = now;
    } else if (s.last_new_segment_ms >= 0 && m.dynamic) {
        const int64_t elapsed = sat_sub(now, s.last_new_segment_ms);
        if (elapsed > std::max<int64_t>(15000, 3 * segment_duration_ms(s))) {
            std::string text = "DASH 直播源连续 {0} 秒无新分片";
            text.replace(text.find("{0}"), 3, std::to_string(elapsed / 1000));
            s.error = text;
        }
    }
    if (m.dynamic && !s.on_demand) {
        for (std::optional<Lane>* slot : {&s.video, &s.audio, &s.subtitles, &s.previous_audio})
            if (*slot) trim_to_live_edge(**slot, s.live_delay_ms);
    }
    if (s.timeshift) {
        std::optional<int64_t> edge;
        for (const std::optional<Lane>* slot : {&s.video, &s.audio}) {
            if (!*slot || !(*slot)->last_segment) continue;
            const int64_t end = sat_add((*slot)->last_segment->start_ms, (*slot)->last_segment->duration_ms);
            edge = edge ? std::min(*edge, end) : end;
        }
        if (edge) {
            const int64_t depth = m.time_shift_buffer_depth_ms.value_or(0);
            timeshift::TimeshiftWindow w;
            w.window_start_ms = std::max(s.timeshift->window_start_ms, sat_sub(serverNow, depth));
            w.window_end_ms = std::min(serverNow, sat_add(*edge, m.availability_start_ms));
            w.depth_ms = depth;
            w.stamp_ms = sat_sub(serverNow, s.clock_offset_ms);
            w.trailing_edge_ms = sat_sub(serverNow, depth);
            s.timeshift = w;
            timeshift::record_window(s.address_key, w);
        }
    }
    if (periodChanged) refresh_track_lists(s);
}

// The first text is an HLS playlist: the session hosts HLS with separate renditions from now on,
// with the choices made so far.
void become_hls_host(Session& s, std::string_view text, std::string_view finalUrl, int64_t now) {
    auto sub = std::make_unique<hlsx::Session>(
        hlsx::new_session(s.manifest_url, s.height_caps, s.on_demand, s.start_ms, s.next_request_id));
    if (s.audio_chosen) hlsx::select_audio(*sub, s.audio_choice);
    if (s.subtitle_choice) hlsx::select_subtitle(*sub, int64_t(*s.subtitle_choice));
    hlsx::set_demux_option(*sub, s.demux_option);
    sub->ts_flag = s.flag_a;
    sub->ts_mode = s.mode;
    sub->video_key = s.video_key;
    if (s.ts_subtitle_label) {
        sub->pending_subtitle_label = std::move(s.ts_subtitle_label);
        s.ts_subtitle_label.reset();
    }
    hlsx::load_master(*sub, text, finalUrl.empty() ? std::string_view(s.manifest_url) : finalUrl, now);
    s.hlsx = std::move(sub);
}

}  // namespace

void manifest_fetch_failed(Session& s, int64_t now) {
    ++s.manifest_failures;
    if (s.manifest_failures <= 5) {
        s.manifest_retry_at_ms = sat_add(now, int64_t(s.manifest_failures) * 1000);
        s.manifest_fetched_ms = kNever;
    } else {
        s.error = "DASH 清单连续拉取失败";
    }
}

void on_manifest(Session& s, uint32_t requestId, std::string_view text, std::string_view finalUrl, int64_t now,
                 int64_t serverDateMs) {
    if (s.hlsx) {
        hlsx::on_text(*s.hlsx, requestId, text, finalUrl, now);
        return;
    }
    if (!s.manifest_pending || requestId != s.manifest_request_id) return;
    s.manifest_pending = false;
    s.manifest_fetched_ms = now;
    if (serverDateMs > 0) s.clock_offset_ms = sat_sub(serverDateMs, wall_clock_ms(0));
    // A body that arrived through the data entry stands in for an empty step text.
    std::string buffered = std::move(s.manifest_text);
    s.manifest_text.clear();
    if (s.manifest_text_overflowed) {
        // Its body passed the cap and was discarded: the fetch failed.
        s.manifest_text_overflowed = false;
        manifest_fetch_failed(s, now);
        return;
    }
    if (text.empty()) text = buffered;
    if (!s.manifest && hls::parse_playlist(text).form != hls::Playlist::Form::NotPlaylist) {
        become_hls_host(s, text, finalUrl, now);
        return;
    }
    std::optional<mpd::Manifest> parsed = mpd::parse(text, finalUrl.empty() ? std::string_view(s.manifest_url) : finalUrl);
    if (!parsed) {
        if (!s.manifest) {
            s.error = "非 DASH 清单";
            return;
        }
        manifest_fetch_failed(s, now);
        return;
    }
    s.manifest_failures = 0;
    if (!finalUrl.empty()) s.manifest_url = std::string(finalUrl);
    if (!(parsed->dynamic && parsed->time_shift_buffer_depth_ms && *parsed->time_shift_buffer_depth_ms >= 1)) {
        s.timeshift.reset();
        if (!s.address_key.empty()) timeshift::remove_window(s.address_key);
    }
    if (!s.manifest) {
        s.manifest = std::move(*parsed);
        if (!s.manifest->dynamic && !s.manifest->periods.empty()) plan_index_requests(s);
        if (s.index_requests.empty()) apply_manifest(s, now);
        return;
    }
    s.manifest = std::move(*parsed);
    refresh(s, now);
}

}  // namespace dash
