// DASH representation choice, track menus, lane construction and switching, and lane feeding.
#include <algorithm>

#include "adaptive/dash.h"
#include "adaptive/hls.h"
#include "base/textutil.h"
#include "demux/subpick.h"

namespace dash {
namespace {

// Trimming happens after each parse in feed_lane, so one large chunk can push the deque past this
// bound until the loop at its end pops the front entries.
constexpr size_t kMaxWaitingTextSamples = 256;  // subtitle samples not yet taken; the oldest go first

// True when a template lane's segment list must be worked out from the wall clock. That covers a
// template with no timeline but a positive duration, and a timeline with any entry whose repeat
// count r is negative (open-ended). SegmentList, SegmentBase and a timeline-less template with no
// duration give false. apply_manifest stops a dynamic manifest without a known availability start
// when either chosen representation needs this.
bool needs_clock_anchor(const mpd::Representation& rep) {
    const auto* t = std::get_if<mpd::SegmentTemplate>(&rep.addressing);
    if (!t) return false;
    if (t->timeline.empty()) return t->duration > 0;
    return std::any_of(t->timeline.begin(), t->timeline.end(), [](const mpd::TimelineEntry& e) { return e.r < 0; });
}

std::string lower_ascii(std::string_view text) { return textutil::lower(text); }

// Start position of the lane that stands for playback: video, else previous audio, else audio.
// The caller's playback position (frame time, 90 kHz) says it directly; without one, the last
// frame handed out less the queue depth the caller last reported.
std::optional<int64_t> played_position(const Session& s, std::optional<int64_t> playPosition90k) {
    const Lane* reference = s.video ? &*s.video : s.previous_audio ? &*s.previous_audio : s.audio ? &*s.audio : nullptr;
    // Nothing is returned until the reference lane has handed out at least one frame;
    // select_audio_track reads that as nothing having played yet.
    if (!reference || !reference->last_pts_90k) return std::nullopt;
    // With a caller position the buffer depth is not subtracted. Example: origin 10 000 ms and
    // position 900 000 ticks give 10 000 + 900 000 / 90 = 20 000 ms.
    if (playPosition90k) return s.origin_ms.value_or(0) + *playPosition90k / 90;
    // Example: origin 0, buffered 1500 ms and last pts 450 000 give 0 − 1500 + 5000 = 3500 ms. A
    // negative buffered count is treated as 0.
    return s.origin_ms.value_or(0) - std::max<int64_t>(s.buffered_ms, 0) + *reference->last_pts_90k / 90;
}

}  // namespace

// An empty codecs attribute counts as playable. Otherwise only the first four characters are
// compared, case-sensitively, so "avc1.64001f" matches avc1 and any string shorter than four
// characters is refused.
bool is_playable_video_codec(std::string_view codecs) {
    if (codecs.empty()) return true;
    if (codecs.size() < 4) return false;
    const std::string_view family = codecs.substr(0, 4);
    for (std::string_view v : {"avc1", "avc3", "hev1", "hvc1", "dvh1", "dvhe"})
        if (family == v) return true;
    return false;
}

// Because of >=, ties go to the later representation: with bandwidths 500, 800 and 800 the third
// wins. The result is a copy, or nothing for an empty list.
std::optional<mpd::Representation> highest_bandwidth(const std::vector<mpd::Representation>& reps) {
    const mpd::Representation* best = nullptr;
    for (const mpd::Representation& r : reps)
        if (!best || r.bandwidth >= best->bandwidth) best = &r;
    if (!best) return std::nullopt;
    return *best;
}

// Builds the video menu for one period. Playable, non-trick-mode representations are filtered by
// the height cap and put in the order vtrack::order_video_tracks gives. When menu is passed, it is
// refilled so that menu[i] describes returned element i. The returned pointers point into sets and
// are only valid while sets lives.
std::vector<VideoCandidate> video_tracks(const std::vector<mpd::AdaptationSet>& sets, uint32_t heightCaps,
                                         std::vector<VideoEntry>* menu) {
    std::vector<VideoCandidate> candidates;
    for (size_t i = 0; i < sets.size(); ++i) {
        const mpd::AdaptationSet& set = sets[i];
        if (set.kind != mpd::ContentKind::Video || set.trick_mode) continue;
        for (const mpd::Representation& rep : set.representations)
            if (is_playable_video_codec(rep.codecs)) candidates.push_back({i, &rep});
    }
    // heightCaps packs two 16-bit heights. With low 720 and high 1080 the limit is 1080. If either
    // half is 0, or high is below low, low alone is the limit. A limit of 0 means no cap.
    const uint32_t low = heightCaps & 0xFFFF;
    const uint32_t high = heightCaps >> 16;
    const uint32_t limit = (low != 0 && high != 0 && high >= low) ? high : low;
    if (limit > 0 && !candidates.empty()) {
        std::vector<VideoCandidate> kept;
        for (const VideoCandidate& c : candidates)
            if (c.representation->height <= limit) kept.push_back(c);
        // When every candidate is taller than the limit, the single shortest one is kept so the
        // menu is not empty; on equal heights the first listed wins because the comparison is
        // strict.
        if (kept.empty()) {
            const VideoCandidate* smallest = &candidates[0];
            for (const VideoCandidate& c : candidates)
                if (c.representation->height < smallest->representation->height) smallest = &c;
            kept.push_back(*smallest);
        }
        candidates = std::move(kept);
    }
    std::vector<vtrack::VideoRendition> listed;
    for (const VideoCandidate& c : candidates) {
        const mpd::Representation& r = *c.representation;
        listed.push_back({r.bandwidth, r.width, r.height, r.codecs});
    }
    std::vector<VideoCandidate> ordered;
    std::vector<vtrack::VideoRendition> orderedRenditions;
    // order_video_tracks returns indices into listed, and candidates and renditions are permuted
    // by the same indices so the two stay aligned.
    for (size_t i : vtrack::order_video_tracks(listed)) {
        ordered.push_back(candidates[i]);
        orderedRenditions.push_back(listed[i]);
    }
    if (menu) {
        menu->clear();
        const std::vector<std::string> labels = vtrack::label_video_tracks(orderedRenditions);
        for (size_t i = 0; i < ordered.size(); ++i) menu->push_back({vtrack::rendition_key(orderedRenditions[i]), labels[i]});
    }
    return ordered;
}

// A non-empty videoKey is looked up in the menu video_tracks builds, and a match wins. With no
// key, or no match, the automatic rule below decides, and it ignores the menu's order.
VideoChoice choose_video(const std::vector<mpd::AdaptationSet>& sets, uint32_t heightCaps, std::string_view videoKey) {
    VideoChoice choice;
    if (!videoKey.empty()) {
        std::vector<VideoEntry> menu;
        const std::vector<VideoCandidate> listed = video_tracks(sets, heightCaps, &menu);
        for (size_t i = 0; i < listed.size(); ++i) {
            if (menu[i].key == videoKey) {
                choice.set_index = listed[i].set_index;
                choice.representation = *listed[i].representation;
                return choice;
            }
        }
    }
    // The candidates are rebuilt without the height filter. The cap is applied in the loop below,
    // and only its low 16 bits count there.
    std::vector<VideoCandidate> candidates;
    bool anySet = false;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (sets[i].kind != mpd::ContentKind::Video || sets[i].trick_mode) continue;
        anySet = true;
        for (const mpd::Representation& rep : sets[i].representations)
            if (is_playable_video_codec(rep.codecs)) candidates.push_back({i, &rep});
    }
    // Having no video adaptation set is not an error: the choice stays empty and the session can
    // go on with audio only.
    if (!anySet) return choice;
    // Video sets exist but none has a playable codec; apply_manifest turns this message into the
    // session error.
    if (candidates.empty()) {
        choice.message = "不支持的视频编码（只支持 H.264 / H.265）";
        return choice;
    }
    const uint32_t h = heightCaps & 0xFFFF;
    const VideoCandidate* best = nullptr;
    for (const VideoCandidate& c : candidates) {
        // Picks the highest bandwidth not above the cap, with ties going to the later candidate.
        // Example with cap 720: 480p at 1 Mb/s, 720p at 3 Mb/s and 1080p at 6 Mb/s give 720p at 3
        // Mb/s.
        if (h > 0 && c.representation->height > h) continue;
        if (!best || c.representation->bandwidth >= best->representation->bandwidth) best = &c;
    }
    // Every candidate is taller than the cap, so the shortest is used; on equal heights the first
    // listed wins.
    if (!best) {
        for (const VideoCandidate& c : candidates)
            if (!best || c.representation->height < best->representation->height) best = &c;
    }
    choice.set_index = best->set_index;
    choice.representation = *best->representation;
    return choice;
}

