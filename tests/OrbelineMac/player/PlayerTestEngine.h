// A stand-in engine for the controller's rules: it records what the owner asked of it and
// reports the events the test hands it, as a real engine would on the main queue.
#pragma once

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "engine/TSOutput.h"
#include "platform/media/RenderClock.h"
#include "platform/media/VideoRenderer.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "player/PlayerController.h"
#include "player/PlayerHooks.h"

namespace ob::test {

class TestEngine final : public PlayerEngine {
public:
    TestEngine(PlayerController::EngineKind kind, Channel channel, bool vod, double start)
        : kind(kind), channel(std::move(channel)), vod(vod), start(start) {}

    void setOnEvent(std::function<void(const EngineEvent&)> handler) override { onEvent = std::move(handler); }
    void attach(QWidget* container) override {
        if (!widget) widget = std::make_unique<QWidget>();
        widget->setParent(container);
        widget->setGeometry(container->rect());
        widget->lower();
        widget->show();
        calls.push_back("attach");
    }
    void prepare() override {
        if (!prepared) calls.push_back("open");
        prepared = true;
    }
    bool isUsable() override { return usable; }
    void play() override { calls.push_back("play"); }
    void stop() override {
        stopped = true;
        calls.push_back("stop");
        if (widget) widget->setParent(nullptr);
    }
    PlaybackInfo playbackInfo() override { return {}; }
    std::optional<double> position() override { return positionNow; }
    std::shared_ptr<plat::VideoRenderer> pictureInPictureSource() override { return renderer; }
    QImage snapshot() override { return picture; }
    std::optional<plat::VideoFrame> displayedPixelBuffer() override { return std::nullopt; }
    void audioTracks(std::function<void(AudioTracks)> done) override { done(audio); }
    void selectAudioTrack(int index) override {
        selectedAudio.push_back(index);
        calls.push_back("audio " + std::to_string(index));
    }
    void videoTracks(std::function<void(VideoTracks)> done) override { done(video); }
    void selectVideoTrack(const std::string& key) override { calls.push_back("video " + key); }
    void subtitleTracks(std::function<void(AudioTracks)> done) override { done(subtitles); }
    void selectSubtitleTrack(int index) override { selectedSubtitle.push_back(index); }
    void setMuted(bool) override {}
    QWidget* view() override { return widget.get(); }

    // Reports an event as the engine's queue would, if anyone still listens.
    void report(const EngineEvent& event) {
        if (onEvent) onEvent(event);
    }

    PlayerController::EngineKind kind;
    Channel channel;
    bool vod;
    double start;
    bool prepared = false, stopped = false, usable = true;
    std::optional<double> positionNow;
    std::shared_ptr<plat::VideoRenderer> renderer;  // offered to picture in picture when set
    QImage picture;
    AudioTracks audio{{}, 0};
    VideoTracks video{{}, {}, -1};
    AudioTracks subtitles{{}, -1};
    std::vector<int> selectedAudio, selectedSubtitle;
    std::vector<std::string> calls;
    std::function<void(const EngineEvent&)> onEvent;
    std::unique_ptr<QWidget> widget;
};

// Every engine the factory builds, in order.
struct EngineLog {
    std::vector<std::shared_ptr<TestEngine>> built;
    std::shared_ptr<TestEngine> last() const { return built.empty() ? nullptr : built.back(); }
};

inline void installTestEngines(const std::shared_ptr<EngineLog>& log) {
    PlayerController::engineBuilder = [log](PlayerController::EngineKind kind, const Channel& channel, bool vod,
                                            double start) {
        auto engine = std::make_shared<TestEngine>(kind, channel, vod, start);
        log->built.push_back(engine);
        return engine;
    };
}

inline Channel channelAt(std::string url, std::string name = "CCTV-1") {
    Channel channel;
    channel.name = std::move(name);
    channel.url = std::move(url);
    channel.group = "央视";
    return channel;
}

// The stand-in of the video view without a GPU: it asks the renderer for the picture due now, as
// the real view does on every repaint, so pictures count as shown.
class PullingView final : public QWidget {
public:
    explicit PullingView(std::shared_ptr<plat::VideoRenderer> renderer) : renderer_(std::move(renderer)) {
        QObject::connect(&ticker_, &QTimer::timeout, this, [this] {
            renderer_->frameForDisplay(renderer_->clock()->hostNow());
        });
        ticker_.start(10);
    }

private:
    std::shared_ptr<plat::VideoRenderer> renderer_;
    QTimer ticker_;
};

inline void installPullingViews() {
    TSOutput::setViewFactory([](const std::shared_ptr<plat::VideoRenderer>& renderer) -> QWidget* {
        return new PullingView(renderer);
    });
}

// One application for the whole test program.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "player_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's font caches stay reachable until the process ends.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace ob::test
