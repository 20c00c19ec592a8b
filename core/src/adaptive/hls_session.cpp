// The plain HLS session: playlist reloads, one segment fetch at a time by buffer level, retries,
// stall and catch-up detection, one WebVTT subtitle rendition, and hand-over of streams it cannot play.
#include <algorithm>
#include <limits>
#include <memory>

#include "adaptive/hls.h"
#include "base/json.h"

namespace hls {
namespace {

constexpr uint32_t kMaxFailures = 5;

// Returns the current id and advances the counter; after the largest uint32_t it wraps to 1, so
// wrapping never hands out 0.
uint32_t take_id(Session& s) {
    const uint32_t id = s.nextRequestId;
    s.nextRequestId = s.nextRequestId == std::numeric_limits<uint32_t>::max() ? 1 : s.nextRequestId + 1;
    return id;
}

// Keeps the smallest delay offered in one poll; when nothing is offered, requests_json writes the
// wake as -1.
struct Wake {
    std::optional<int64_t> value;
    void offer(int64_t ms) {
        if (!value || ms < *value) value = ms;
    }
};

// Live timing rules apply unless the session is on demand or its playlist has ended.
bool live_timing(const Session& s) { return !(s.onDemand || s.ended); }

// A request without a byte range is written with offset 0 and length 0.
void write_request(std::string& out, const FetchRequest& r) {
    out += "{\"id\":" + std::to_string(r.id) + ",\"playlist\":" + (r.playlist ? "true" : "false") + ",\"url\":";
    json::escape_into(out, r.url);
    out += ",\"offset\":" + std::to_string(r.range ? r.range->offset : 0);
    out += ",\"length\":" + std::to_string(r.range ? r.range->length : 0);
    out += ",\"discontinuity\":";
    out += r.discontinuity ? "true" : "false";
    out += '}';
}

// The first error wins; later messages are dropped and the session stays stopped.
void stop(Session& s, std::string message) {
    if (!s.error) s.error = std::move(message);
}

// Two failures in a row on an address other than the stream address fall back to the stream
// address, with the nesting depth reset so its master can be read again. The sixth consecutive
// failure stops the session. Otherwise a reload is set for failures×1000 ms, unless a request is
// out or, once started, a reload is already set.
void playlist_failure(Session& s, int64_t now) {
    ++s.fallbackFailures;
    ++s.playlistFailures;
    if (s.fallbackFailures >= 2 && s.currentUrl != s.streamUrl) {
        s.currentUrl = s.streamUrl;
        s.masterDepth = 0;
        s.fallbackFailures = 0;
    }
    if (s.playlistFailures > kMaxFailures) {
        stop(s, "HLS 连续拉取失败");
    } else if (!s.pendingPlaylist && (s.nextReloadAt == -1 || !s.started)) {
        s.nextReloadAt = now + int64_t(s.playlistFailures) * 1000;
    }
}

// The sixth consecutive failure stops the session. Otherwise the next reload backs off like
// playlist_failure, but a stream that has not ended reloads within 500 ms. For example, the third
// failure with no reload set gives now+3000, then now+500.
void segment_failure(Session& s, int64_t now) {
    ++s.segmentFailures;
    if (s.segmentFailures > kMaxFailures) {
        stop(s, "HLS 分片连续拉取失败");
        return;
    }
    if (!s.pendingPlaylist) {
        if (s.nextReloadAt == -1 || !s.started) s.nextReloadAt = now + int64_t(s.segmentFailures) * 1000;
        if (!s.ended) s.nextReloadAt = std::min(s.nextReloadAt, now + 500);
    }
}

// The renditions are compared with the old list by position: any change in count, name, language
// or hearing-impaired flag replaces the list, deselects, stops the tracker and clears the cues. A
// change of addresses alone keeps the selection and restarts the tracker only when the selected
// rendition's address changed while it runs.
void update_subtitle_list(Session& s, const Variant& chosen, std::string_view finalUrl) {
    std::vector<SubtitleRendition> fresh = chosen.subtitles;
    for (SubtitleRendition& r : fresh) r.uri = resolve_url(finalUrl, r.uri);
    const std::vector<SubtitleRendition>& old = s.subtitleRenditions;
    bool sameDescriptions = fresh.size() == old.size();
    bool sameAddresses = sameDescriptions;
    for (size_t i = 0; sameDescriptions && i < fresh.size(); ++i) {
        sameDescriptions = fresh[i].name == old[i].name && fresh[i].language == old[i].language &&
                           fresh[i].hearingImpaired == old[i].hearingImpaired;
        // Address equality is tracked only while descriptions still match; once they differ, the
        // branch below returns and this value is unused.
        sameAddresses = sameAddresses && fresh[i].uri == old[i].uri;
    }
    if (!sameDescriptions) {
        s.subtitleRenditions = std::move(fresh);
        s.subtitleSelected.reset();
        stop_subtitles(s.subtitleTracker);
        s.subtitleOutput.cues.clear();
        return;
    }
    if (sameAddresses) return;
    // Indexing both lists with the selection is in bounds here because equal descriptions imply
    // equal sizes.
    const bool restart = s.subtitleSelected && s.subtitleTracker.state != SubtitleTracker::State::Off &&
                         fresh[*s.subtitleSelected].uri != old[*s.subtitleSelected].uri;
    s.subtitleRenditions = std::move(fresh);
    if (restart) restart_subtitles(s.subtitleTracker, s.subtitleRenditions[*s.subtitleSelected].uri);
}

// What a session keeps of a media playlist's segments as it reads the text: the compact list,
// the timeline's length and the segment an on-demand start falls in.
struct SegmentSummary {
    // wantedMs is the requested start position, already clamped to zero or more by the caller.
    explicit SegmentSummary(uint64_t wantedMs) : wantedMs(wantedMs) {}