// Lists audio sets that have representations, with role "main" first. stable_sort keeps manifest
// order within each group. Each entry's codec is judged from the set's first representation only.
std::vector<AudioEntry> audio_tracks(const std::vector<mpd::AdaptationSet>& sets) {
    std::vector<size_t> order;
    for (size_t i = 0; i < sets.size(); ++i)
        if (sets[i].kind == mpd::ContentKind::Audio && !sets[i].representations.empty()) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sets[a].role == "main" && sets[b].role != "main"; });
    std::vector<AudioEntry> entries;
    for (size_t i : order) {
        const mpd::Representation& first = sets[i].representations.front();
        // WebM audio is left out of the menu entirely.
        if (first.mime_type.find("webm") != std::string::npos) continue;
        // Codec strings compare without regard to ASCII case, as the HLS reader does.
        const std::string codecs = lower_ascii(first.codecs);
        // The family is the text before the first dot, e.g. "mp4a" from "mp4a.40.2". An empty
        // codecs attribute yields an empty family and is taken as AAC.
        const std::string_view family = std::string_view(codecs).substr(0, codecs.find('.'));
        CodecKind codec;
        // ac-3 and ec-3 map directly. An mp4a string containing ".6b" or ".69" anywhere maps to
        // MP3, and any other mp4a string maps to AAC. Every other family is skipped.
        if (family.empty()) codec = CodecKind::Aac;
        else if (family == "ac-3") codec = CodecKind::Ac3;
        else if (family == "ec-3") codec = CodecKind::Eac3;
        else if (family == "mp4a")
            codec = (codecs.find(".6b") != std::string::npos || codecs.find(".69") != std::string::npos) ? CodecKind::Mp3
                                                                                                          : CodecKind::Aac;
        else continue;
        // The language is stored lower-cased. The first field is the adaptation set index, not the
        // entry's position in the menu.
        entries.push_back({i, lower_ascii(sets[i].lang), first.channels, codec});
    }
    return entries;
}

