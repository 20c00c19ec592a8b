// TSEngine's adaptive streams: opening the core's HLS and DASH sessions from the first answer,
// the pumps that ask a session for its fetch list, the switch to a renditions session and the
// hand-over to the system player, and the fetches themselves with the answers they report.
#include <nlohmann/json.hpp>

#include <chrono>

#include "engine/TSEngine.h"
#include "bridge/NetErrorText.h"
#include "bridge/HostHeaders.h"
#include "library/HostRewrite.h"
#include "bridge/RuleFile.h"
#include "platform/exec/Clock.h"
#include "platform/net/UrlPolicy.h"

namespace ob {

namespace {
// Uptime in whole milliseconds; every session call and poll below is stamped with this value, so
// the sessions and their wake delays share one time base.
int64_t nowMs() { return int64_t(plat::systemClock().uptime() * 1000); }
constexpr int64_t kLiveHeadroom = 2700000;      // 30 s of clock headroom for live adaptive streams
constexpr size_t kMaxPlaylistBytes = 4194304;   // a fetched playlist or manifest beyond this fails
constexpr size_t kSegmentCheckBytes = 4096;     // bytes of a plain-HLS segment probed before feeding
// A fast server hands a whole segment over in one read of its socket (5 MB for 2 s at 20 Mbit/s,
// several milliseconds to feed): a fetch pauses for a turn of the queue after each slice of work,
// so the main thread's synchronous calls wait for one slice.
constexpr std::chrono::microseconds kFetchSlice{500};

// An error text that contains this marker is passed to fail as a repeated failure; any other error
// text is passed as a single one.
bool isRepeatedFailure(const std::string& text) { return text.find("连续") != std::string::npos; }
}  // namespace

// Any of these rejects the whole answer with nullopt: a null text, text that does not parse as
// JSON, a missing or mistyped requests array or wake integer, or one malformed request entry. A
// caller that gets nullopt does nothing further for that turn.
std::optional<TSEngine::HLSPoll> TSEngine::decodePoll(const char* text) {
    if (!text) return std::nullopt;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    HLSPoll poll;
    const auto requests = json.find("requests");
    const auto wake = json.find("wake");
    if (requests == json.end() || !requests->is_array() || wake == json.end() || !wake->is_number_integer())
        return std::nullopt;
    poll.wake = wake->get<int64_t>();
    for (const auto& item : *requests) {
        if (!item.is_object()) return std::nullopt;
        const auto id = item.find("id"), playlist = item.find("playlist"), url = item.find("url"),
                   offset = item.find("offset"), length = item.find("length");
        // An id must be an unsigned integer no larger than 32 bits. A negative id, or one such as
        // 4294967296, rejects the answer instead of being truncated.
        if (id == item.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX ||
            playlist == item.end() || !playlist->is_boolean() || url == item.end() || !url->is_string() ||
            offset == item.end() || !offset->is_number_integer() || length == item.end() || !length->is_number_integer())
            return std::nullopt;
        poll.requests.push_back({uint32_t(id->get<uint64_t>()), playlist->get<bool>(), url->get<std::string>(),
                                 offset->get<int64_t>(), length->get<int64_t>()});
    }
    // The optional keys may be absent or null and then keep their defaults. A key that is present
    // with the wrong type does not stop the reading at once: readable is checked after every key
    // has been tried, and then the whole answer is dropped.
    bool readable = true;
    auto text_of = [&](const char* key, std::optional<std::string>& into) {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) return;
        if (found->is_string()) into = found->get<std::string>();
        else readable = false;
    };
    auto flag_of = [&](const char* key, bool& into) {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) return;
        if (found->is_boolean()) into = found->get<bool>();
        else readable = false;
    };
    auto number_of = [&](const char* key, std::optional<int64_t>& into) {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) return;
        if (found->is_number_integer()) into = found->get<int64_t>();
        else readable = false;
    };
    text_of("system", poll.system);
    text_of("error", poll.error);
    flag_of("lanes", poll.lanes);
    flag_of("audio_switched", poll.audioSwitched);
    flag_of("ended", poll.ended);
    number_of("duration_ms", poll.durationMs);
    number_of("start_ms", poll.startMs);
    number_of("replay_start_ms", poll.replayStartMs);
    if (!readable) return std::nullopt;
    return poll;
}