    void add(const SegmentView& segment) {
        const size_t index = list.size();
        list.add(segment);
        // Indexes are appended in the order segments arrive, so this list stays ascending.
        if (segment.rangeUnreadable) unreadable.push_back(index);
        const int64_t ms = segment_duration_ms(segment.duration);
        timelineMs = timeline_after(timelineMs, ms);
        // The start position counts in plain unsigned sums, as the duration answer does.
        const uint64_t spanEnd = plainMs + uint64_t(ms);
        // The start is the first segment whose half-open span contains the wanted position;
        // zero-length segments never match. For example, durations 4000 and 4000 with 5000 wanted
        // give index 1 at 4000.
        if (!start && wantedMs >= plainMs && wantedMs < spanEnd) start = {index, plainMs};
        lastStartMs = plainMs;
        plainMs = spanEnd;
    }

    struct Start {
        size_t index = 0;
        uint64_t atMs = 0;
    };
    // The segment holding the wanted position, else the last one; the first of an empty list.
    Start start_segment() const {
        if (start) return *start;
        return list.size() == 0 ? Start{} : Start{list.size() - 1, lastStartMs};
    }

    // Reads the compact list back with a fresh reader, converting each stored duration again.
    std::vector<int64_t> durations() const {
        std::vector<int64_t> values;
        values.reserve(list.size());
        SegmentList::Reader reader;
        while (const auto segment = reader.next(list)) values.push_back(segment_duration_ms(segment->duration));
        return values;
    }

