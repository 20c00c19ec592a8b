// The controller that plays one channel at a time: it picks the engine for an address, starts,
// swaps and stops engines, keeps the display awake while something plays, holds the last picture
// while zapping, turns engine events into messages, reconnects and track menus, plays catch-up
// and on-demand streams, draws captions over the picture and runs picture in picture.
// Main thread only. Engines' handlers hold the controller weakly (a QPointer) and act only while
// their engine is still the current one.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "platform/exec/Clock.h"
#include "platform/exec/WorkItem.h"
#include "enginecontract/CaptionImage.h"
#include "enginecontract/PlayerEngine.h"

class QWidget;
class QImage;

namespace ob::plat {
class PipController;
}

namespace ob {

class History;
class VodResume;
class PlayerView;
class PlayerPipBridge;

class PlayerController : public QObject {
public:
    // A catch-up of a programme, or an on-demand video (a made-up programme from 0 to its
    // duration, positions as seconds since 1970).
    struct Replay {
        Programme programme;
        TimePoint from;
        bool inferred = false;
        bool ondemand = false;
        double opened = 0;  // system uptime when started
        bool played = false;
        bool dash = false;  // plays through the built-in engine's time-shift start
        std::optional<TimePoint> cutEnd;
    };

    // The clock gives system uptime and wall time; tests pass a fake one.
    explicit PlayerController(const plat::Clock& clock = plat::systemClock());
    ~PlayerController() override;
    PlayerController(const PlayerController&) = delete;
    PlayerController& operator=(const PlayerController&) = delete;

    // The root view (640 × 360, black) every engine draws into; the windows place it.
    QWidget* view() const;

    // ---- Start and stop ----
    virtual void play(const Channel& channel);
    virtual void stop();
    // A new engine for the channel, not yet prepared; none for an address that cannot play.
    static std::shared_ptr<PlayerEngine> makeEngine(const Channel& channel, bool vod, double start);

    // Builds the engine the factory chose: the built-in engine or the system player. Tests
    // install stand-ins; reset() puts the real engines back.
    enum class EngineKind { builtIn, system };
    using EngineBuilder =
        std::function<std::shared_ptr<PlayerEngine>(EngineKind, const Channel&, bool vod, double start)>;
    static EngineBuilder engineBuilder;
    static std::shared_ptr<PlayerEngine> buildRealEngine(EngineKind, const Channel&, bool vod, double start);
    // Makes the engine current, or shows the message when there is none.
    void attach(std::shared_ptr<PlayerEngine> engine, std::optional<std::string> message);

    // ---- Events and messages ----
    void handle(const EngineEvent& event);
    void reconnect(std::optional<Channel> channel, const std::string& reason, std::function<void()> retry);
    void showMessage(const std::string& text, bool keepAwake);

    // ---- Track menus ----
    int selectedVideoIndex() const;
    void selectVideoTrack(int index);
    void selectAudioTrack(int index);
    // -2 chooses automatically; other negatives switch captions off.
    void selectSubtitle(int index);
    void updateAudioTracks(std::vector<std::string> labels, int selected);
    void updateVideoTracks(std::vector<std::string> labels, std::vector<std::string> keys, int selected);
    void updateSubtitles(std::vector<std::string> labels, int selected,
                         std::optional<std::vector<std::string>> raw, bool force);

    // ---- Catch-up and on-demand ----
    std::optional<TimePoint> replayTime() const;
    void startReplay(const Programme& programme, const Channel& channel, std::optional<TimePoint> at);
    void seekReplay(TimePoint to);
    void togglePause();
    void openReplay();
    void beginOnDemand(const Channel& channel, double duration);
    bool retryAiringReplay(const std::string& message);
    void replayDisconnected(const std::string& message);
    void replayEnded();
    void scheduleEndCheck();
    void saveReplayPosition();
    void clearReplay();

    // ---- View, captions, picture in picture ----
    void layoutVideo();
    void showCaption(const std::optional<std::string>& text);
    void showCaptionImage(const std::optional<CaptionImage>& picture);
    void layoutCaptionImage();
    void updateCaptionSize();
    void renderCaption();
    void setUpPictureInPicture(const std::shared_ptr<PlayerEngine>& engine, bool fresh);
    // The application was hidden or shown again; the shell connects these.
    void background();
    void foreground();

    // ---- Held last picture ----
    void showHeld(const QImage& image);
    void hideHeld(double after);
    void hideHeld();

    // The watch history and on-demand resume positions the player records into.
    static History& history();
    static VodResume& vodResume();