// Only a URL that has no forbidden characters, has a host and uses a scheme allowed for a
// playlist's child is fetched. fetch answers any other URL at once with the caller's bad status
// instead of starting a request.
bool TSEngine::isFetchable(const std::string& url) {
    if (plat::hasForbiddenUrlCharacters(url)) return false;
    const auto parts = plat::parseUrl(url);
    return parts && !parts->host.empty() && plat::httpSchemeAllowed(plat::UrlOrigin::playlistChild, parts->scheme);
}

// The net session and its dead flag are read under netLock_. fetch takes the same lock again right
// before it starts each task.
bool TSEngine::netAlive() {
    std::lock_guard guard(netLock_);
    return session_ && !netDead_;
}

// ---- Session starts -------------------------------------------------------------------------

void TSEngine::startAdaptive(std::optional<plat::NetError> error) {
    // When the first request fails, the engine posts a disconnected event with the error's text
    // and opens no session.
    if (error) {
        post(EngineEvent::withText(EngineEvent::Kind::disconnected, netErrorText(*error)));
        return;
    }
    // This is the address the first answer is attributed to when it is stepped: the last redirect
    // hop's from, if a trail exists, else the main request's final URL, else the channel's URL.
    std::string address = channel_.url;
    if (streamTrail_ && !streamTrail_->hops.empty()) address = streamTrail_->hops.back().from;
    else if (!mainFinalUrl_.empty()) address = mainFinalUrl_;
    if (mode_ == Mode::dash) startDash(address);
    else startHls(address);
}

void TSEngine::startHls(const std::string& address) {
    // The method does nothing if an HLS session is already open or if there is no TS session to
    // replace.
    if (hls_ || !ts_) return;
    // The old TS session is freed and a fresh one created before the preferences are applied, so
    // the preferences land on the session that will demux the segments.
    ffi_session_free(ts_);
    ts_ = ffi_session_new(1);
    ffi_session_set_source_key(ts_, channel_.url.c_str());
    applyStreamPreferences();
    // A live stream caps how far the queue may run ahead of the clock. An on-demand stream keeps
    // the limit it already had.
    if (!vod_) clockPolicy_.maxAhead = kLiveHeadroom;
    hls_ = ffi_hls_session_open(channel_.url.c_str(), 0, vod_ ? 1 : 0, startMs_);
    if (!hls_) {
        fail("HLS 调度失败", false);
        return;
    }
    if (!wantVideo_.empty()) ffi_hls_set_video_key(hls_, wantVideo_.c_str());
    segmentClean_ = true;
    // The first answer is kept together with its address. A later switch to a renditions session
    // can then seed the new session without fetching it again. checkSegment drops it once a
    // segment has been accepted.
    hlsEntry_.emplace(std::move(firstPlaylist_), address);
    firstPlaylist_.clear();
    // The first answer is the main playlist, so the session's first playlist request is answered
    // from it directly. Only that one request is stepped here; the pump that follows fetches the
    // rest.
    if (auto poll = pollHls()) {
        for (const auto& request : poll->requests) {
            if (!request.playlist) continue;
            const auto& text = hlsEntry_->first;
            ffi_hls_session_step(hls_, request.id, text.data(), text.size(), address.c_str(), nowMs());
            break;
        }
    }
    pumpHls();
}

void TSEngine::startDash(const std::string& address) {
    ffi_session_free(ts_);
    // The DASH session does its own demuxing, so ts_ itself becomes the DASH handle and hls_ stays
    // null.
    ts_ = ffi_dash_session_open(channel_.url.c_str(), channel_.drmKeys.c_str(), 0, vod_ ? 1 : 0, startMs_);
    if (!ts_) {
        fail("DASH 调度失败", false);
        return;
    }
    if (!wantVideo_.empty()) ffi_dash_session_set_video_key(ts_, wantVideo_.c_str());
    applyStreamPreferences();
    if (!vod_) clockPolicy_.maxAhead = kLiveHeadroom;
    std::vector<uint8_t> text = std::move(firstPlaylist_);
    firstPlaylist_.clear();
    seedManifest(ts_, text, address, mainDate_);
    pumpDash();
}