    SegmentList list;
    std::vector<size_t> unreadable;  // indexes, ascending
    int64_t timelineMs = 0;
    uint64_t plainMs = 0;
    uint64_t lastStartMs = 0;
    uint64_t wantedMs = 0;
    std::optional<Start> start;
};

// Resets both failure counters and reloads from the final, possibly redirected, address. reloadMs
// is the target duration in ms, or 1000 when it is zero.
void accept_media(Session& s, const MediaPlaylist& pl, SegmentSummary& segments, std::string_view finalUrl, int64_t now) {
    s.playlistFailures = 0;
    s.fallbackFailures = 0;
    s.currentUrl = std::string(finalUrl);
    s.reloadMs = pl.targetDuration == 0 ? 1000 : int64_t(pl.targetDuration) * 1000;
    s.ended = pl.ended;
    const uint64_t count = segments.list.size();

    bool jumped = false;
    bool useLiveRule = true;
    if (s.onDemand || pl.ended) {
        s.liveDistanceMs = 0;
        // The first on-demand or ended playlist starts at the segment holding the requested
        // position; duration and start are set once, from an ended playlist only.
        if (!s.started) {
            s.started = true;
            useLiveRule = false;
            const SegmentSummary::Start start = segments.start_segment();
            if (pl.ended && !s.duration) {
                s.duration = segments.plainMs;
                s.start = start.atMs;
            }
            s.nextSequence = pl.mediaSequence + start.index;
        } else if (s.onDemand) {
            useLiveRule = false;
            // A later on-demand reload that has slid past the next sequence number restarts at the
            // playlist's first segment with the queue emptied.
            if (s.nextSequence < pl.mediaSequence) {
                s.nextSequence = pl.mediaSequence;
                s.queue.clear();
                jumped = true;
            }
        }
    } else {
        // A positive live-edge distance from the playlist is used as is; otherwise the distance is
        // 6000 ms.
        s.liveDistanceMs = pl.liveEdgeMs && *pl.liveEdgeMs > 0 ? *pl.liveEdgeMs : 6000;
    }
    if (useLiveRule) {
        if (!s.started) {
            s.started = true;
            s.nextSequence = pl.mediaSequence + live_start_index(segments.durations(), s.liveDistanceMs);
        } else if (s.nextSequence < pl.mediaSequence || s.nextSequence > pl.mediaSequence + count + 6) {
            s.nextSequence = pl.mediaSequence + live_start_index(segments.durations(), s.liveDistanceMs);
            s.queue.clear();
            jumped = true;
        }
    }

    // From the first segment at or past the next sequence number on, every segment joins the
    // queue (each next one is numbered one more), except those that can never be fetched.
    size_t first = 0;
    while (first < count && pl.mediaSequence + first < s.nextSequence) ++first;
    // The next sequence moves past the last segment only when some segment is new; unreadable
    // segments at or after the first new one are not counted as fetchable.
    size_t readable = count - first;
    if (first < count) {
        s.nextSequence = pl.mediaSequence + (count - 1) + 1;
        for (const size_t index : segments.unreadable) readable -= index >= first ? 1 : 0;
    }
    const bool grew = readable > 0;
    if (grew) {
        // The summary's list is moved into the queue here, so the summary must not be read after
        // this point.
        s.queue.append({std::move(segments.list), std::make_shared<const std::string>(finalUrl), first, readable,
                        segments.timelineMs, now, jumped});
    }

    // The growth timer starts with the first accepted playlist and restarts whenever fetchable
    // segments are added.
    if (grew || s.lastGrowthAt == -1) {
        s.lastGrowthAt = now;
    } else if (!pl.ended) {
        const int64_t stalled = now - s.lastGrowthAt;
        // A playlist that has not ended and adds nothing for more than max(15 s, three reloads)
        // stops the session with no further reloads. With a 6000 ms reload that is 18000 ms; the
        // message reports whole seconds.
        if (stalled > std::max<int64_t>(15000, 3 * s.reloadMs)) {
            stop(s, "HLS 直播源连续 " + std::to_string(stalled / 1000) + " 秒无新分片");
            s.nextReloadAt = -1;
            return;
        }
    }

    // Catch-up on live streams: when at least 7 segments are queued and they total more than six
    // reloads plus the live distance, the queue is cut to its newest tail of at least two segments
    // covering the live distance.
    if (!s.ended && !s.onDemand && s.queue.size() >= 7) {
        std::deque<QueuedSegment>& queue = s.queue.all();
        int64_t total = 0;
        for (const QueuedSegment& q : queue) total += q.durationMs;
        if (total > 6 * s.reloadMs + s.liveDistanceMs) {
            int64_t tail = 0;
            size_t tailStart = queue.size();
            bool found = false;
            // The walk stops at index 1, so a found tail always drops at least the front segment.
            // For example, ten 2000 ms segments with a 2000 ms reload and 6000 ms distance total
            // 20000 > 18000; the tail reaches 6000 at three segments, so seven are erased.
            while (tailStart > 1) {
                --tailStart;
                tail += queue[tailStart].durationMs;
                if (queue.size() - tailStart >= 2 && tail >= s.liveDistanceMs) {
                    found = true;
                    break;
                }
            }
            if (found) {
                queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(tailStart));
                // The kept front is marked a discontinuity because the skipped segments leave a
                // gap before it.
                queue.front().discontinuity = true;
            }
        }
    }

