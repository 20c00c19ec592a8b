// HLS with separate renditions: the master playlist, media playlists applied to lanes, where
// lanes start, failures, audio and subtitle switches, and the messages that end playback.
#include <algorithm>
#include <memory>

#include "adaptive/hlsx.h"
#include "base/textutil.h"

namespace hlsx {
namespace {

// A reloadAt of -1 schedules no playlist request. Passing now makes the playlist due on the next
// poll. A last_new_segment_at of -1 marks that no reload has been checked yet.
Lane new_lane(std::string url, bool isMain, bool carriesAudio, int64_t reloadAt) {
    Lane lane;
    lane.playlist_url = std::move(url);
    lane.is_main = isMain;
    lane.carries_audio = carriesAudio;
    lane.reload_at = reloadAt;
    lane.last_new_segment_at = -1;
    return lane;
}

int64_t reload_interval(const hls::MediaPlaylist& playlist) {
    // The target duration is in seconds and is taken as at least 1. For example, 0 gives 1000 and
    // 6 gives 6000.
    return int64_t(std::max<uint32_t>(playlist.targetDuration, 1)) * 1000;
}

// Appends the playlist's segments from the index on; true when any was added.
bool queue_from(Lane& lane, hls::MediaPlaylist& playlist, const std::vector<hls::TimelineEntry>& timeline, size_t from,
                std::string_view url, int64_t now) {
    // Sequences below next_sequence are skipped, so a reload appends only new segments. Example:
    // media sequence 100, next 103, five segments queues 103 and 104 and leaves next at 105. All
    // queued segments share one base URL.
    bool added = false;
    const auto base = std::make_shared<const std::string>(url);
    for (size_t i = from; i < playlist.segments.size(); ++i) {
        const uint64_t sequence = playlist.mediaSequence + i;
        if (sequence < lane.next_sequence) continue;
        lane.next_sequence = sequence + 1;
        if (playlist.segments[i].rangeUnreadable) continue;  // keeps its number, never fetched
        lane.queue.push_back(hls::queued_segment(playlist.segments[i], timeline[i], base, now));
        added = true;
    }
    return added;
}

void make_demuxer(Session& s, Lane& lane, const hls::MediaPlaylist& playlist, std::string_view url) {
    // An initialisation section makes the lane MP4. Only a section with a URI is fetched: state 1
    // has the scheduler request it before any segment.
    if (playlist.hasInitSection) {
        if (playlist.initSection && !playlist.initSection->uri.empty()) {
            lane.init_url = hls::resolve_url(url, playlist.initSection->uri);
            lane.init_range = playlist.initSection->range;
            lane.init_state = 1;
        }
        lane.kind = DemuxKind::Mp4;
        lane.mp4_main = std::make_unique<mp4::Reader>(mp4::new_reader(lane.is_main, false, {}));
        video::set_picture_split(lane.mp4_main->builder, s.demux_option);
        // A main lane that carries its own audio reads that audio with a second reader.
        if (lane.is_main && lane.carries_audio)
            lane.mp4_audio = std::make_unique<mp4::Reader>(mp4::new_reader(false, false, {}));
        return;
    }
    lane.kind = DemuxKind::TransportStream;
    lane.ts = std::make_unique<ts::TsDemuxer>(ts::new_demuxer());
    ts::set_picture_split(*lane.ts, s.demux_option);
    if (lane.is_main) {
        lane.ts->mpeg2Playable = s.ts_flag;
        lane.ts->avsMode = s.ts_mode;
        // The subtitle label chosen earlier is applied to the main demuxer.
        if (s.pending_subtitle_label) dash::choose_ts_subtitle(*lane.ts, *s.pending_subtitle_label);
    } else {
        lane.sniff.emplace();  // the first bytes tell a transport stream from packed audio
    }
}

// How far the main lane's demuxed media reaches beyond the playback position, in ms: the
// depth a rendition switch starts its new audio lane that far behind the fetched end. With the
// caller's playback position it is measured against the newest video frame the lane demuxed
// (a little deeper, so the new lane's first segment starts at or before the position; what
// comes before it is dropped); without one, the depth the caller last reported.
int64_t buffered_behind_main(const Session& s, std::optional<int64_t> playPosition90k) {
    constexpr int64_t kStartEarlierMs = 200;
    // Without a play position, or without a main lane, the last reported depth is used.
    if (!playPosition90k || !s.main) return s.buffered_ms;
    std::optional<int64_t> newest = s.main->last_pts_90k;
    for (const EsFrame& frame : s.main->frames)
        if (frame.kind == 1 && frame.pts >= 0 && (!newest || frame.pts > *newest)) newest = frame.pts;
    if (!newest) return s.buffered_ms;
    // Example: newest video 990000 and play position 900000 give 1000 ms, plus 200, so 1200.
    return std::max<int64_t>(0, (*newest - *playPosition90k) / 90) + kStartEarlierMs;
}

}  // namespace

Session new_session(std::string_view masterUrl, uint32_t heightCaps, bool vod, int64_t startPositionMs, uint32_t nextRequestId) {
    Session s;
    s.master_url = std::string(masterUrl);
    s.height_caps = heightCaps;
    s.vod = vod;
    s.start_position_ms = startPositionMs;
    s.next_request_id = std::max<uint32_t>(nextRequestId, 1);
    return s;
}

std::optional<Lane>& lane_at(Session& s, LaneId id) {
    switch (id) {
        case LaneId::Main:
            return s.main;
        case LaneId::Audio:
            return s.audio;
        default:
            return s.previous_audio;
    }
}

// The main lane when there is one, else the audio lane.
const Lane* reference_lane(const Session& s) { return s.main ? &*s.main : s.audio ? &*s.audio : nullptr; }

bool live(const Session& s) {
    const Lane* reference = reference_lane(s);
    // A stream counts as live until it is VOD or the reference lane's playlist has ended.
    return !s.vod && !(reference && reference->ended);
}

ts::TsDemuxer* main_demuxer(Session& s) {
    if (!s.main || s.main->kind != DemuxKind::TransportStream) return nullptr;
    return s.main->ts.get();
}

// Before playback starts a message goes to system, after it to error. Either one stops all
// scheduling.
void set_message(Session& s, std::string text) {
    if (s.started) s.error = std::move(text);
    else s.system = std::move(text);
}

void load_master(Session& s, std::string_view text, std::string_view finalUrl, int64_t now) {
    hls::Playlist pl = hls::parse_playlist(text);
    if (pl.form == hls::Playlist::Form::NotPlaylist) {
        set_message(s, "非 HLS 清单");
        return;
    }
    // A bare media playlist becomes one main lane that carries its own audio.
    if (pl.form == hls::Playlist::Form::Media) {
        s.loaded = true;
        s.main = new_lane(std::string(finalUrl), true, true, -1);
        apply_playlist(s, LaneId::Main, pl.media, finalUrl, now);
        return;
    }
    ++s.master_loads;
    hls::VariantChoice choice = hls::choose_variant(pl.variants, s.height_caps, s.video_key);
    s.video_tracks = std::move(choice.tracks);
    s.video_track_selected = choice.selected;
    if (!choice.chosen) {
        set_message(s, "主清单无可播码流");
        return;
    }
    const hls::Variant& chosen = pl.variants[*choice.chosen];
    const bool separate = chosen.separateAudio;
    // The main lane is made only if the chosen variant's codecs are playable or its audio is not
    // separate. Otherwise the session can run on the audio lane alone.
    s.main.reset();
    if (hls::codecs_playable(chosen.codecs) || !separate)
        s.main = new_lane(hls::resolve_url(finalUrl, chosen.uri), true, !separate, now);
    s.audio.reset();
    s.previous_audio.reset();
    s.audio_urls.clear();
    s.audio_tracks.clear();
    if (separate && !chosen.audio.empty()) {
        for (const hls::AudioRendition& r : chosen.audio) {
            s.audio_urls.push_back(hls::resolve_url(finalUrl, r.uri));
            AudioTrack track;
            // A language tag of 1–3 characters names the track; otherwise the rendition's name
            // does. Either is lowercased.
            track.language = textutil::lower(r.language.size() >= 1 && r.language.size() <= 3 ? r.language : r.name);
            track.channels = r.channels;
            track.codec = r.codec;
            s.audio_tracks.push_back(std::move(track));
        }
        // An index chosen before loading is kept while it is in range. Otherwise the default
        // rendition is used, or 0.
        if (s.audio_index >= chosen.audio.size()) {
            s.audio_index = 0;
            for (size_t i = 0; i < chosen.audio.size(); ++i) {
                if (chosen.audio[i].isDefault) {
                    s.audio_index = i;
                    break;
                }
            }
        }
        s.audio = new_lane(s.audio_urls[s.audio_index], false, false, now);
    }
    s.subtitle_renditions = chosen.subtitles;
    for (hls::SubtitleRendition& r : s.subtitle_renditions) r.uri = hls::resolve_url(finalUrl, r.uri);
    s.loaded = true;
    if (s.subtitle_on) {
        // The flag is cleared so that select_subtitle does not treat the recorded index as already
        // active.
        s.subtitle_on = false;
        select_subtitle(s, s.subtitle_index);
    }
    if (!s.main && !s.audio) set_message(s, "主清单无可播码流");
}

void apply_playlist(Session& s, LaneId id, hls::MediaPlaylist& playlist, std::string_view url, int64_t now) {
    std::optional<Lane>& slot = lane_at(s, id);
    if (!slot) return;
    if (playlist.encrypted) {
        set_message(s, "加密的 HLS");
        return;
    }
    Lane& lane = *slot;
    lane.playlist_failures = 0;
    lane.playlist_url = std::string(url);
    lane.reload_ms = reload_interval(playlist);
    lane.ended = playlist.ended;
    // The demuxer kind is decided from the first playlist only.
    if (!lane.playlist_seen) {
        lane.playlist_seen = true;
        make_demuxer(s, lane, playlist, url);
    }
    if (!lane.started) {
        // An audio playlist that comes before the main lane's anchor is stashed, so that
        // start_lane can align it later.
        if (id == LaneId::Audio && s.main && !s.anchor) {
            lane.stash = Stash{std::move(playlist), std::string(url), now};
            return;
        }
        start_lane(s, id, playlist, url, now);
        return;
    }
    const uint64_t count = playlist.segments.size();
    // If segments dropped out of the window, the lane jumps to the window start and drops its
    // queue. If the lane's next sequence is more than six past the window end on live, the stream
    // is treated as broken.
    if (lane.next_sequence < playlist.mediaSequence) {
        lane.next_sequence = playlist.mediaSequence;
        lane.queue.clear();
    } else if (!s.vod && !lane.ended && lane.next_sequence > playlist.mediaSequence + count + 6) {
        s.error = "HLS 直播源序号重排，连续中断";
        return;
    }
    const std::vector<hls::TimelineEntry> timeline = hls::segment_timeline(playlist.segments);
    // New segments schedule the next reload after a full interval, and no new segments after half
    // of one. Live stalls for longer than max(15 s, 3 intervals) set an error; with reload 6000
    // the limit is 18000.
    if (queue_from(lane, playlist, timeline, 0, url, now)) {
        lane.last_new_segment_at = now;
        lane.reload_at = lane.ended ? -1 : now + lane.reload_ms;
        return;
    }
    if (lane.last_new_segment_at == -1) {
        lane.last_new_segment_at = now;
        lane.reload_at = lane.ended ? -1 : now + lane.reload_ms / 2;
    } else if (lane.ended) {
        lane.reload_at = -1;
    } else if (now - lane.last_new_segment_at > std::max<int64_t>(15000, 3 * lane.reload_ms)) {
        std::string text = "HLS 直播源连续 {0} 秒无新分片";
        text.replace(text.find("{0}"), 3, std::to_string((now - lane.last_new_segment_at) / 1000));
        s.error = std::move(text);
    } else {
        lane.reload_at = now + lane.reload_ms / 2;
    }
}

void start_lane(Session& s, LaneId id, hls::MediaPlaylist& playlist, std::string_view url, int64_t now) {
    Lane& lane = *lane_at(s, id);
    // An empty playlist is asked for again in 1 s, and the lane stays unstarted.
    if (playlist.segments.empty()) {
        lane.reload_at = now + 1000;
        return;
    }
    const bool isLive = !playlist.ended && !s.vod;
    const std::vector<hls::TimelineEntry> timeline = hls::segment_timeline(playlist.segments);
    const size_t n = timeline.size();
    size_t start = 0;
    if (id == LaneId::Main || !s.anchor) {
        if (isLive) {
            // When the playlist gives no positive live edge, 6000 ms behind it is used.
            const int64_t distance = playlist.liveEdgeMs && *playlist.liveEdgeMs > 0 ? *playlist.liveEdgeMs : 6000;
            s.live_distance_ms = distance;
            std::vector<int64_t> durations;
            for (const hls::TimelineEntry& t : timeline) durations.push_back(t.durationMs);
            start = hls::live_start_index(durations, distance);
        } else {
            // The start is the first segment that ends after the start position, or the last one
            // if none does. Example: segments 0–6000 and 6000–12000 with a start at 7000 give
            // index 1.
            start = n - 1;
            for (size_t i = 0; i < n; ++i) {
                if (timeline[i].startMs + timeline[i].durationMs > s.start_position_ms) {
                    start = i;
                    break;
                }
            }
            if (id == LaneId::Main && playlist.ended) {
                s.vod_duration_ms = timeline.back().startMs + timeline.back().durationMs;
                s.vod_start_ms = timeline[start].startMs;
            }
        }
        if (id == LaneId::Main)
            s.anchor = TimePoint{timeline[start].startMs, timeline[start].durationMs + timeline[start].remainingMs, now};
    } else if (isLive) {
        // The wanted distance is the anchor's distance plus the time passed since it was set. The
        // search takes the last segment at least that far from the edge.
        const int64_t wanted = s.anchor->remaining_ms + (now - s.anchor->set_at);
        for (size_t i = n; i-- > 0;) {
            if (timeline[i].durationMs + timeline[i].remainingMs >= wanted) {
                start = i;
                break;
            }
        }
    } else {
        // For VOD the audio starts at the last segment starting at or before the anchor.
        for (size_t i = n; i-- > 0;) {
            if (timeline[i].startMs <= s.anchor->start_ms) {
                start = i;
                break;
            }
        }
    }
    lane.started = true;
    // next_sequence is set to the start so that queue_from skips the segments before it.
    lane.next_sequence = playlist.mediaSequence + start;
    lane.queue.clear();
    queue_from(lane, playlist, timeline, start, url, now);
    lane.reload_ms = reload_interval(playlist);
    lane.ended = playlist.ended;
    lane.last_new_segment_at = now;
    lane.reload_at = lane.ended ? -1 : now + lane.reload_ms;
    if (id != LaneId::Main) return;
    // Both audio lanes may hold a playlist that waited for this anchor: a rendition chosen before
    // the main lane started keeps the one it replaced, which a later choice can bring back.
    for (LaneId waiting : {LaneId::Audio, LaneId::PreviousAudio}) {
        std::optional<Lane>& other = lane_at(s, waiting);
        if (!other || !other->stash || other->started) continue;
        Stash stash = std::move(*other->stash);
        other->stash.reset();
        start_lane(s, waiting, stash.playlist, stash.url, stash.now);
    }
}

void lane_failed(Session& s, LaneId id, int64_t now, FailureKind kind) {
    std::optional<Lane>& slot = lane_at(s, id);
    if (!slot) return;
    Lane& lane = *slot;
    uint32_t& count = kind == FailureKind::Playlist ? lane.playlist_failures : lane.segment_failures;
    ++count;
    // The backoff is 1 s per failure, capped at 5 s: 1000, 2000 and so on up to 5000.
    const int64_t at = now + std::min<int64_t>(int64_t(count) * 1000, 5000);
    (kind == FailureKind::Playlist ? lane.reload_at : lane.retry_at) = at;
    // The outcome depends on the lane: previous audio gives up, audio falls back to the previous
    // rendition, audio before playback sets a system message, and anything else sets an error.
    if (count <= kMaxFailures) return;
    if (id == LaneId::PreviousAudio) {
        lane.queue.clear();
        lane.ended = true;
        lane.gave_up = true;
        lane.reload_at = -1;
        // Its initialisation is not fetched again, so a segment waiting for it can never play.
        if (lane.init_state != 0) {
            lane.init_state = 0;
            lane.segment_in_flight.reset();
            lane.fed_segment_id.reset();
            lane.early_body.reset();
        }
    } else if (id == LaneId::Audio && s.previous_audio) {
        s.audio = std::move(s.previous_audio);
        s.previous_audio.reset();
        // The lane that just failed is dropped, and the previous rendition's index becomes current
        // again.
        s.audio_index = s.previous_audio_index;
    } else if (id == LaneId::Audio && s.main && !s.started) {
        set_message(s, "HLS 音轨拉取失败");
    } else {
        s.error = kind == FailureKind::Playlist ? "HLS 连续拉取失败" : "HLS 分片连续拉取失败";
    }
}

void subtitle_failed(Session& s, int64_t now, FailureKind kind) {
    const Lane* reference = reference_lane(s);
    // Failed subtitle segments are requeued only when the stream is not live.
    const bool requeue = s.vod || (reference && reference->ended);
    hls::subtitle_fetch_failed(s.subtitles, kind == FailureKind::Playlist, requeue, now);
}

void select_audio(Session& s, size_t index, std::optional<int64_t> playPosition90k) {
    // Before loading, only the index is recorded; load_master uses it.
    if (!s.loaded) {
        s.audio_index = index;
        return;
    }
    if (index == s.audio_index || index >= s.audio_urls.size() || !s.audio) return;
    const size_t old = s.audio_index;
    s.audio_index = index;
    const int64_t buffered = buffered_behind_main(s, playPosition90k);
    s.audio_from_90k = playPosition90k;
    if (s.main && s.main->fetch_point) {
        const TimePoint& fp = *s.main->fetch_point;
        const int64_t inFlight = s.main->segment_in_flight ? s.main->segment_in_flight->durationMs : 0;
        // The anchor is moved back by the segment in flight and the buffered depth, so the new
        // audio lane starts near the playback point rather than at the fetched end.
        s.anchor = TimePoint{fp.start_ms - inFlight - buffered, fp.remaining_ms + inFlight + buffered, fp.set_at};
    }
    // A previous lane that gave up cannot be switched back to: its rendition is loaded afresh.
    if (s.previous_audio && s.previous_audio->gave_up) s.previous_audio.reset();
    Lane fresh = new_lane(s.audio_urls[index], false, false, 0);
    // The new lane counts as having fetched up to the playback point.
    fresh.fetched_ms = (s.main ? s.main->fetched_ms : 0) - buffered;
    // With no previous lane, the current one is kept as previous until the new one catches up.
    // Picking the previous index brings the old lane back and drops the current one. Any other
    // index replaces the current lane and keeps the previous one.
    if (!s.previous_audio) {
        s.previous_audio = std::move(s.audio);
        s.previous_audio_index = old;
        s.audio = std::move(fresh);
    } else if (index == s.previous_audio_index) {
        s.audio = std::move(s.previous_audio);
        s.previous_audio.reset();
    } else {
        s.audio = std::move(fresh);
    }
}

// Returns true when the subtitle selection changed; the held cues are then cleared. Before
// loading, the choice is only recorded.
bool select_subtitle(Session& s, int64_t index) {
    if (!s.loaded) {
        s.subtitle_on = index >= 0;
        s.subtitle_index = index;
        return false;
    }
    if (index < 0 || size_t(index) >= s.subtitle_renditions.size()) {
        if (!s.subtitle_on) return false;
        s.subtitle_on = false;
        hls::stop_subtitles(s.subtitles);
    } else {
        if (index == s.subtitle_index && s.subtitle_on && s.subtitles.state != hls::SubtitleTracker::State::Off) return false;
        s.subtitle_on = true;
        s.subtitle_index = index;
        hls::restart_subtitles(s.subtitles, s.subtitle_renditions[size_t(index)].uri);
    }
    subs::clear(s.cues);
    return true;
}

void set_demux_option(Session& s, bool option) {
    s.demux_option = option;
    if (!s.main) return;
    if (s.main->ts) ts::set_picture_split(*s.main->ts, option);
    if (s.main->mp4_main) video::set_picture_split(s.main->mp4_main->builder, option);
}

void set_video_options(Session& s, bool mpeg2Playable, uint8_t avsMode) {
    s.ts_flag = mpeg2Playable;
    // Only the low two bits of the mode are kept.
    s.ts_mode = avsMode & 3;
    if (ts::TsDemuxer* d = main_demuxer(s)) {
        d->mpeg2Playable = mpeg2Playable;
        d->avsMode = avsMode & 3;
    }
}

RetryDecision retry_allowed(std::optional<int64_t> reference, uint32_t failures, int64_t position, int64_t margin,
                            int64_t durationMs) {
    // There are at most two retries, after 300 ms and then 1000 ms.
    if (failures >= 2) return {false, 1000};
    const int64_t delay = failures == 0 ? 300 : 1000;
    if (!reference) return {true, delay};
    const int64_t d = std::max<int64_t>(durationMs, 1);
    const int64_t need = (margin > 0 ? margin : std::max<int64_t>(durationMs, 1000)) + delay;
    // The retry must fit before playback reaches the segment: the lane's position minus the
    // segment and the playback point must cover the last download time (or the duration, at least
    // 1 s) plus the delay. Example: 20000 - 4000 - 10000 = 6000, which is at least 2000 + 300, so
    // the retry goes ahead.
    return {position - d - *reference >= need, delay};
}

void check_lanes(Session& s) {
    // The first MP4 reader error found, checking main, audio and previous audio in that order,
    // becomes the session message.
    for (std::optional<Lane>* slot : {&s.main, &s.audio, &s.previous_audio}) {
        if (!*slot || (*slot)->kind != DemuxKind::Mp4) continue;
        const Lane& lane = **slot;
        const std::optional<std::string>* message = nullptr;
        if (lane.mp4_main && lane.mp4_main->error) message = &lane.mp4_main->error;
        else if (lane.mp4_audio && lane.mp4_audio->error) message = &lane.mp4_audio->error;
        if (message) {
            set_message(s, **message);
            break;
        }
    }
    if (s.started) return;
    const Lane* reference = reference_lane(s);
    // Playback counts as started once the reference lane holds a frame; later messages then become
    // errors.
    if (reference && !reference->frames.empty()) s.started = true;
}

}  // namespace hlsx
