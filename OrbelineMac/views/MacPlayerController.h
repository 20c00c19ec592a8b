// The watch screen's player: the player controller with a floating control bar over the bottom
// of the picture (play/stop/pause, what plays, the timeline, mute, picture in picture, full
// screen), the bar's coming and going with the mouse, and the timeline's live shift and seeking.
// Main thread only.
#pragma once

#include <QPointer>

#include <functional>
#include <optional>

#include "platform/exec/WorkItem.h"
#include "player/PlayerController.h"

class QTimer;
class QToolButton;
class QWidget;

namespace ob {

class BarPlate;
class ClickView;
class SeekSlider;
class ThemeLabel;

class MacPlayerController : public PlayerController {
    Q_OBJECT
public:
    // A seek held back by the gap. value is in seconds from the programme's start. The channel,
    // programme and mode from the time of the seek are compared with the current ones before it
    // runs.
    struct PendingSeek {
        double value = 0;
        std::optional<Channel> channel;
        std::optional<Programme> programme;
        bool live = false;
    };

    // The clock's uptime times both the mouse rest and the gap between seeks.
    explicit MacPlayerController(const plat::Clock& clock = plat::systemClock());
    ~MacPlayerController() override;

    // Callbacks for the owner. Each is checked before it is called, so any may be left empty.
    std::function<void()> onStateChange;
    std::function<void()> onRestoreFromPiP;
    std::function<void()> onPiPClosed;
    std::function<void()> onDoubleClick;

    void play(const Channel& channel) override;
    void stop() override;

    void togglePlay();
    void toggleMute();
    void enterPiP();
    void toggleFullScreen();
    void setFullScreenLook(bool fullScreen);
    bool fullScreenLook() const { return fullScreenLook_; }
    // Ends picture in picture when it runs (the main window closing or returning to watch).
    void stopPictureInPicture();
    void refreshBar();
    // Moves a replay by the given seconds; returns false in live mode.
    bool skip(double seconds);

    // The bar and its timeline.
    void setBarVisible(bool visible);
    void scheduleHide(double after);
    void noteMouseMove();
    std::optional<Programme> liveProgramme(const Channel& channel, TimePoint now) const;
    bool refreshLiveShift();
    void refreshTimeline();
    void updateTimeline();
    void updateLiveTimeline();
    void barTick();
    void sliderBegan();
    void sliderMoved();
    void sliderEnded();
    void seek(double value);
    void seekNow(double value);
    void seekLive(double value);
    void firePendingSeek();

    // Set when the user stops live play. In live mode it counts as paused, and play() clears it.
    bool stopped = false;

    // Read by the watch screen and tests.
    BarPlate* bar() const { return bar_; }
    ClickView* clickView() const { return clickView_; }
    QToolButton* playButton() const { return playButton_; }
    QToolButton* muteButton() const { return muteButton_; }
    QToolButton* pipButton() const { return pipButton_; }
    QToolButton* fullButton() const { return fullButton_; }
    ThemeLabel* liveLabel() const { return liveLabel_; }
    ThemeLabel* elapsedLabel() const { return elapsedLabel_; }
    ThemeLabel* totalLabel() const { return totalLabel_; }
    SeekSlider* slider() const { return slider_; }
    QWidget* spacer() const { return spacer_; }
    bool barOn() const { return barOn_; }
    bool overBar() const { return overBar_; }
    bool dragging() const { return dragging_; }
    bool barTimerRunning() const;
    const std::optional<Programme>& liveShift() const { return liveShift_; }
    const std::optional<PendingSeek>& pendingSeek() const { return pendingSeek_; }
    // The symbol each button shows now.
    std::string playSymbol() const { return playSymbol_; }
    std::string muteSymbol() const { return muteSymbol_; }
    std::string fullSymbol() const { return fullSymbol_; }
    // True only while hideCursor's blank cursor is set on the click view.
    bool cursorHidden() const;

    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void timelineChanged() override;
    void stateChanged() override;
    void hideBar() override;
    void pipRestore() override;
    void pipClosed(bool restoring) override;

private:
    void buildBar();
    void layoutBar();
    void autoHideFired();
    void hideCursor();
    bool heeded() const;
    bool isPaused() const;
    void setSliderSeconds(double maximum, std::optional<double> value);
    double sliderSeconds() const;
    double sliderMaximumSeconds() const;
    std::optional<Programme> currentProgramme() const;

    ClickView* clickView_ = nullptr;
    BarPlate* bar_ = nullptr;
    QToolButton* playButton_ = nullptr;
    ThemeLabel* liveLabel_ = nullptr;
    QToolButton* muteButton_ = nullptr;
    QToolButton* pipButton_ = nullptr;
    QToolButton* fullButton_ = nullptr;
    QWidget* spacer_ = nullptr;
    QWidget* timelineBox_ = nullptr;
    // Uptime seconds of the last mouse activity, compared with kRestThreshold by the auto hide.
    double lastMove_ = 0;
    // The queued auto hide; each scheduleHide replaces it, and destruction cancels it.
    plat::WorkItem hideWork_;
    // True while the pointer is over the bar; it holds off the auto hide.
    bool overBar_ = false;
    // Whether the bar is shown; drives the 1 s timer and the live-shift lookup.
    bool barOn_ = false;
    ThemeLabel* elapsedLabel_ = nullptr;
    ThemeLabel* totalLabel_ = nullptr;
    SeekSlider* slider_ = nullptr;
    // Set between the slider's press and release; timeline updates then leave the thumb alone.
    bool dragging_ = false;
    // Exists only while the timeline runs with the bar on and play unpaused; null otherwise.
    QTimer* barTimer_ = nullptr;
    // The live programme the timeline shows during live play; empty in a replay or when no
    // programme qualifies.
    std::optional<Programme> liveShift_;
    // Uptime seconds at which the last seek's restart finished.
    double lastSeek_ = 0;
    std::optional<PendingSeek> pendingSeek_;
    // The queued call to firePendingSeek; a newer seek or a drag cancels it.
    plat::WorkItem seekWork_;
    // Symbol names on display, which let setSymbol skip unchanged icons.
    std::string playSymbol_, muteSymbol_, fullSymbol_;
    bool fullScreenLook_ = false;
};

}  // namespace ob