// A text set is offered when its first representation's codecs is empty or starts with stpp or
// wvtt, and mentions neither im1i nor im2i anywhere. The display name is built from language and
// role.
std::vector<SubtitleEntry> subtitle_tracks(const std::vector<mpd::AdaptationSet>& sets) {
    std::vector<SubtitleEntry> entries;
    for (size_t i = 0; i < sets.size(); ++i) {
        const mpd::AdaptationSet& set = sets[i];
        if (set.kind != mpd::ContentKind::Text || set.representations.empty()) continue;
        const std::string& codecs = set.representations.front().codecs;
        if (!codecs.empty() && !codecs.starts_with("stpp") && !codecs.starts_with("wvtt")) continue;
        if (codecs.find("im1i") != std::string::npos || codecs.find("im2i") != std::string::npos) continue;
        entries.push_back({i, subpick::language_display_name(set.lang, set.role)});
    }
    return entries;
}

// periodIndex must index m.periods; it is not checked. The start defaults to 0, and the end is set
// only when both start and duration are known, otherwise keeping the Place default.
Place place_of(const mpd::Manifest& m, size_t periodIndex, size_t setIndex) {
    Place place;
    place.period_index = periodIndex;
    place.set_index = setIndex;
    const mpd::Period& p = m.periods[periodIndex];
    place.period_start_ms = p.start_ms.value_or(0);
    if (p.start_ms && p.duration_ms) place.period_end_ms = *p.start_ms + *p.duration_ms;
    return place;
}