    // An ended playlist is never reloaded; otherwise the next reload comes one reload time later
    // after growth and half that time without it.
    s.nextReloadAt = pl.ended ? -1 : now + (grew ? s.reloadMs : s.reloadMs / 2);
}

void on_main_playlist(Session& s, std::string_view text, std::string_view finalUrl, int64_t now) {
    SegmentSummary segments(uint64_t(std::max<int64_t>(s.requestedStartMs, 0)));
    // Addresses and durations take about a quarter of a long playlist's text.
    segments.list.reserve(text.size() / 4);
    // The scan hands each segment to the summary as it is read, so the summary is complete once
    // scan_playlist returns.
    Playlist pl = scan_playlist(text, [&segments](const SegmentView& segment) { segments.add(segment); });
    switch (pl.form) {
        case Playlist::Form::Master: {
            // Counts masters read since the last fallback to the stream address; the fourth stops
            // the session.
            if (++s.masterDepth > 3) {
                stop(s, "主清单嵌套过深");
                return;
            }
            VariantChoice choice = choose_variant(pl.variants, s.heightCaps, s.wantedVideoKey);
            // The video track list and selection are published even when no variant can be chosen.
            s.videoTracks = std::move(choice.tracks);
            s.videoSelected = choice.selected;
            if (!choice.chosen) {
                stop(s, "主清单无可播码流");
                return;
            }
            const Variant& chosen = pl.variants[*choice.chosen];
            if (chosen.separateAudio) {
                // Variants with separate audio are handed over with lanes; requests_json issues
                // nothing more once a handover reason is set.
                s.handoverReason = "音轨单独的 HLS";
                s.lanes = true;
                return;
            }
            update_subtitle_list(s, chosen, finalUrl);
            s.currentUrl = resolve_url(finalUrl, chosen.uri);
            s.fallbackFailures = 0;
            // The chosen variant's media playlist is asked for on the next poll.
            s.nextReloadAt = now;
            return;
        }
        case Playlist::Form::NotPlaylist:
            // Before any media playlist has been accepted, a non-playlist ends the session; later
            // it counts as a failed reload.
            if (s.started) playlist_failure(s, now);
            else stop(s, "非 HLS 清单");
            return;
        case Playlist::Form::Media:
            // Encryption is checked first, so an encrypted fMP4 stream is handed over without
            // lanes.
            if (pl.media.encrypted) {
                s.handoverReason = "加密的 HLS";
            } else if (pl.media.hasInitSection) {
                s.handoverReason = "fMP4 分片";
                s.lanes = true;
            } else {
                accept_media(s, pl.media, segments, finalUrl, now);
            }
            return;
    }
}

// The engine cut the outstanding segment fetch short: retry it soon, or count an ordinary failure.
void segment_cut_short(Session& s, int64_t now) {
    int64_t delay;
    // On-demand and ended streams put the segment back for a retry that backs off 1000 ms per
    // failure up to 5000 ms. The sixth failure drops the segment and stops the session.
    if (s.onDemand || s.ended) {
        s.pendingSegment.reset();
        ++s.segmentFailures;
        if (s.segmentFailures > kMaxFailures) {
            s.currentSegment.reset();
            stop(s, "HLS 分片连续拉取失败");
            return;
        }
        delay = s.segmentFailures <= 4 ? int64_t(s.segmentFailures) * 1000 : 5000;
    } else {
        // On live streams, the first cut is retried after 300 ms and later cuts after 1000 ms. The
        // expected download time is the last one measured, else the segment's duration when above
        // 1000 ms, else 1000.
        delay = s.segmentFailures == 0 ? 300 : 1000;
        int64_t expected = s.lastDownloadMs;
        if (expected <= 0) expected = s.currentSegment && s.currentSegment->durationMs > 1000 ? s.currentSegment->durationMs : 1000;
        // Repeated cuts, or a non-empty buffer that would run dry before a retry could finish,
        // give up the segment as an ordinary failure. For example, 1500 ms buffered with a 4000 ms
        // segment and no measurement gives 1500 < 4300.
        if (s.segmentFailures >= 2 || (s.bufferedMs > 0 && s.bufferedMs < expected + delay)) {
            s.pendingSegment.reset();
            s.currentSegment.reset();
            segment_failure(s, now);
            return;
        }
        s.pendingSegment.reset();
        ++s.segmentFailures;
    }
    // The interrupted segment goes back to the front so the retry fetches the same one.
    if (s.currentSegment) s.queue.push_front(std::move(*s.currentSegment));
    s.currentSegment.reset();
    s.retryAt = now + delay;
}

// A playlist (the main one or the subtitle one) is asked for once its reload time has come and no
// request for it is out; until then the caller is woken for it.
void request_playlist_when_due(Session& s, const std::string& url, std::optional<uint32_t>& pending,
                               int64_t& reloadAt, int64_t now, Wake& wake, std::vector<FetchRequest>& requests) {
    // A negative reload time means no reload is scheduled; the response handlers set it again.
    if (pending || reloadAt < 0) return;
    if (now < reloadAt) {
        wake.offer(reloadAt - now);
        return;
    }
    FetchRequest r;
    r.url = url;
    r.id = take_id(s);
    r.playlist = true;
    pending = r.id;
    // Clearing the reload time here ensures at most one request for this playlist is out at a
    // time.
    reloadAt = -1;
    requests.push_back(std::move(r));
}

}  // namespace