// Answers the first playlist request of a freshly opened session with bytes already in hand. If
// the poll cannot be decoded or contains no playlist request, nothing is seeded and the pump that
// follows asks the session again.
void TSEngine::seedManifest(SessionHandle* handle, const std::vector<uint8_t>& text, const std::string& url, int64_t date) {
    char* answer = ffi_dash_session_requests_json(handle, nowMs(), playableAheadMs());
    const auto poll = decodePoll(answer);
    ffi_free_string(answer);
    if (!poll) return;
    for (const auto& request : poll->requests) {
        if (!request.playlist) continue;
        ffi_dash_session_step(handle, request.id, text.data(), text.size(), url.c_str(), nowMs(), date);
        return;
    }
}

// ---- Polls and pumps --------------------------------------------------------------------------

std::optional<TSEngine::HLSPoll> TSEngine::pollHls() {
    if (!hls_) return std::nullopt;
    // The session is given the playable media queued ahead of the playhead, so it can decide what
    // to fetch next. The returned C string is freed once it has been decoded.
    char* answer = ffi_hls_requests_json(hls_, nowMs(), playableAheadMs());
    auto poll = decodePoll(answer);
    ffi_free_string(answer);
    return poll;
}

std::optional<TSEngine::HLSPoll> TSEngine::pollDash() {
    // In HLS mode ts_ is a plain TS session, not a DASH session, so it is polled as a DASH session
    // only in dash mode.
    if (mode_ != Mode::dash || !ts_) return std::nullopt;
    char* answer = ffi_dash_session_requests_json(ts_, nowMs(), playableAheadMs());
    auto poll = decodePoll(answer);
    ffi_free_string(answer);
    return poll;
}

bool TSEngine::detectOnDemand(const HLSPoll& poll) {
    // This runs once: the first answer that carries a duration marks the stream as on-demand.
    // Example: startMs_ 10000 and an answer start_ms of 12500 give startDelta_ 2500; an answer
    // with no start_ms gives 0.
    if (ondemand_ || !poll.durationMs) return false;
    ondemand_ = true;
    startDelta_ = poll.startMs.value_or(startMs_) - startMs_;
    clockPolicy_.maxAhead = TSClockPolicy::kUnlimited;
    EngineEvent event{EngineEvent::Kind::onDemand};
    event.duration = double(*poll.durationMs) / 1000.0;
    post(std::move(event));
    return true;
}

void TSEngine::finishIfEnded(const HLSPoll& poll) {
    // fetchesPending_ keeps inputComplete false until the session reports that it has ended. An
    // ended live stream that was never marked on-demand does not finish here.
    fetchesPending_ = !poll.ended;
    if (poll.ended && (vod_ || ondemand_)) finishOnDemand();
}

void TSEngine::pumpHls() {
    // Each of these bails out before the poll, and then no new wake is scheduled. The chain of
    // timed pumps therefore stops once the engine is disposed, halted, over its preparation budget
    // or without a live net session.
    if (!hls_ || disposed_ || halted_ || preparationExpired_ || !netAlive()) return;
    const auto poll = pollHls();
    if (!poll) return;
    // An answer that names a system ends this session. With lanes and the first answer still kept,
    // the stream switches to a renditions session; otherwise the system player takes over.
    if (poll->system) {
        if (poll->lanes && hlsEntry_) switchToLanes(*poll->system);
        else handOverToSystem();
        return;
    }
    if (poll->error) {
        fail(*poll->error, isRepeatedFailure(*poll->error));
        return;
    }
    detectOnDemand(*poll);
    // An unfetchable HLS URL is reported with status 0, whereas the DASH pump reports it with -1.
    fetch(poll->requests, 0, false);
    scheduleWake(poll->wake);
    finishIfEnded(*poll);
}

void TSEngine::pumpDash() {
    if (!ts_ || mode_ != Mode::dash || disposed_ || halted_ || preparationExpired_ || !netAlive()) return;
    const auto poll = pollDash();
    if (!poll) return;
    if (poll->system) {
        handOverToSystem();
        return;
    }
    // For a VOD stream the replay start re-bases startDelta_ on every answer, before the error
    // check.
    if (vod_ && poll->replayStartMs) startDelta_ = *poll->replayStartMs - startMs_;
    if (poll->error) {
        fail(*poll->error, isRepeatedFailure(*poll->error));
        return;
    }
    // Once the session reports that the audio switch is done, the old audio output is reset and
    // the media queued so far is drained. Only then does audioSwitching_ stop holding back
    // inputComplete.
    if (poll->audioSwitched) {
        audioSwitching_ = false;
        resetAudio();
        drain();
    }
    // A session that ended has nothing of a choice left to fetch: a choice that went back to the
    // rendition still playing, or whose rendition gave up, never reports a switch.
    if (poll->ended) audioSwitching_ = false;
    detectOnDemand(*poll);
    fetch(poll->requests, -1, true);
    scheduleWake(poll->wake);
    finishIfEnded(*poll);
}