// True for a SegmentBase without index references. Such a lane fetches its one resource in chunks
// rather than segment by segment.
bool streams_whole_resource(const mpd::Representation& rep) {
    const auto* b = std::get_if<mpd::SegmentBase>(&rep.addressing);
    return b && b->references.empty();
}

// Builds a lane ready for polling. init_kind records how initialization data is fetched: 0 means a
// whole URL, 1 a byte range and 2 no fetch. resource_state 2 marks a segment-driven lane, and 0
// marks a lane streaming one resource of unknown length.
Lane new_lane(bool isVideo, const std::vector<mp4::KeyPair>& keys, const mpd::Representation& rep, const Place& place) {
    Lane lane;
    lane.reader = mp4::new_reader(isVideo, false, keys);
    lane.is_video = isVideo;
    lane.representation = rep;
    lane.period_index = place.period_index;
    lane.set_index = place.set_index;
    lane.period_start_ms = place.period_start_ms;
    lane.period_end_ms = place.period_end_ms;
    // Defaults are a segment-driven lane with no init fetch; only the branches below change them.
    lane.resource_state = 2;
    lane.init_kind = 2;
    if (const auto* t = std::get_if<mpd::SegmentTemplate>(&rep.addressing)) {
        if (t->initialization) {
            // The init URL is expanded with the template's start number and time 0, then resolved
            // against the representation's base URL.
            lane.init_url = hls::resolve_url(rep.base_url, mpd::expand_template(*t->initialization, rep.id, t->start_number, 0,
                                                                                rep.bandwidth));
            lane.init_kind = 0;
        }
    } else if (const auto* l = std::get_if<mpd::SegmentList>(&rep.addressing)) {
        if (l->initialization) {
            // A SegmentList init URL is used as given, without being resolved against base_url.
            lane.init_url = *l->initialization;
            lane.init_kind = 0;
            if (l->init_range) {
                lane.init_kind = 1;
                lane.init_offset = l->init_range->start;
                lane.init_length = l->init_range->length;
            }
        }
    } else if (const auto* b = std::get_if<mpd::SegmentBase>(&rep.addressing)) {
        // With an index, the resource's own URL supplies the init data. An explicit init range is
        // used first; otherwise the bytes before the index are used (an index starting at 812
        // gives offset 0, length 812); otherwise the whole URL.
        if (!b->references.empty()) {
            lane.init_url = b->url;
            if (b->init_range) {
                lane.init_kind = 1;
                lane.init_offset = b->init_range->start;
                lane.init_length = b->init_range->length;
            } else if (b->index_range && b->index_range->start > 0) {
                lane.init_kind = 1;
                lane.init_offset = 0;
                lane.init_length = b->index_range->start;
            } else {
                lane.init_kind = 0;
            }
        } else {
            // Without references nothing is fetched separately for initialization, and the single
            // resource is streamed from resource_url starting at offset 0.
            lane.resource_state = 0;
            lane.resource_url = b->url;
        }
    }
    // init_state 2 means initialised. A lane with nothing to fetch starts there; the others start
    // at 0 so that requests_json issues their init request.
    lane.init_state = lane.init_kind == 2 ? 2 : 0;
    return lane;
}

// Addressing matches an audio lane, but the reader from new_lane is replaced with one built for
// text samples.
Lane new_text_lane(const std::vector<mp4::KeyPair>& keys, const mpd::Representation& rep, const Place& place) {
    Lane lane = new_lane(false, keys, rep, place);
    lane.reader = mp4::new_reader(false, true, keys);
    lane.text = true;
    return lane;
}