Session new_session(std::string_view address, uint32_t heightCaps, bool onDemand, int64_t startMs) {
    Session s;
    s.currentUrl = std::string(address);
    s.streamUrl = std::string(address);
    s.heightCaps = heightCaps;
    s.onDemand = onDemand;
    // Negative start positions are clamped to zero.
    s.requestedStartMs = std::max<int64_t>(startMs, 0);
    return s;
}

std::string requests_json(Session& s, int64_t now, int64_t bufferedMs) {
    // The buffer level is stored so segment_cut_short can judge, between polls, whether a retry
    // would outlast the buffer.
    s.bufferedMs = bufferedMs;
    std::vector<FetchRequest> requests;
    Wake wake;
    bool endedNow = false;

    // After a handover or an error no requests are made, but the reply below still reports them.
    if (!s.handoverReason && !s.error) {
        request_playlist_when_due(s, s.currentUrl, s.pendingPlaylist, s.nextReloadAt, now, wake, requests);
        endedNow = s.started && s.ended && s.queue.empty() && !s.pendingSegment && !s.pendingPlaylist;

        if (!s.queue.empty() && !s.pendingSegment) {
            if (now < s.retryAt) {
                wake.offer(s.retryAt - now);
            } else {
                // The buffer target is the reload time clamped to 2–10 s, raised to the live
                // distance capped at 10 s. With a 6000 ms reload and distance, 4000 ms buffered
                // fetches; 7000 ms buffered wakes in 1050 ms.
                int64_t fill = std::clamp<int64_t>(s.reloadMs, 2000, 10000);
                fill = std::max(fill, std::min<int64_t>(s.liveDistanceMs, 10000));
                if (s.bufferedMs < fill) {
                    QueuedSegment segment = s.queue.take_front();
                    FetchRequest r;
                    r.range = segment.range;
                    r.url = segment.url.resolved();
                    r.id = take_id(s);
                    r.discontinuity = segment.discontinuity;
                    s.pendingSegment = r.id;
                    // The position advances to the end of the segment being fetched, together with
                    // its playlist timing, which the subtitle schedule below uses.
                    s.position = segment.startMs + segment.durationMs;
                    s.positionRemainingMs = segment.remainingMs;
                    s.positionReceivedAt = segment.receivedAt;
                    s.segmentStartedAt = now;
                    s.currentSegment = std::move(segment);
                    requests.push_back(std::move(r));
                } else {
                    wake.offer(s.bufferedMs - fill + 50);
                }
            }
        }

        SubtitleTracker& t = s.subtitleTracker;
        if (t.state != SubtitleTracker::State::Off) {
            request_playlist_when_due(s, t.url, t.pendingPlaylist, t.nextReloadAt, now, wake, requests);
            if (!t.pendingSegment && t.started) {
                if (now < t.nextSegmentAt) {
                    wake.offer(t.nextSegmentAt - now);
                } else if (s.position && !t.queue.empty()) {
                    const bool live = live_timing(s);
                    // On-demand streams compare subtitle segments by the main position; live
                    // streams use a time derived from the position's playlist timing and the
                    // current time.
                    const int64_t mark = live ? s.positionReceivedAt - s.positionRemainingMs - now : *s.position;
                    int64_t threshold = mark - s.bufferedMs - (live ? t.reloadMs : 1000);
                    // While a main segment is in flight, the window moves back further by that
                    // segment's duration.
                    if (s.pendingSegment && s.currentSegment) threshold -= s.currentSegment->durationMs;
                    if (std::optional<QueuedSegment> due = due_subtitle_segment(t, live, mark, threshold, now)) {
                        FetchRequest r;
                        r.range = due->range;
                        r.url = due->url.resolved();
                        r.id = take_id(s);
                        // The subtitle segment is flagged as a playlist so that its body comes
                        // back as text through on_playlist.
                        r.playlist = true;
                        t.pendingSegment = r.id;
                        t.current = std::move(*due);
                        t.state = SubtitleTracker::State::Fetching;
                        requests.push_back(std::move(r));
                    }
                }
            }
        }
    }

    std::string out = "{\"requests\":[";
    for (size_t i = 0; i < requests.size(); ++i) {
        if (i) out += ',';
        write_request(out, requests[i]);
    }
    out += "],\"wake\":" + std::to_string(wake.value.value_or(-1));
    if (endedNow) out += ",\"ended\":true";
    if (s.duration && s.start) {
        out += ",\"duration_ms\":" + std::to_string(*s.duration) + ",\"start_ms\":" + std::to_string(*s.start);
    }
    if (s.lanes) out += ",\"lanes\":true";
    if (s.handoverReason) {
        out += ",\"system\":";
        json::escape_into(out, *s.handoverReason);
    }
    if (s.error) {
        out += ",\"error\":";
        json::escape_into(out, *s.error);
    }
    out += '}';
    return out;
}