// Tears down the HLS session together with its timer, its fetches and their trails and the TS
// session, then opens a DASH session with no DRM keys. That session is seeded with the kept first
// answer; the date is 0 because no date was kept with it.
void TSEngine::switchToLanes(const std::string& system) {
    if (!hlsEntry_) {
        handOverToSystem();
        return;
    }
    // The entry is moved out and cleared before the teardown, so a second call finds no entry and
    // hands over to the system player.
    auto entry = std::move(*hlsEntry_);
    hlsEntry_.reset();
    hlsTimer_.cancel();
    for (auto& [key, record] : hlsTasks_) {
        record.task.cancel();
        trails_.erase(key);
    }
    hlsTasks_.clear();
    ffi_hls_free(hls_);
    hls_ = nullptr;
    hlsSubtitlesOn_ = false;
    ffi_session_free(ts_);
    ts_ = nullptr;
    mode_ = Mode::dash;
    // The label depends on whether the system text mentions fMP4. A non-empty hlsLanes_ also makes
    // dashTaskFinished collect cues after each playlist.
    hlsLanes_ = system.find("fMP4") != std::string::npos ? "HLS（fMP4 分片）" : "HLS（音视频分开）";
    ts_ = ffi_dash_session_open(channel_.url.c_str(), "", 0, vod_ ? 1 : 0, startMs_);
    if (!ts_) {
        fail("HLS 调度失败", false);
        return;
    }
    if (!wantVideo_.empty()) ffi_dash_session_set_video_key(ts_, wantVideo_.c_str());
    applyStreamPreferences();
    if (!vod_) clockPolicy_.maxAhead = kLiveHeadroom;
    seedManifest(ts_, entry.first, entry.second, 0);
    pumpDash();
}

// invalidateNet makes netAlive false, so every later pump returns early. The fetch records and
// trails are dropped, and the notTS event carries 2.
void TSEngine::handOverToSystem() {
    hlsTimer_.cancel();
    invalidateNet();
    hlsTasks_.clear();
    trails_.clear();
    post(EngineEvent{EngineEvent::Kind::notTS, {}, 2});
}

// Unlike handOverToSystem, this leaves the net session alive; handOff invalidates the net itself
// after calling it.
void TSEngine::stopAdaptive() {
    hlsTimer_.cancel();
    hlsTasks_.clear();
    trails_.clear();
}

// At most one wake is pending, because the previous one is cancelled first. A negative delay
// schedules nothing: the next pump then comes only from a fetch that completes. The timer holds a
// weak pointer, so a pending wake does not keep the engine alive.
void TSEngine::scheduleWake(int64_t ms) {
    hlsTimer_.cancel();
    if (ms < 0) return;
    std::weak_ptr<TSEngine> weak = shared_from_this();
    hlsTimer_ = sharedQueue().after(double(ms) / 1000.0, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->mode_ == Mode::dash) self->pumpDash();
        else self->pumpHls();
    });
}

// ---- Fetches ------------------------------------------------------------------------------

void TSEngine::report(bool kind5, uint32_t id, int32_t status) {
    // kind5 picks the DASH completion over the HLS response. Each call does nothing when its
    // session is gone.
    if (kind5) {
        if (ts_) ffi_dash_session_complete(ts_, id, status, nowMs());
    } else if (hls_) {
        ffi_hls_on_response(hls_, id, status, nowMs());
    }
}