// Rebuilds the lanes from the current manifest. It picks a period, chooses video and audio, checks
// protection and the live anchor, builds the lanes, positions them through apply_start_position
// and then restores any chosen subtitle track. Each failure sets s.error and returns early.
void apply_manifest(Session& s, int64_t now) {
    if (!s.manifest) return;
    const mpd::Manifest& m = *s.manifest;
    if (m.periods.empty()) {
        s.error = "DASH 清单里没有节目";
        return;
    }
    size_t periodIndex = 0;
    if (!m.dynamic) {
        // A static presentation takes its duration from the manifest, clamped at 0; this function
        // sets no duration for a dynamic one.
        if (m.media_presentation_duration_ms) s.duration_ms = std::max<int64_t>(0, *m.media_presentation_duration_ms);
    } else {
        // For live, the period is the last one starting at or before the presentation time. That
        // time is the requested start during an on-demand replay, otherwise the server-adjusted
        // wall clock, less availabilityStartTime.
        int64_t t = (s.on_demand && s.start_ms != 0) ? s.start_ms : wall_clock_ms(s.clock_offset_ms);
        // On overflow the difference saturates: to the minimum when the anchor is positive,
        // otherwise to the maximum. At the minimum, no period start can be at or before t, so
        // periodIndex stays 0.
        if (__builtin_sub_overflow(t, m.availability_start_ms, &t)) t = m.availability_start_ms > 0 ? INT64_MIN : INT64_MAX;
        for (size_t i = 0; i < m.periods.size(); ++i)
            if (m.periods[i].start_ms.value_or(0) <= t) periodIndex = i;
    }
    const mpd::Period& period = m.periods[periodIndex];
    const VideoChoice video = choose_video(period.adaptation_sets, s.height_caps, s.video_key);
    if (video.message) {
        s.error = *video.message;
        return;
    }
    // The menu is rebuilt on every call. video_choice is the menu position of the chosen
    // representation, matched by id and bandwidth, and it stays empty when no menu entry matches.
    std::vector<VideoCandidate> menuCandidates = video_tracks(period.adaptation_sets, s.height_caps, &s.video_tracks);
    s.video_choice.reset();
    if (video.representation) {
        for (size_t i = 0; i < menuCandidates.size(); ++i) {
            if (menuCandidates[i].representation->id == video.representation->id &&
                menuCandidates[i].representation->bandwidth == video.representation->bandwidth) {
                s.video_choice = i;
                break;
            }
        }
    }
    s.audio_sets = audio_tracks(period.adaptation_sets);
    std::optional<size_t> audioSet;
    std::optional<mpd::Representation> audioRep;
    if (!s.audio_sets.empty()) {
        // An explicit earlier choice survives a manifest refresh while its index is still in
        // range. Otherwise a default is picked: the first E-AC-3 entry when bit 0x4000 of
        // audio_codec_prefs is set, else the first AC-3 entry when bit 0x2000 is set, else entry
        // 0.
        if (!(s.audio_chosen && s.audio_choice < s.audio_sets.size())) {
            auto first_of = [&](CodecKind codec) -> std::optional<size_t> {
                for (size_t i = 0; i < s.audio_sets.size(); ++i)
                    if (s.audio_sets[i].codec == codec) return i;
                return std::nullopt;
            };
            std::optional<size_t> picked;
            if (s.audio_codec_prefs & 0x4000) picked = first_of(CodecKind::Eac3);
            if (!picked && (s.audio_codec_prefs & 0x2000)) picked = first_of(CodecKind::Ac3);
            s.audio_choice = picked.value_or(0);
        }
        audioSet = s.audio_sets[s.audio_choice].set_index;
        // Within the chosen set the highest-bandwidth representation is used; there is no audio
        // bitrate menu.
        audioRep = highest_bandwidth(period.adaptation_sets[*audioSet].representations);
    }
    // A protected set chosen for video or audio stops the session when it has no keys. The message
    // depends on whether the set signals Widevine or PlayReady without ClearKey.
    for (const std::optional<size_t>& set : {video.set_index, audioSet}) {
        if (!set) continue;
        const mpd::ContentProtection& p = period.adaptation_sets[*set].protection;
        if (p.scheme && s.keys.empty()) {
            s.error = ((p.widevine || p.playready) && !p.clearkey) ? "需要 Widevine / PlayReady 授权，不支持"
                                                                   : "加密的流，列表里没有密钥";
            return;
        }
    }
    // A live edge counted from 1970 would ask for segments that never existed.
    if (m.dynamic && !m.availability_start_known &&
        ((video.representation && needs_clock_anchor(*video.representation)) || (audioRep && needs_clock_anchor(*audioRep)))) {
        s.error = "DASH 直播清单里没有可用的开始时间";
        return;
    }
    // Old lanes are all dropped before new ones are built, including a previous_audio held for a
    // switch.
    s.video.reset();
    s.audio.reset();
    s.previous_audio.reset();
    if (video.representation) {
        s.video = new_lane(true, s.keys, *video.representation, place_of(m, periodIndex, *video.set_index));
        video::set_picture_split(s.video->reader.builder, s.demux_option);
    }
    if (audioRep) s.audio = new_lane(false, s.keys, *audioRep, place_of(m, periodIndex, *audioSet));
    if (!s.video && !s.audio) {
        s.error = "DASH 清单里没有能播的音视频";
        return;
    }
    s.subtitles.reset();
    if (!apply_start_position(s, now)) return;
    // s.manifest is tested again after apply_start_position before it is indexed.
    if (s.manifest) {
        s.subtitle_tracks = subtitle_tracks(s.manifest->periods[periodIndex].adaptation_sets);
        if (s.subtitle_choice) {
            // A previously chosen subtitle track is rebuilt at the session origin. If that index
            // no longer yields a lane, the choice is forgotten.
            s.subtitles = select_subtitle_track(s, *s.subtitle_choice, s.origin_ms.value_or(0));
            if (!s.subtitles) s.subtitle_choice.reset();
        }
    }
}