void on_playlist(Session& s, uint32_t id, std::string_view text, std::string_view finalUrl, int64_t now) {
    SubtitleTracker& t = s.subtitleTracker;
    // Ids are matched against the subtitle playlist, the subtitle segment and then the main
    // playlist; text for any other id is ignored.
    if (t.state != SubtitleTracker::State::Off && t.pendingPlaylist == id) {
        t.pendingPlaylist.reset();
        take_subtitle_playlist(t, text, finalUrl, now, s.ended || s.onDemand);
    } else if (t.state != SubtitleTracker::State::Off && t.pendingSegment == id) {
        t.pendingSegment.reset();
        // A subtitle segment that fails to parse is put back for another try only on on-demand or
        // ended streams.
        if (!take_subtitle_segment(t, s.subtitleOutput, text)) subtitle_fetch_failed(t, false, s.onDemand || s.ended, now);
    } else if (s.pendingPlaylist == id) {
        s.pendingPlaylist.reset();
        if (s.handoverReason || s.error) return;
        on_main_playlist(s, text, finalUrl, now);
    }
}

void on_response(Session& s, uint32_t id, int32_t status, int64_t now) {
    // A negative status means the fetch was cut short; only the main segment retries, and every
    // other request treats it as status 0, a failure.
    if (status < 0) {
        if (s.pendingSegment == id) {
            segment_cut_short(s, now);
            return;
        }
        status = 0;
    }
    const bool success = status > 0;
    SubtitleTracker& t = s.subtitleTracker;
    if (t.state != SubtitleTracker::State::Off && t.pendingPlaylist == id) {
        t.pendingPlaylist.reset();
        // Successful playlist outcomes do nothing here, because their text is handled by
        // on_playlist.
        if (!success) subtitle_fetch_failed(t, true, false, now);
    } else if (t.state != SubtitleTracker::State::Off && t.pendingSegment == id) {
        t.pendingSegment.reset();
        if (success) {
            t.current.reset();
            t.state = SubtitleTracker::State::Idle;
        } else {
            subtitle_fetch_failed(t, false, s.onDemand || s.ended, now);
        }
    } else if (s.pendingPlaylist == id) {
        s.pendingPlaylist.reset();
        if (!success) playlist_failure(s, now);
    } else if (s.pendingSegment == id) {
        s.pendingSegment.reset();
        s.currentSegment.reset();
        if (success) {
            s.segmentFailures = 0;
            // The download time counts from when the segment request was issued in requests_json.
            s.lastDownloadMs = now - s.segmentStartedAt;
        } else {
            segment_failure(s, now);
        }
    }
}

bool select_subtitle(Session& s, int32_t position) {
    const bool on = s.subtitleSelected.has_value();
    // Any index outside the list turns subtitles off. The function returns false when nothing
    // changes: already off, or the same index chosen again.
    if (position < 0 || size_t(position) >= s.subtitleRenditions.size()) {
        if (!on) return false;
        s.subtitleSelected.reset();
        stop_subtitles(s.subtitleTracker);
    } else {
        if (on && *s.subtitleSelected == size_t(position)) return false;
        s.subtitleSelected = size_t(position);
        restart_subtitles(s.subtitleTracker, s.subtitleRenditions[size_t(position)].uri);
    }
    subs::clear(s.subtitleOutput);
    return true;
}

}  // namespace hls