void TSEngine::fetch(const std::vector<HLSPoll::Request>& requests, int32_t badStatus, bool kind5) {
    // Without a net session, no request is started and none is reported.
    if (!session_ || requests.empty()) return;
    auto self = shared_from_this();
    bool reportedAtOnce = false;
    for (const auto& item : requests) {
        if (!isFetchable(item.url)) {
            report(kind5, item.id, badStatus);
            reportedAtOnce = true;
            continue;
        }
        plat::HttpRequest request;
        request.url = item.url;
        request.origin = plat::UrlOrigin::playlistChild;
        request.idleTimeout = idleTimeout.load();
        request.connectTimeout = 10;
        // A length of 0 or less fetches the whole resource. Example: offset 1000 and length 500
        // give the inclusive range 1000 to 1499.
        if (item.length > 0) request.range = plat::ByteRange{item.offset, item.offset + item.length - 1};
        // A rewritten address that is not fetchable leaves the playlist's.
        std::shared_ptr<HostRewrite::Trail> trail = addChannelRules(request, item.url, isFetchable);
        // Each task gets a fresh key. The record, the trail and the HTTP delegate's callbacks all
        // find one another by this key.
        const uint64_t key = ++lastFetchKey_;
        const std::string requestUrl = request.url;
        plat::HttpTask task;
        {
            std::lock_guard guard(netLock_);
            // If the net died meanwhile, fetch returns at once. The rest of the list is then
            // neither started nor reported, and no re-pump is queued.
            if (netDead_) return;
            task = session_->start(std::move(request), makeHttpDelegate(key));
        }
        if (trail) trails_[key] = std::move(trail);
        HLSTask record;
        record.id = item.id;
        record.playlist = item.playlist;
        record.task = task;
        record.requestUrl = requestUrl;
        hlsTasks_.emplace(key, std::move(record));
    }
    // A status reported here is an answer like any other: the session is asked again, or with
    // no fetch running and no wake-up asked for the stream would stand still for good.
    if (reportedAtOnce) {
        // The pump is queued asynchronously rather than called here, so that it does not re-enter
        // the pump that is still running this fetch.
        sharedQueue().async([self] {
            if (self->mode_ == Mode::dash) self->pumpDash();
            else self->pumpHls();
        });
    }
}

// Returns false for a key with no record, and for a status outside 200 to 299 (a 404, say), which
// marks the record failed.
bool TSEngine::fetchResponse(const plat::HttpResponse& response, uint64_t key) {
    const auto found = hlsTasks_.find(key);
    if (found == hlsTasks_.end()) return false;
    HLSTask& record = found->second;
    if (response.status < 200 || response.status > 299) {
        // The completion that follows reports the failure to the session.
        record.failed = true;
        return false;
    }
    // The final URL after redirects is what the playlist is stepped with; the HTTP date is kept
    // only for DASH steps.
    record.finalUrl = response.url;
    if (mode_ == Mode::dash) record.date = httpDate(response);
    return true;
}

