// The protocol every playback engine implements; the player controller drives engines only
// through it, on the main thread, and hears back only through EngineEvent values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "platform/media/VideoFormat.h"
#include "enginecontract/EngineEvent.h"

class QWidget;

namespace ob::plat {
class VideoRenderer;
struct PipPlaybackDelegate;
}

namespace ob {

struct PlaybackInfoRow {
    std::string title, value;
    bool operator==(const PlaybackInfoRow&) const = default;
};

struct PlaybackInfo {
    using Row = PlaybackInfoRow;
    int width = 0, height = 0;
    std::optional<std::string> videoCodec;
    std::optional<bool> interlaced;
    std::optional<double> fps, bitrate;
    std::optional<std::string> audioCodec;
    std::optional<int> sampleRate, audioChannels;
    std::optional<bool> hardwareCapable;
    std::optional<std::string> softwareReason;
    std::optional<int> deinterlaceRate;
    std::string engine;
    std::shared_ptr<const plat::VideoFormat> format;  // the format on display, none without video
    std::vector<PlaybackInfoRow> extra;
    bool operator==(const PlaybackInfo&) const = default;
};

struct AudioTracks {
    std::vector<std::string> labels;
    int selected = -1;
    bool operator==(const AudioTracks&) const = default;
};

struct VideoTracks {
    std::vector<std::string> labels, keys;
    int selected = -1;
    bool operator==(const VideoTracks&) const = default;
};

class PlayerEngine {
public:
    virtual ~PlayerEngine() = default;
    virtual void setOnEvent(std::function<void(const EngineEvent&)>) = 0;
    virtual void attach(QWidget* container) = 0;
    virtual void prepare() = 0;
    virtual bool isUsable() = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual PlaybackInfo playbackInfo() = 0;
    // The same, handed to done on the main thread without making it wait for the engine's own
    // thread; an engine that answers playbackInfo() at once answers here at once.
    virtual void requestPlaybackInfo(std::function<void(PlaybackInfo)> done) { done(playbackInfo()); }
    // The frames picture in picture shows; none when the engine cannot offer them.
    virtual std::shared_ptr<plat::VideoRenderer> pictureInPictureSource() { return nullptr; }
    // What the picture-in-picture window's play/pause button drives; none when the window plays
    // and pauses nothing of this engine.
    virtual std::weak_ptr<plat::PipPlaybackDelegate> pictureInPicturePlayback() { return {}; }
    virtual std::optional<double> position() = 0;
    // The frame on screen as an image; a null image when there is none.
    virtual QImage snapshot() { return {}; }
    virtual std::optional<plat::VideoFrame> displayedPixelBuffer() = 0;
    virtual void audioTracks(std::function<void(AudioTracks)>) = 0;
    virtual void selectAudioTrack(int index) = 0;
    virtual void videoTracks(std::function<void(VideoTracks)> done) { done(VideoTracks{}); }
    virtual void selectVideoTrack(const std::string&) {}
    virtual void subtitleTracks(std::function<void(AudioTracks)> done) { done(AudioTracks{}); }
    virtual void selectSubtitleTrack(int) {}
    virtual void setMuted(bool) = 0;
    virtual QWidget* view() = 0;
};

}  // namespace ob
