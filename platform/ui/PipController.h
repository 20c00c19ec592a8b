// Picture in picture: a frameless, always-on-top 16:9 window that shows the same frames as the
// main view through a second view, with play/pause, restore and close buttons. Supported on X11
// only; elsewhere starting it fails at once. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QWidget;

namespace ob::plat {

// What the window asks of the engine that plays.
struct PipPlaybackDelegate {
    virtual ~PipPlaybackDelegate() = default;
    virtual void setPlaying(bool playing) = 0;
    virtual bool isPaused() = 0;
    virtual std::pair<double, double> timeRange() = 0;
};

// What the window tells its owner, in the order it happens.
struct PipDelegate {
    virtual ~PipDelegate() = default;
    virtual void willStart() = 0;
    virtual void failedToStart() = 0;
    virtual void didStop() = 0;
    virtual void restoreUserInterface(std::function<void(bool)> done) = 0;
};

class PipController {
public:
    // Makes the view that shows the frames inside the window; it is given its parent.
    using ViewFactory = std::function<QWidget*(QWidget* parent)>;

    static bool isSupported();
    // Tests under a platform without windows decide support themselves.
    static void setSupportedForTesting(std::optional<bool> supported);

    PipController(ViewFactory source, std::weak_ptr<PipPlaybackDelegate> playback);
    ~PipController();
    PipController(const PipController&) = delete;
    PipController& operator=(const PipController&) = delete;

    // A new content source: the window's view is made again from it.
    void setSource(ViewFactory source, std::weak_ptr<PipPlaybackDelegate> playback);
    void start();
    void stop();
    // The user asked to return to the main window: the owner restores it, then the window closes.
    void restore();
    bool isActive() const { return active_; }
    QWidget* window() const;

    PipDelegate* delegate = nullptr;

private:
    void rebuildView();

    ViewFactory source_;
    std::weak_ptr<PipPlaybackDelegate> playback_;
    std::unique_ptr<QWidget> window_;
    QWidget* view_ = nullptr;
    bool active_ = false;
};

}  // namespace ob::plat