void TSEngine::fetchData(std::span<const uint8_t> data, uint64_t key) {
    if (!ts_ || disposed_ || halted_ || preparationExpired_ || data.empty()) return;
    const auto found = hlsTasks_.find(key);
    if (found == hlsTasks_.end()) return;
    HLSTask& record = found->second;
    countBytes(data.size());
    // Playlist bytes are buffered whole and stepped when the fetch completes. A playlist that
    // grows past the cap is dropped and its task cancelled, so its completion reports a failure.
    if (record.playlist) {
        record.data.insert(record.data.end(), data.begin(), data.end());
        if (record.data.size() > kMaxPlaylistBytes) {
            record.failed = true;
            record.data = {};
            record.task.cancel();
        }
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    // The record may be gone after the feed (a failure, a hand-over).
    const plat::HttpTask task = record.task;
    // DASH segments go straight into the session. Plain-HLS segments are buffered until the check
    // size is reached, probed once, and after that fed directly.
    if (mode_ == Mode::dash) {
        record.checked = true;
        ffi_dash_session_feed(ts_, record.id, data.data(), data.size());
        drainSliced();
        collectCues();
    } else if (record.checked) {
        feed(data);
    } else {
        record.data.insert(record.data.end(), data.begin(), data.end());
        if (record.data.size() >= kSegmentCheckBytes) checkSegment(key);
    }
    pauseAfterSlice(task, std::chrono::steady_clock::now() - started);
}

// Work time adds up across all fetches. Example: three chunks costing 200 µs each reach 600 µs on
// the third, which is at least the 500 µs slice. That task is then suspended until the next turn
// of the queue, and the count starts again from zero.
void TSEngine::pauseAfterSlice(plat::HttpTask task, std::chrono::steady_clock::duration spent) {
    fetchWork_ += spent;
    if (fetchWork_ < kFetchSlice) return;
    fetchWork_ = {};
    // Reading stops at the next chunk and goes on a turn of the queue later, after what waits.
    task.suspend();
    sharedQueue().async([task]() mutable { task.resume(); });
}

void TSEngine::checkSegment(uint64_t key) {
    const auto found = hlsTasks_.find(key);
    if (found == hlsTasks_.end() || found->second.checked) return;
    HLSTask& record = found->second;
    // Any probe result other than 1 hands the stream over to the system player.
    if (ffi_probe_format(record.data.data(), record.data.size()) != 1) {
        handOverToSystem();
        return;
    }
    // Once a segment has been accepted, dropping the kept first answer means a later lanes answer
    // hands over instead of switching.
    hlsEntry_.reset();
    record.checked = true;
    std::vector<uint8_t> bytes = std::move(record.data);
    record.data.clear();
    // The demuxer is reset and told whether the previous segment ended whole before the buffered
    // bytes are fed.
    ffi_ts_reset(ts_, segmentClean_ ? 1 : 0);
    feed(bytes);
}

void TSEngine::fetchCompleted(std::optional<plat::NetError> error, uint64_t key) {
    trails_.erase(key);
    if (!ts_ || halted_) return;
    // The record is taken out before it is finished, so any later data or response for this key
    // finds nothing.
    auto node = hlsTasks_.extract(key);
    if (node.empty()) return;
    if (mode_ == Mode::dash) dashTaskFinished(std::move(node.mapped()), error);
    else hlsTaskFinished(key, std::move(node.mapped()), error);
}

void TSEngine::hlsTaskFinished(uint64_t key, HLSTask record, std::optional<plat::NetError> error) {
    if (!hls_ || disposed_) return;
    // The playlist's address is its final URL after redirects, else the URL it was requested from,
    // else the channel's URL.
    const std::string finalUrl = !record.finalUrl.empty()     ? record.finalUrl
                                 : !record.requestUrl.empty() ? record.requestUrl
                                                              : channel_.url;
    int32_t status = -1;
    if (record.playlist) {
        if (!error && !record.failed) {
            ffi_hls_session_step(hls_, record.id, record.data.data(), record.data.size(), finalUrl.c_str(), nowMs());
            if (hlsSubtitlesOn_) collectCues();
            pumpHls();
            return;
        }
        status = record.checked ? 0 : -1;
    } else {
        // A short segment is put back under its key so that checkSegment can find it, then taken
        // out again. If checkSegment handed over, the map has been cleared, the node is empty, and
        // nothing more is reported.
        if (!record.checked && !record.data.empty() && !error && !record.failed) {
            // A segment shorter than the check's bytes is checked whole.
            hlsTasks_.emplace(key, std::move(record));
            checkSegment(key);
            auto node = hlsTasks_.extract(key);
            if (node.empty()) return;
            record = std::move(node.mapped());
        }
        // 1 reports success, 0 a failure after bytes reached the demuxer, and -1 a failure before
        // any did. segmentClean_ remembers whether the last fed segment ended whole, for the next
        // reset.
        if (!error) {
            if (record.checked) {
                segmentClean_ = !record.failed;
                status = record.failed ? 0 : 1;
            } else {
                status = record.failed ? -1 : 1;
            }
        } else if (record.checked) {
            segmentClean_ = false;
            status = 0;
        } else {
            status = -1;
        }
    }
    ffi_hls_on_response(hls_, record.id, status, nowMs());
    pumpHls();
}

void TSEngine::dashTaskFinished(HLSTask record, std::optional<plat::NetError> error) {
    if (!ts_ || disposed_) return;
    if (record.playlist && !error && !record.failed) {
        const std::string finalUrl = !record.finalUrl.empty()     ? record.finalUrl
                                     : !record.requestUrl.empty() ? record.requestUrl
                                                                  : channel_.url;
        ffi_dash_session_step(ts_, record.id, record.data.data(), record.data.size(), finalUrl.c_str(), nowMs(), record.date);
        if (!hlsLanes_.empty()) collectCues();
        pumpDash();
        return;
    }
    // The scheme is the same as for HLS: checked is set on the first fed chunk, so a failure after
    // any feed reports 0. Only a success drains and collects cues.
    const int32_t status = (error || record.failed) ? (record.checked ? 0 : -1) : 1;
    ffi_dash_session_complete(ts_, record.id, status, nowMs());
    if (status == 1) {
        drainSliced();
        collectCues();
    }
    pumpDash();
}

}  // namespace ob
