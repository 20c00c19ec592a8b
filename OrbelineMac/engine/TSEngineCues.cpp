// TSEngine's subtitle cues and track menus: collecting cues from the active source, reporting
// the showing cue to the owner at its times, and the audio, video and subtitle menus and choices.
#include <nlohmann/json.hpp>

#include "bridge/I18n.h"
#include "engine/TSEngine.h"
#include "platform/exec/MainQueue.h"

namespace ob {

namespace {
using State = TSClockPolicy::State;

// A core answer as JSON, released here; null or unreadable gives a discarded value.
nlohmann::json takeJson(char* answer) {
    // Parsing runs without exceptions, so malformed text also yields a discarded value. The string
    // is freed in every non-null case.
    if (!answer) return nlohmann::json::value_t::discarded;
    auto json = nlohmann::json::parse(answer, nullptr, false);
    ffi_free_string(answer);
    return json;
}

// labels and keys always have the same length, one entry per track, so the same index points to
// both.
struct TrackList {
    std::vector<std::string> labels, keys;
    std::optional<int> selected;
    size_t count = 0;
};

// {"tracks":[{"label","key"},…],"selected":N}: labels (and keys) with an empty text for a
// missing one; nothing when the shape is wrong.
std::optional<TrackList> readTracks(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto tracks = json.find("tracks");
    if (tracks == json.end() || !tracks->is_array()) return std::nullopt;
    TrackList list;
    for (const auto& track : *tracks) {
        auto text = [&](const char* key) {
            // A track that is not an object, or lacks a string field, still takes a slot with an
            // empty text, so menu indices stay aligned with the core's track indices.
            if (!track.is_object()) return std::string();
            const auto found = track.find(key);
            return found != track.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        list.labels.push_back(text("label"));
        list.keys.push_back(text("key"));
    }
    list.count = list.labels.size();
    // "selected" is read only when it is an integer. Otherwise it stays empty, and callers pick
    // their own default: 0 for audio, -1 for video and subtitles.
    if (const auto selected = json.find("selected"); selected != json.end() && selected->is_number_integer())
        list.selected = selected->get<int>();
    return list;
}
}  // namespace

// ---- Cues -----------------------------------------------------------------------------------

void TSEngine::collectCues() {
    char* answer = nullptr;
    // Only one text source is polled: in-stream captions when they are on, otherwise the HLS or
    // DASH source for the current mode.
    if (tsSubtitlesOn_) {
        if (ts_) answer = ffi_session_captions_json(ts_);
    } else if (mode_ == Mode::hls) {
        if (hls_) {
            // The HLS cue source is asked in its own time. The splice shift is taken off the last
            // video PTS, and a negative PTS (no video yet) is passed on unchanged.
            const int64_t position = lastVideoPts_ >= 0 ? lastVideoPts_ - splice_.shift[0] : lastVideoPts_;
            answer = ffi_hls_cues_json(hls_, position);
        }
    } else if (mode_ == Mode::dash && ts_) {
        answer = ffi_dash_session_cues_json(ts_);
    }
    std::vector<TSCue> fresh;
    if (answer) {
        fresh = tsSubtitlesOn_ ? decodeCaptionCues(answer) : decodeCues(answer);
        ffi_free_string(answer);
    }
    const int64_t shift = splice_.shift[0];
    // Adding the shift back moves the cues into the playback timeline that clockTime() and
    // cues_.showing() use. For example, with a shift of 9000, a cue at 1000–2000 becomes
    // 10000–11000.
    if (shift != 0) {
        for (auto& cue : fresh) {
            cue.start += shift;
            cue.end += shift;
        }
    }
    if ((tsSubtitlesOn_ || dashSubtitlesOn_) && ts_) {
        // Image cues are drained fully on each call, each record being freed once its cue is
        // built.
        while (SubtitleImageRecord* record = ffi_session_next_subtitle_image(ts_)) {
            fresh.push_back(imageCue(*record, shift, imageSeq_));
            ffi_free_subtitle_image(record);
        }
    }
    // With nothing new, the showing cue and its timer are left as they are.
    if (fresh.empty()) return;
    cues_.add(std::move(fresh));
    updateCues(0, true);
}

void TSEngine::updateCues(int64_t now, bool useClock) {
    // Any pending boundary timer is cancelled first, so at most one is scheduled. The early return
    // below leaves none while waiting, halted or disposed.
    cueTimer_.cancel();
    if (disposed_ || halted_ || clockPolicy_.state == State::waiting) return;
    if (useClock) now = clockTime();
    const TSCue* current = cues_.showing(now);
    const std::optional<std::string> text = current ? std::optional<std::string>(current->text) : std::nullopt;
    // Events go out only when the showing text changes. A bitmap cue posts an empty text and then
    // its image, and a later text cue or gap clears the image once, tracked by shownImage_.
    if (text != shownCue_) {
        shownCue_ = text;
        const bool bitmap = current && current->image;
        post(EngineEvent::subtitleText(bitmap ? std::nullopt : text));
        if (bitmap) {
            post(EngineEvent::subtitleBitmap(current->image));
            shownImage_ = true;
        } else if (shownImage_) {
            post(EngineEvent::subtitleBitmap(std::nullopt));
            shownImage_ = false;
        }
    }
    const auto boundary = cues_.nextBoundary(now);
    if (!boundary || clockPolicy_.state != State::playing) return;
    const int64_t ahead = *boundary - now;
    // The distance in clock ticks becomes milliseconds plus 5. For example, ahead 900 gives 15 ms.
    // A boundary already passed gives at least 1 ms: ahead -449 gives -4 + 5 = 1, and anything
    // earlier takes the first branch.
    const int64_t delayMs = ahead < -449 ? 1 : ahead / 90 + 5;
    std::weak_ptr<TSEngine> weak = shared_from_this();
    cueTimer_ = sharedQueue().after(double(delayMs) / 1000.0, [weak] {
        if (auto self = weak.lock()) self->updateCues(0, true);
    });
}

// ---- Menus ----------------------------------------------------------------------------------

void TSEngine::audioTracks(std::function<void(AudioTracks)> done) {
    // The list is built on the engine queue, where the session is used, and the answer is
    // delivered on the main queue.
    sharedQueue().async([self = shared_from_this(), done = std::move(done)] {
        auto tracks = self->listAudioTracks();
        plat::MainQueue::post([done, tracks = std::move(tracks)] { done(tracks); });
    });
}

void TSEngine::videoTracks(std::function<void(VideoTracks)> done) {
    sharedQueue().async([self = shared_from_this(), done = std::move(done)] {
        auto tracks = self->listVideoTracks();
        plat::MainQueue::post([done, tracks = std::move(tracks)] { done(tracks); });
    });
}

// The subtitle menu reuses the AudioTracks shape: labels plus the selected index.
void TSEngine::subtitleTracks(std::function<void(AudioTracks)> done) {
    sharedQueue().async([self = shared_from_this(), done = std::move(done)] {
        auto tracks = self->listSubtitleTracks();
        plat::MainQueue::post([done, tracks = std::move(tracks)] { done(tracks); });
    });
}

AudioTracks TSEngine::listAudioTracks() {
    if (!ts_) return AudioTracks{{}, 0};
    const auto list = readTracks(takeJson(ffi_audio_tracks_json(ts_)));
    // Fewer than two audio tracks gives an empty menu, because there is nothing to choose.
    if (!list || list->count < 2) return AudioTracks{{}, 0};
    return AudioTracks{list->labels, list->selected.value_or(0)};
}

VideoTracks TSEngine::listVideoTracks() {
    char* answer = nullptr;
    if (mode_ == Mode::dash && ts_) answer = ffi_dash_session_video_tracks_json(ts_);
    else if (mode_ == Mode::hls && hls_) answer = ffi_hls_video_tracks_json(hls_);
    const auto list = readTracks(takeJson(answer));
    // As with audio, one track or none gives an empty menu, with -1 as the selection.
    if (!list || list->count < 2) return VideoTracks{{}, {}, -1};
    return VideoTracks{list->labels, list->keys, list->selected.value_or(-1)};
}

AudioTracks TSEngine::listSubtitleTracks() {
    AudioTracks menu{{}, -1};
    char* answer = nullptr;
    if (mode_ == Mode::hls && hls_) answer = ffi_hls_subtitle_tracks_json(hls_);
    else if (mode_ == Mode::dash && ts_) answer = ffi_dash_session_subtitle_tracks_json(ts_);
    // Playlist or manifest tracks come first. In-stream tracks are appended after them.
    if (const auto list = readTracks(takeJson(answer))) {
        menu.labels = list->labels;
        menu.selected = list->selected.value_or(-1);
    }
    // listedSubtitles_ is the offset of the first in-stream entry, and applySubtitleChoice uses it
    // to map a menu index back. For example, with 2 adaptive tracks and in-stream track 1 chosen,
    // the menu selection is 3.
    listedSubtitles_ = int(menu.labels.size());
    if (ts_ && (mode_ != Mode::dash || !hlsLanes_.empty())) {
        if (const auto inStream = readTracks(takeJson(ffi_ts_subtitle_tracks_json(ts_)))) {
            const int chosen = inStream->selected.value_or(-1);
            menu.labels.insert(menu.labels.end(), inStream->labels.begin(), inStream->labels.end());
            if (chosen >= 0) menu.selected = chosen + listedSubtitles_;
            // This listing also sets whether in-stream captions feed the cues, following the
            // core's current selection.
            tsSubtitlesOn_ = chosen >= 0;
            if (chosen < 0 && wantedSubtitle_ == "闭路字幕") ffi_session_select_subtitle(ts_, -1);
        }
    }
    return menu;
}

// ---- Choices --------------------------------------------------------------------------------

void TSEngine::selectAudioTrack(int index) {
    sharedQueue().async([self = shared_from_this(), index] { self->applyAudioChoice(index); });
}

void TSEngine::applyAudioChoice(int index) {
    wantAudio_ = index;
    if (!ts_) return;
    // The frames of the old choice come out before the switch, as they would have at their feed.
    if (drainQueued_) drain();
    // When the core answers 1, audio is reset and, outside DASH, drained at once. Any other answer
    // in DASH marks a switch in progress and pumps the session so the new track is fetched.
    if (ffi_session_select_audio(ts_, index, switchPosition()) == 1) {
        resetAudio();
        if (mode_ != Mode::dash) drain();
    } else if (mode_ == Mode::dash) {
        audioSwitching_ = true;
        pumpDash();
    }
}

int64_t TSEngine::switchPosition() const {
    const int64_t now = clockTime();
    // A clock below 1 means no position yet, and -1 is passed instead.
    if (now < 1) return -1;
    // On-demand streams give the position without the splice shift; live streams give the clock as
    // it stands.
    return (vod_ || ondemand_) ? now - splice_.shift[1] : now;
}

void TSEngine::selectVideoTrack(const std::string& key) {
    // Handed to the core when an HLS or DASH session opens.
    sharedQueue().async([self = shared_from_this(), key] { self->wantVideo_ = key; });
}

void TSEngine::selectSubtitleTrack(int index) {
    sharedQueue().async([self = shared_from_this(), index] { self->applySubtitleChoice(I18n::subtitleLanguage(), index); });
}

void TSEngine::applySubtitleChoice(const std::string& language, int index) {
    if (ts_) ffi_session_set_subtitle_language(ts_, language.c_str());
    // A menu index maps to one source. For example, with listedSubtitles_ 2, index 3 is in-stream
    // track 1, index 1 is adaptive track 1, and -1 turns both off.
    const int inStream = index >= listedSubtitles_ ? index - listedSubtitles_ : -1;
    bool inStreamChanged = false;
    if (ts_ && (mode_ != Mode::dash || !hlsLanes_.empty()))
        inStreamChanged = (ffi_session_select_subtitle(ts_, inStream) & 1) != 0;
    tsSubtitlesOn_ = inStream >= 0;
    const int adaptive = inStream < 0 ? index : -1;
    // DASH text comes through dashSubtitlesOn_ only when there are no HLS lanes. With lanes
    // present, the in-stream path handles it.
    dashSubtitlesOn_ = mode_ == Mode::dash && adaptive >= 0 && hlsLanes_.empty();
    bool adaptiveChanged = false;
    if (mode_ == Mode::hls && hls_ && ffi_hls_select_subtitle(hls_, adaptive) == 1) {
        adaptiveChanged = true;
        hlsSubtitlesOn_ = adaptive >= 0;
    } else if (mode_ == Mode::dash && ts_) {
        // The session starts the new text lane where playback stands by the depth the last poll
        // reported, which may be long past: an on-demand stream that arrived whole is polled no
        // more. A poll first tells it the present depth.
        if (adaptive >= 0) pumpDash();
        if (ts_ && mode_ == Mode::dash && ffi_dash_session_select_subtitle(ts_, adaptive) == 1) adaptiveChanged = true;
    }
    bool clear = false;
    // A new adaptive lane starts with no cues. Turning subtitles off also clears what is shown,
    // and an unchanged in-stream choice just clears the cues.
    if (adaptiveChanged && index >= 0) {
        cues_.clear();
        updateCues(0, true);
    } else if (index < 0) {
        hlsSubtitlesOn_ = false;
        clear = true;
    } else if (inStreamChanged) {
        clear = true;
    } else {
        // Nothing changed, so the cues and the fetch pump are left alone.
        return;
    }
    if (clear) {
        cues_.clear();
        updateCues(0, true);
        if (index < 0) {
            shownCue_.reset();
            shownImage_ = false;
            // The owner is told that both text and image are gone, even if nothing was showing.
            post(EngineEvent::subtitleText(std::nullopt));
            post(EngineEvent::subtitleBitmap(std::nullopt));
        }
    }
    // The adaptive session is pumped so the new choice starts fetching without waiting for the
    // next scheduled poll.
    if (mode_ == Mode::dash) pumpDash();
    else if (mode_ == Mode::hls) pumpHls();
}

}  // namespace ob