    // The display-sleep assertion, one for the whole process.
    // The process-wide mute flag (false at start), flipped by the watch window's mute command.
    // It is the engines' own flag: each engine takes it when it starts playing.
    static std::atomic<bool>& muted;

    static void keepDisplayAwake(bool awake);
    static bool displayKeptAwake();

    // ---- Callbacks (the watch window sets them) ----
    std::function<void()> onReplayChange;
    std::function<void(const AudioTracks&)> onAudioTracks;
    std::function<void(int)> onAudioChosen;
    std::function<void()> onPlaying;
    std::function<void(const std::string& text, const std::string& symbol)> onNotice;
    std::function<bool(const std::string&)> onPromo;
    std::function<void(const VideoTracks&)> onVideoTracks;
    std::function<void(const AudioTracks&)> onSubtitles;

    // ---- State (read by the windows and tests) ----
    const std::optional<Channel>& channel() const { return channel_; }
    const std::optional<Channel>& source() const { return source_; }
    const std::optional<Replay>& replay() const { return replay_; }
    bool replayPaused() const { return replayPaused_; }
    bool resumeTry() const { return resumeTry_; }
    const AudioTracks& audioTracks() const { return audioTracks_; }
    const VideoTracks& videoTracks() const { return videoTracks_; }
    const AudioTracks& subtitleTracks() const { return subtitleTracks_; }
    const std::shared_ptr<PlayerEngine>& engine() const { return engine_; }
    int reconnects() const { return reconnects_; }
    double playingSince() const { return playingSince_; }
    const std::optional<std::string>& captionText() const { return captionText_; }
    const std::optional<CaptionImage>& captionPicture() const { return captionPicture_; }
    double captionSize() const { return captionSize_; }
    bool pipActive() const { return pipActive_; }
    plat::PipController* pip() const { return pip_.get(); }
    // The overlays, for the windows' layout and tests.
    QWidget* curtain() const;
    QWidget* still() const;
    QWidget* held() const;
    QWidget* shade() const;
    QWidget* messageBox() const;
    std::string messageText() const;
    QWidget* captionBox() const;
    QWidget* captionImage() const;

protected:
    // Hooks the watch window overrides; they do nothing here.
    virtual void timelineChanged() {}
    virtual void stateChanged() {}
    virtual void hideBar() {}
    virtual void pipRestore() {}
    virtual void pipClosed(bool restoring) { (void)restoring; }

    const plat::Clock& clock() const { return clock_; }

private:
    friend class PlayerView;
    friend class PlayerPipBridge;

    double uptime() const { return clock_.uptime(); }
    TimePoint now() const { return clock_.wall(); }
    bool inWindow() const;
    void watchAspect();
    void handleCaptionImage(const EngineEvent& event);
    void clearCaptions();
    void replaceSharedOutput();
    // Detaches from the engine's events and stops it; the caller decides whether to keep it.
    void stopEngine();
    void applyTrackLists(const std::shared_ptr<PlayerEngine>& engine);
    void moveToSystemPlayer();
    void attachReplayEngine(std::shared_ptr<PlayerEngine> engine, const char* failure);
    void pipWillStart();
    void pipFailedToStart();
    void pipDidStop();
    void pipRestoreInterface(std::function<void(bool)> done);

    const plat::Clock& clock_;
    std::unique_ptr<PlayerView> view_;

    bool resumeTry_ = false;
    AudioTracks audioTracks_{{}, 0};
    VideoTracks videoTracks_{{}, {}, -1};
    AudioTracks subtitleTracks_{{}, -1};
    std::optional<Channel> channel_;
    std::optional<Channel> source_;
    std::optional<Replay> replay_;
    bool replayPaused_ = false;
    plat::WorkItem endWork_;
    std::optional<TimePoint> lastEndCheck_;
    plat::WorkItem heldWork_;
    std::shared_ptr<PlayerEngine> engine_;
    std::unique_ptr<plat::PipController> pip_;
    std::shared_ptr<PlayerPipBridge> pipBridge_;
    bool pipActive_ = false;
    bool pipRestoring_ = false;
    std::optional<std::string> profileID_;
    std::optional<std::string> audioNoticed_;
    std::vector<std::string> subtitleRaw_;
    std::optional<CaptionImage> captionPicture_;
    std::optional<std::string> captionText_;
    double captionSize_ = 0;
    int reconnects_ = 0;
    double playingSince_ = 0;
    plat::WorkItem reconnectWork_;
};

}  // namespace ob
