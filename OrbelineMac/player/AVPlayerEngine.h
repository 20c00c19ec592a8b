// The system-player engine: plays http and https channels through GStreamer's playbin (the
// platform's SystemPlayer), which does its own downloading, adaptive streaming and decoding.
// Its own work: the entry address after the host rewrite, the User-Agent, Referer and header
// fields on every request, readiness, on-demand duration, end and failures as events, the audio
// options, the hardware decode check, the playback information rows and its frames for picture
// in picture. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "bridge/Model.h"
#include "platform/exec/WorkItem.h"
#include "platform/ui/PipController.h"
#include "enginecontract/PlayerEngine.h"

namespace ob::plat {
class SystemPlayer;
class VideoRenderer;
class RenderClock;
}

namespace ob {

class AVPlayerEngine final : public PlayerEngine,
                             public plat::PipPlaybackDelegate,
                             public std::enable_shared_from_this<AVPlayerEngine> {
public:
    static std::shared_ptr<AVPlayerEngine> make(Channel channel, bool vod, double startAt);
    ~AVPlayerEngine() override;

    void setOnEvent(std::function<void(const EngineEvent&)>) override;
    void attach(QWidget* container) override;
    void prepare() override;
    bool isUsable() override { return true; }
    void play() override;
    void stop() override;
    PlaybackInfo playbackInfo() override;
    std::shared_ptr<plat::VideoRenderer> pictureInPictureSource() override;
    std::weak_ptr<plat::PipPlaybackDelegate> pictureInPicturePlayback() override;
    std::optional<double> position() override;
    QImage snapshot() override { return {}; }
    std::optional<plat::VideoFrame> displayedPixelBuffer() override { return std::nullopt; }
    void audioTracks(std::function<void(AudioTracks)>) override;
    void selectAudioTrack(int index) override;
    void setMuted(bool) override;
    QWidget* view() override;

    // Picture in picture plays and pauses the item itself, as the platform's player layer would.
    void setPlaying(bool playing) override;
    bool isPaused() override { return pipPaused_; }
    std::pair<double, double> timeRange() override;

    // The wanted audio option, applied when the item has its options.
    int wantAudio() const { return wantAudio_; }
    const std::optional<std::string>& rewriteHit() const { return rewriteHit_; }
    // The item that plays now (tests).
    plat::SystemPlayer* player() const { return player_.get(); }

    // Seconds after playing before the track facts are read.
    static constexpr double trackDelay = 1.0;

    // The largest picture adaptive streams may choose; by default the screen's pixels (tests).
    void setMaxResolution(int width, int height) { maxResolution_ = {width, height}; }

private:
    AVPlayerEngine(Channel channel, bool vod, double startAt);
    void send(EngineEvent event);
    void ready();
    void loadTracks();
    void readTracks();
    void applyAudio(int index);

    std::function<void(const EngineEvent&)> onEvent_;
    const Channel channel_;
    const bool vod_;
    const double startAt_;
    bool ondemand_ = false;
    std::shared_ptr<plat::RenderClock> clock_;
    std::shared_ptr<plat::VideoRenderer> renderer_;
    std::unique_ptr<plat::SystemPlayer> player_;
    QPointer<QWidget> view_;
    std::optional<std::pair<int, int>> maxResolution_;
    bool prepared_ = false;
    bool isReady_ = false;
    std::optional<std::string> rewriteHit_;
    bool playbackRequested_ = false;
    bool tracksLoading_ = false;
    plat::WorkItem tracksTask_;
    PlaybackInfo tracks_;
    int wantAudio_ = 0;
    bool muted_ = false;
    bool pipPaused_ = false;
};

// The display name of a stream's codec, from its caps' media type ("video/x-h264" → "H.264").
std::string codecName(const std::string& mediaType, const std::string& detail = {});

}  // namespace ob
