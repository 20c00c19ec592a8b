// PlayerController: the audio, video and subtitle menus, filled from the engine and remembered.
#include "player/PlayerController.h"

#include <memory>

#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "orbeline/ffi.h"
#include "player/PlayerHooks.h"
#include "player/PlayerView.h"

namespace ob {

namespace {

// Labels are joined with newlines, none after the last, to form the single string the subtitle
// picker takes.
std::string joinLines(const std::vector<std::string>& labels) {
    std::string joined;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) joined += '\n';
        joined += labels[i];
    }
    return joined;
}

int pickSubtitle(const std::vector<std::string>& labels) {
    // The picker returns an index into labels for the preferred subtitle language. Callers treat a
    // negative value as no match.
    return ffi_pick_subtitle_language(joinLines(labels).c_str(), I18n::subtitleLanguage().c_str());
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // cannot loop.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

int PlayerController::selectedVideoIndex() const {
    if (!channel_) return -1;
    // The remembered video choice is stored as a track key, not an index. It maps to -1 when it is
    // unset or absent from the current list.
    std::string key = PlayerHooks::videoChoice(*channel_);
    if (key.empty()) return -1;
    for (size_t i = 0; i < videoTracks_.keys.size(); ++i) {
        if (videoTracks_.keys[i] == key) return static_cast<int>(i);
    }
    return -1;
}

void PlayerController::selectVideoTrack(int index) {
    if (!channel_) return;
    std::string key;
    // Index -1 stores an empty key, which clears the choice. An index past the list is ignored.
    if (index >= 0) {
        if (static_cast<size_t>(index) >= videoTracks_.keys.size()) return;
        key = videoTracks_.keys[static_cast<size_t>(index)];
    }
    if (index == selectedVideoIndex()) return;
    PlayerHooks::setVideoChoice(*channel_, key);
    if (onVideoTracks) onVideoTracks(videoTracks_);
    reconnects_ = 0;
    reconnectWork_.cancel();
    // A new video choice restarts playback. Live playback gets a fresh engine, and a replay
    // reopens at its current position.
    if (!replay_) {
        attach(makeEngine(*channel_, false, 0), std::nullopt);
        return;
    }
    if (auto at = replayTime()) replay_->from = *at;
    replayPaused_ = false;
    openReplay();
}

void PlayerController::selectAudioTrack(int index) {
    // Repeating the current track or choosing an index outside the list does nothing.
    if (index == audioTracks_.selected || index < 0 || static_cast<size_t>(index) >= audioTracks_.labels.size()) return;
    if (engine_) engine_->selectAudioTrack(index);
    updateAudioTracks(audioTracks_.labels, index);
    if (onAudioChosen) onAudioChosen(index);
}

void PlayerController::selectSubtitle(int index) {
    int choice;
    // -2 means automatic: the preference is stored as "@auto" and the track is picked by subtitle
    // language. Any other out-of-range index stores an empty preference and turns subtitles off.
    if (index == -2) {
        Prefs::shared().setSubtitle("@auto");
        choice = pickSubtitle(subtitleRaw_);
    } else {
        bool within = index >= 0 && static_cast<size_t>(index) < subtitleRaw_.size();
        Prefs::shared().setSubtitle(within ? subtitleRaw_[static_cast<size_t>(index)] : std::string());
        choice = within ? index : -1;
    }
    if (engine_) engine_->selectSubtitleTrack(choice);
    // Turning subtitles off also removes any caption already on screen.
    if (choice < 0) clearCaptions();
    // The already translated labels are passed with the raw list, so they are not translated
    // again. force makes listeners hear about an unchanged choice too.
    updateSubtitles(subtitleTracks_.labels, choice, subtitleRaw_, true);
}

void PlayerController::updateAudioTracks(std::vector<std::string> labels, int selected) {
    // Labels are translated unless the interface language is zh-Hans. Listeners are only called
    // when the labels or the selection change.
    if (I18n::current() != "zh-Hans") {
        for (auto& label : labels) label = I18n::translate(label);
    }
    if (labels == audioTracks_.labels && selected == audioTracks_.selected) return;
    audioTracks_ = AudioTracks{std::move(labels), selected};
    if (onAudioTracks) onAudioTracks(audioTracks_);
}

void PlayerController::updateVideoTracks(std::vector<std::string> labels, std::vector<std::string> keys,
                                         int selected) {
    // For languages other than Chinese, full-width commas in the labels become ", ".
    if (I18n::current().rfind("zh", 0) != 0) {
        for (auto& label : labels) label = replaceAll(label, "，", ", ");
    }
    VideoTracks updated{std::move(labels), std::move(keys), selected};
    if (updated == videoTracks_) return;
    videoTracks_ = std::move(updated);
    if (onVideoTracks) onVideoTracks(videoTracks_);
}

void PlayerController::updateSubtitles(std::vector<std::string> labels, int selected,
                                       std::optional<std::vector<std::string>> raw, bool force) {
    // subtitleRaw_ keeps the untranslated labels. Preferences and language picking use these,
    // while the translated copy is what listeners see.
    subtitleRaw_ = raw ? *raw : labels;
    if (!raw && I18n::current() != "zh-Hans") {
        for (auto& label : labels) label = I18n::translate(label);
    }
    if (labels == subtitleTracks_.labels && selected == subtitleTracks_.selected && !force) return;
    subtitleTracks_ = AudioTracks{std::move(labels), selected};
    if (onSubtitles) onSubtitles(subtitleTracks_);
}

void PlayerController::applyTrackLists(const std::shared_ptr<PlayerEngine>& engine) {
    QPointer<PlayerController> weak(this);
    std::weak_ptr<PlayerEngine> weakEngine = engine;
    // current yields the controller only while it exists and the reporting engine is still its
    // engine. Track lists from a replaced engine are dropped.
    auto current = [weak, weakEngine]() -> PlayerController* {
        auto answered = weakEngine.lock();
        return weak && answered && weak->engine_ == answered ? weak.data() : nullptr;
    };
    engine->audioTracks([current](AudioTracks tracks) {
        if (auto* self = current()) self->updateAudioTracks(std::move(tracks.labels), tracks.selected);
    });
    engine->videoTracks([current](VideoTracks tracks) {
        if (auto* self = current())
            self->updateVideoTracks(std::move(tracks.labels), std::move(tracks.keys), tracks.selected);
    });
    engine->subtitleTracks([current](AudioTracks tracks) {
        auto* self = current();
        if (!self) return;
        int selected = tracks.selected;
        int picked = pickSubtitle(tracks.labels);
        // A language match overrides the engine's own subtitle choice. With no match, the engine's
        // choice stands.
        if (picked >= 0 && picked != selected) {
            self->engine_->selectSubtitleTrack(picked);
            selected = picked;
        }
        self->updateSubtitles(std::move(tracks.labels), selected, std::nullopt, false);
    });
}

}  // namespace ob