// Returns true only when the new lane replaces the old one outright because nothing has played
// yet. It returns false in every other case: an unchanged or invalid index, a session without a
// manifest or audio lane (only the choice is recorded), a return to the still-held previous track,
// or an overlapped switch. In the last case the old lane keeps playing as previous_audio until
// finish_audio_switch retires it.
bool select_audio_track(Session& s, size_t index, std::optional<int64_t> playPosition90k) {
    if (index == s.audio_choice || index >= s.audio_sets.size()) return false;
    // Choosing the track still held as previous_audio swaps it back and abandons the lane that was
    // being fetched for the other track.
    if (s.previous_audio && index == s.previous_audio_choice) {
        s.audio = std::move(s.previous_audio);
        s.previous_audio.reset();
        s.audio_choice = index;
        return false;
    }
    if (!s.manifest || !s.audio) {
        s.audio_choice = index;
        return false;
    }
    const mpd::Manifest& m = *s.manifest;
    if (s.audio->period_index >= m.periods.size()) return false;
    const mpd::Period& period = m.periods[s.audio->period_index];
    const size_t setIndex = s.audio_sets[index].set_index;
    if (setIndex >= period.adaptation_sets.size()) return false;
    const std::optional<mpd::Representation> rep = highest_bandwidth(period.adaptation_sets[setIndex].representations);
    if (!rep) return false;
    // The new lane takes the current lane's period bounds instead of those from place_of, so both
    // audio lanes share one period span.
    Place place = place_of(m, s.audio->period_index, setIndex);
    place.period_start_ms = s.audio->period_start_ms;
    place.period_end_ms = s.audio->period_end_ms;
    Lane lane = new_lane(false, s.keys, *rep, place);
    const std::optional<int64_t> played = played_position(s, playPosition90k);
    // Without a played position, the new lane starts where the old lane's next fetch would have
    // begun.
    const int64_t position = played.value_or(s.audio->next_start_ms);
    set_time_origin(s, lane);
    place_lane_at(s, lane, position);
    const size_t oldChoice = s.audio_choice;
    s.audio_choice = index;
    // Nothing has played yet, so the old lane is discarded rather than kept for an overlap.
    if (!played) {
        s.audio = std::move(lane);
        s.previous_audio.reset();
        return true;
    }
    // On a second switch during an overlap, the lane already in previous_audio stays there and the
    // intermediate lane is dropped. previous_audio_choice keeps naming the track actually playing.
    if (!s.previous_audio) {
        s.previous_audio = std::move(s.audio);
        s.previous_audio_choice = oldChoice;
    }
    s.audio = std::move(lane);
    return false;
}

