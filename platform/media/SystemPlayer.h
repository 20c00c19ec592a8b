// The system player: GStreamer's playbin, which downloads, demuxes (HLS, DASH, MP4, TS),
// decodes and paces a stream by itself. Video leaves it through an appsink into our
// VideoRenderer, so the same views, snapshots and picture in picture serve both engines; audio
// goes to PulseAudio. Every request of the item, entry address, playlists and segments alike,
// goes through the process's own source element "obhttpsrc" on HttpClient, which sends the
// item's User-Agent, Referer and headers and keeps the address and redirect rules; no other
// source element is admitted. Construction, control and the callbacks are on the main thread;
// nothing here waits for the pipeline on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Bytes.h"
#include "platform/net/HttpTypes.h"
#include "platform/net/NetError.h"

namespace ob::plat {

class VideoRenderer;

struct SystemPlayerError {
    enum class Kind {
        notRecognized,  // no demuxer or decoder takes the bytes
        network,        // a transfer of the item failed: net or status is set
        refusedSource,  // the item named an address no source may open
        core, library, resource, stream, other
    };
    Kind kind = Kind::other;
    std::optional<NetError> net;
    int status = 0;  // an HTTP status outside 2xx
};

// One entry of the item's error log: status, domain, comment and address.
struct SystemPlayerLogEntry {
    int status = 0;
    std::string domain, comment, uri;
};

struct SystemPlayerVideo {
    std::string mediaType;           // "video/x-h264", ...
    std::string streamFormat;        // "avc", "hvc1", ...
    int width = 0, height = 0;
    std::optional<double> fps;
    std::optional<bool> interlaced;  // from the caps' interlace-mode
    Bytes codecData;                 // avcC / hvcC when the caps carry it
    // Without codec data: the parameter sets the stream's first access units carried.
    std::vector<Bytes> parameterSets;
};

struct SystemPlayerAudio {
    std::string mediaType;  // "audio/mpeg", "audio/x-ac3", ...
    int mpegVersion = 0, layer = 0;
    int rate = 0, channels = 0;
};

struct SystemPlayerAudioOption {
    std::string title, languageName;
};

struct SystemPlayerStats {
    double indicatedBitrate = 0;  // from the stream's tags
    double observedBitrate = 0;   // bytes received over the time spent receiving
    int64_t droppedFrames = 0;
};

class SystemPlayer {
public:
    struct Options {
        std::string url, userAgent;
        HeaderList headers;  // Referer first, then the channel's, in order
        int maxWidth = 0, maxHeight = 0;
        double startAt = 0;
        bool muted = false;
    };

    SystemPlayer(Options options, std::shared_ptr<VideoRenderer> out);
    ~SystemPlayer();
    SystemPlayer(const SystemPlayer&) = delete;
    SystemPlayer& operator=(const SystemPlayer&) = delete;

    // Starts loading; ready follows once the item could play (and its start seek is done).
    void load();
    void play();
    void pause();
    // Tears the pipeline down off the main thread; no callback runs afterwards.
    void stop();
    void setMuted(bool muted);
    bool isReady() const;
    bool isLoaded() const;

    // Seconds; while the start seek is pending, its target.
    double currentTime() const;
    std::optional<double> duration() const;

    std::vector<SystemPlayerAudioOption> audioOptions() const;
    int selectedAudio() const;
    void selectAudio(int index);

    std::optional<SystemPlayerVideo> video() const;
    std::optional<SystemPlayerAudio> audio() const;
    SystemPlayerStats stats() const;

    std::function<void()> onReady;
    std::function<void()> onEnded;
    std::function<void(SystemPlayerError)> onFailed;
    std::function<void(SystemPlayerLogEntry)> onErrorLog;

    // Where audio goes: "pulsesink" unless a test names another sink (for example "fakesink").
    static void setAudioSinkName(std::string name);
    // Loads GStreamer and its plugin registry on the players' own queue, so that the first item
    // does not do it on the main thread. Any thread; the work is done once per process.
    static void prepareInBackground();
    // Requests the process's players made so far (tests).
    static int64_t requestCount();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ob::plat