// Builds a subtitle lane for menu entry index at position but does not install it; the caller
// stores the result. Its period follows the video lane, or the audio lane when there is no video,
// and it always uses the set's first representation.
std::optional<Lane> select_subtitle_track(Session& s, size_t index, int64_t position) {
    if (!s.manifest) return std::nullopt;
    const Lane* reference = s.video ? &*s.video : s.audio ? &*s.audio : nullptr;
    if (!reference || index >= s.subtitle_tracks.size()) return std::nullopt;
    const mpd::Manifest& m = *s.manifest;
    if (reference->period_index >= m.periods.size()) return std::nullopt;
    const mpd::Period& period = m.periods[reference->period_index];
    const size_t setIndex = s.subtitle_tracks[index].set_index;
    if (setIndex >= period.adaptation_sets.size() || period.adaptation_sets[setIndex].representations.empty())
        return std::nullopt;
    Place place = place_of(m, reference->period_index, setIndex);
    Lane lane = new_text_lane(s.keys, period.adaptation_sets[setIndex].representations.front(), place);
    set_time_origin(s, lane);
    place_lane_at(s, lane, position);
    return lane;
}

// Parses one chunk of a request's body and moves the frames and text samples into the lane's
// queues. A new request id starts a new body. The reader is reset only for a segment-driven lane
// or a lane's first body, so a streamed resource parses straight across its chunk requests.
void feed_lane(Lane& lane, uint32_t id, std::span<const uint8_t> bytes) {
    if (id != lane.feed_id || lane.feed_id == 0) {
        if (lane.feed_id == 0 || lane.resource_state == 2) mp4::reset(lane.reader);
        lane.feeding = true;
        lane.feed_id = id;
    }
    mp4::parse(lane.reader, bytes);
    // Moving the frames out leaves the reader's queues empty before the next parse.
    for (EsFrame& f : lane.reader.frames) lane.frames.push_back(std::move(f));
    lane.reader.frames.clear();
    for (mp4::TextSample& t : lane.reader.text_samples) lane.text_samples.push_back(std::move(t));
    lane.reader.text_samples.clear();
    // The subtitle step empties the queue after every media chunk and every outcome; the bound
    // only guards a lane whose samples nobody takes.
    while (lane.text_samples.size() > kMaxWaitingTextSamples) lane.text_samples.pop_front();
}

// Reader errors are handled in this order. A video error ends the session. A failing new audio
// lane during a switch goes through restore_previous_audio first, so the checks after it see the
// restored lane. An audio error that remains drops audio when video exists. A subtitle error drops
// only the subtitles and their choice.
void apply_lane_messages(Session& s) {
    if (s.video && s.video->reader.error) s.error = *s.video->reader.error;
    if (s.audio && s.audio->reader.error && s.previous_audio) restore_previous_audio(s);
    if (s.audio && s.audio->reader.error) {
        if (s.video) s.audio.reset();
        // Without video the audio lane is all there is: its message ends the session rather
        // than leaving it waiting for frames that cannot come.
        else s.error = *s.audio->reader.error;
    }
    if (s.subtitles && s.subtitles->reader.error) {
        s.subtitles.reset();
        s.subtitle_choice.reset();
    }
}

// Closed captions are turned on through the video builder, and only if not already selected. Any
// other label is passed to the TS demuxer as a subtitle language.
void choose_ts_subtitle(ts::TsDemuxer& demuxer, std::string_view label) {
    if (label == subpick::kClosedCaptionLabel) {
        if (!demuxer.videoBuilder.captionsSelected) video::set_captions(demuxer.videoBuilder, true);
        return;
    }
    ts::set_subtitle_language(demuxer, label);
}

}  // namespace dash
