// The application's own playback engine for http(s) MPEG-TS and FLV channels: it fetches the
// stream, feeds the media core's demuxer, turns frames into samples, paces them with its clock
// policy and renders them through the shared output. All its work runs on the one engine
// queue "orbeline.ts"; it reports to its owner only through events on the main queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/Model.h"
#include "engine/AudioReplayBuffer.h"
#include "engine/Deinterlacer.h"
#include "engine/TSClockPolicy.h"
#include "engine/TSCues.h"
#include "engine/TSOutput.h"
#include "engine/UdpReceiver.h"
#include "engine/VideoDecode.h"
#include "orbeline/ffi.h"
#include "platform/exec/SerialQueue.h"
#include "platform/net/HttpClient.h"
#include "platform/net/StreamConnection.h"
#include "platform/ui/PipController.h"
#include "enginecontract/PlayerEngine.h"

namespace ob {

namespace HostRewrite {
class Trail;
}

class AudioDecoding;
class RtspUdp;

class TSEngine final : public PlayerEngine,
                       public plat::PipPlaybackDelegate,
                       public std::enable_shared_from_this<TSEngine> {
public:
    enum class Mode { unknown, ts, flv, hls, dash, rtmp, rtsp };

    // Milliseconds from the start mark; each set once.
    struct Timeline {
        std::optional<double> headers, attached, videoEnqueued, startRequested, stable, firstByte, keyframe,
            firstFrame, formatMs, checkMs;
    };

    static std::shared_ptr<TSEngine> make(Channel channel, bool vod = false, double start = 0);
    ~TSEngine() override;

    // The one queue of all engines, and the HTTP client on it.
    static plat::SerialQueue& sharedQueue();
    static plat::HttpClient& sharedHttp();

    void setOnEvent(std::function<void(const EngineEvent&)>) override;
    void attach(QWidget* container) override;
    void prepare() override;
    bool isUsable() override;
    void play() override;
    void stop() override;
    PlaybackInfo playbackInfo() override;
    void requestPlaybackInfo(std::function<void(PlaybackInfo)> done) override;
    std::shared_ptr<plat::VideoRenderer> pictureInPictureSource() override;
    std::weak_ptr<plat::PipPlaybackDelegate> pictureInPicturePlayback() override;
    std::optional<double> position() override;
    QImage snapshot() override;
    std::optional<plat::VideoFrame> displayedPixelBuffer() override;
    void audioTracks(std::function<void(AudioTracks)>) override;
    void selectAudioTrack(int index) override;
    void videoTracks(std::function<void(VideoTracks)>) override;
    void selectVideoTrack(const std::string& key) override;
    void subtitleTracks(std::function<void(AudioTracks)>) override;
    void selectSubtitleTrack(int index) override;
    void setMuted(bool) override;
    QWidget* view() override;

    // The picture-in-picture window's playback delegate, on the main thread. Play and pause are
    // queued on the engine queue; the paused query waits on it; the range is a live one.
    void setPlaying(bool playing) override;
    bool isPaused() override;
    std::pair<double, double> timeRange() override;

    // The fetch list an adaptive session answers.
    struct HLSPoll {
        struct Request {
            uint32_t id = 0;
            bool playlist = false;
            std::string url;
            int64_t offset = 0, length = 0;
        };
        std::vector<Request> requests;
        int64_t wake = -1;
        std::optional<std::string> system, error;
        bool lanes = false, audioSwitched = false, ended = false;
        std::optional<int64_t> durationMs, startMs, replayStartMs;
    };
    // Addresses from playlists and manifests may only name http and https resources.
    static bool isFetchable(const std::string& url);
    // The channel's User-Agent, Referer and headers, the host header rule of `url` and the host
    // rewrite, whose address replaces the request's only when `accepts` takes it. The trail
    // records the rewrite's hits; none when no rewrite rules are active.
    std::shared_ptr<HostRewrite::Trail> addChannelRules(plat::HttpRequest& request, const std::string& url,
                                                        bool (*accepts)(const std::string&));
    // Nothing when a required key is missing or any key has a value of another type.
    static std::optional<HLSPoll> decodePoll(const char* json);

    // Synchronously on the engine queue: the start-up marks so far.
    Timeline timeline();
    // The output the engine renders into while attached (tests and the command-line player).
    std::shared_ptr<TSOutput> mainOutput() const { return mainOut_; }

    // The mute state new outputs start with (the watch window's mute command).
    static std::atomic<bool> playerMuted;
    // Seconds a request may go without a byte before it fails (10); the command-line player
    // shortens it so its check of a stalled server ends quickly.
    static std::atomic<double> idleTimeout;
    // Seconds a UDP or RTP input may go without a datagram (10); tests shorten it.
    static std::atomic<double> udpIdleLimit;

    // Which road an address takes into the engine.
    enum class InputKind { http, connection, udp };

private:
    struct Prepared {
        std::variant<plat::VideoSample, plat::PcmChunk> sample;
        int64_t bytes = 0;
    };
    class HttpDelegate;
    friend class HttpDelegate;
    // The clock rules' table test sets the queue up and runs one step at a time.
    friend class TSEngineTestAccess;
    std::shared_ptr<plat::HttpTaskDelegate> makeHttpDelegate(uint64_t fetchKey = 0);

    // One running fetch of an adaptive session, kept under its fetch key.
    struct HLSTask {
        uint32_t id = 0;
        bool playlist = false;
        plat::HttpTask task;
        std::vector<uint8_t> data;  // a playlist's body; a plain-HLS segment's bytes before its start is checked
        bool checked = false;       // bytes of the segment reached the demux handle
        bool failed = false;        // a status outside 200...299, or a playlist over 4 MiB
        int64_t date = 0;           // the answer's HTTP Date in ms since 1970 (kind-5 sessions)
        std::string requestUrl, finalUrl;
    };

    TSEngine(Channel channel, bool vod, double start);

    // Lifecycle.
    void startInput(plat::HttpTask task, std::shared_ptr<HostRewrite::Trail> trail, double startMark, InputKind kind);
    void attachOutput(std::shared_ptr<TSOutput> output, bool muted, double at);
    void firstFrameShown(double at);
    void probeFirstFrame();
    void dispose(std::shared_ptr<TSOutput> spare);
    void fail(const std::string& message, bool disconnected);
    void post(EngineEvent event);
    void mark(std::optional<double> Timeline::*field, double uptime);
    void startWatchdog();
    void watchdogTick();
    void finishOnDemand();
    // Nothing more reaches the demuxer: the video path gives up the pictures it holds back and
    // the clock runs on to the last of them (the clock step).
    void playOut();
    void applyStreamPreferences();
    void enqueue(const Prepared& prepared);
    void refillAudio();

    // HTTP input.
    bool redirect(const plat::HttpResponse&, plat::HttpRequest& next, uint64_t taskId);
    bool received(const plat::HttpResponse&, uint64_t taskId);
    void received(std::span<const uint8_t> data, uint64_t taskId);
    void completed(std::optional<plat::NetError>, uint64_t taskId);
    void receiveStream(std::span<const uint8_t>);
    void feed(std::span<const uint8_t>);
    void applyProbe(int code);
    void countBytes(size_t count);
    static int64_t httpDate(const plat::HttpResponse&);

    // RTSP and RTMP pulls over a stream connection, RTSP media over UDP.
    void startConnection(const std::string& address);
    void connectionStateChanged(const std::shared_ptr<plat::StreamConnection>& connection, plat::StreamConnection::State state,
                                std::optional<plat::ConnError> error);
    void receiveConnection(const std::shared_ptr<plat::StreamConnection>& connection);
    bool connectionReceived(std::span<const uint8_t> chunk);
    void sendPendingOutput();
    void closeConnection();
    void connectionWatchdog();
    void feedRtp(std::span<const uint8_t> batch);
    void setUpRtspUdp();
    void applyRtspTransport();
    void rtspUdpDelivered(const std::shared_ptr<RtspUdp>& attempt, std::vector<uint8_t> batch);
    void rtspUdpFailed(const std::shared_ptr<RtspUdp>& attempt, bool idle, bool got, const std::string& message);
    // UDP and RTP input.
    void startUDP();
    void udpDelivered(std::vector<uint8_t> batch, const std::shared_ptr<UdpReceiver>& from);
    void udpFailed(const UdpReceiver::Failure& failure, const std::shared_ptr<UdpReceiver>& from);
    void stopUDP();

    // Adaptive sessions and their fetches.
    void startAdaptive(std::optional<plat::NetError> error);
    void startHls(const std::string& address);
    void startDash(const std::string& address);
    std::optional<HLSPoll> pollHls();
    std::optional<HLSPoll> pollDash();
    void pumpHls();
    void pumpDash();
    bool detectOnDemand(const HLSPoll& poll);
    void finishIfEnded(const HLSPoll& poll);
    void switchToLanes(const std::string& system);
    void handOverToSystem();
    void scheduleWake(int64_t ms);
    void seedManifest(SessionHandle* handle, const std::vector<uint8_t>& text, const std::string& url, int64_t date);
    void fetch(const std::vector<HLSPoll::Request>& requests, int32_t badStatus, bool kind5);
    void report(bool kind5, uint32_t id, int32_t status);
    bool fetchResponse(const plat::HttpResponse&, uint64_t key);
    void fetchData(std::span<const uint8_t> data, uint64_t key);
    void pauseAfterSlice(plat::HttpTask task, std::chrono::steady_clock::duration spent);
    void fetchCompleted(std::optional<plat::NetError>, uint64_t key);
    void checkSegment(uint64_t key);
    void hlsTaskFinished(uint64_t key, HLSTask record, std::optional<plat::NetError> error);
    void dashTaskFinished(HLSTask record, std::optional<plat::NetError> error);
    void stopAdaptive();
    bool netAlive();

    // Subtitle cues and track menus.
    void collectCues();
    void updateCues(int64_t now, bool useClock);
    void applyAudioChoice(int index);
    void applySubtitleChoice(const std::string& language, int index);
    int64_t switchPosition() const;
    AudioTracks listAudioTracks();
    VideoTracks listVideoTracks();
    AudioTracks listSubtitleTracks();

    // Playback information.
    PlaybackInfo buildPlaybackInfo();
    std::string inputLabel() const;
    double bitrate() const;

    // Drain and paths.
    void drain();
    // Drains for a slice of time and leaves the rest to a later turn of the engine queue, so the
    // main thread's synchronous calls wait for one slice, not for a whole fragment's frames.
    void drainSliced();
    void drainFor(std::chrono::steady_clock::duration budget);
    void checkProgramme();
    void handOff(Prepared prepared);
    void onVideoFrame(SessionFrameRecord& frame);
    bool applyVideoFormat(uint32_t version, const SessionFrameRecord& frame);
    void onAudioFrame(const SessionFrameRecord& frame);
    // Interlaced H.264 goes through the GPU deinterlacer, everything else straight to the renderer.
    void setDeinterlacing(bool on);
    // The deinterlacer's error route: a hop onto the engine queue holding the engine weakly,
    // then a failure as a disconnection so that the owner reconnects.
    void laterOnQueue(std::function<void(TSEngine&)> work);
    void failRetryLater(const std::string& message);
    void resetAudio();

    // Clock policy.
    void stepClock();
    void restartTimeline();
    // Picture in picture's play or pause, on the engine queue.
    void applyPlaying(bool playing);
    void startClock(int64_t at, double rate);
    void park(std::span<const uint8_t> chunk);
    void releaseParked();
    void dropParked();
    bool splice(SessionFrameRecord& frame);
    int64_t videoEnd() const;
    int64_t queueEnd() const;
    // The input ended (on-demand, or a live answer that closed) and nothing more reaches the
    // demuxer: nothing parked or left in a sliced drain, no audio choice still switching, no
    // adaptive fetch still to come.
    bool inputComplete() const;
    int64_t clockTime() const;
    int64_t playhead() const;
    int64_t queuedAheadMs() const;
    int64_t playableEnd() const;
    int64_t playableAheadMs() const;  // what the adaptive polls are told is buffered
    bool wantsData() const;
    void invalidateNet();

    // Identity and request.
    std::function<void(const EngineEvent&)> onEvent_;  // main thread
    const Channel channel_;
    const bool vod_;
    const int64_t startMs_;
    bool ondemand_ = false;
    int64_t startDelta_ = 0;

    // Output.
    std::shared_ptr<TSOutput> mainOut_;  // main thread
    std::shared_ptr<TSOutput> out_;
    bool ownsOutput_ = false, outputAllowed_ = false, firstShown_ = false, videoSent_ = false;
    // play() was called (it runs once): the view's attachment is on its way to the engine queue,
    // so the preparation budget (a limit for engines not yet played) no longer applies.
    std::atomic<bool> playCalled_{false};

    // Input.
    SessionHandle* ts_ = nullptr;
    Mode mode_ = Mode::unknown;
    std::unique_ptr<plat::HttpGroup> session_;  // made by prepare() on the main thread, let go on the queue
    std::mutex netLock_;
    bool netDead_ = false;
    plat::HttpTask networkTask_;
    std::shared_ptr<HostRewrite::Trail> streamTrail_;
    std::shared_ptr<plat::StreamConnection> connection_;
    std::shared_ptr<RtspUdp> rtspUdp_;
    const bool rtspUdpFirst_ = false;  // the setting "rtspUdp" when the engine was made
    bool rtspTcpOnly_ = false, rtspOverUdp_ = false;
    bool connectionHeld_ = false;  // an on-demand input stopped reading while enough is queued
    double lastReceived_ = 0;
    int redirects_ = 0;
    std::optional<std::string> rewriteHit_;
    bool sniffed_ = false;
    std::vector<uint8_t> head_;
    std::vector<uint8_t> firstPlaylist_;
    int64_t mainDate_ = 0;
    std::string mainFinalUrl_;
    std::shared_ptr<UdpReceiver> udp_;
    bool udpMulticast_ = false;
    int udpReceiveBuffer_ = -1;

    // Adaptive sessions.
    HlsSession* hls_ = nullptr;
    std::map<uint64_t, HLSTask> hlsTasks_;
    std::map<uint64_t, std::shared_ptr<HostRewrite::Trail>> trails_;
    uint64_t lastFetchKey_ = 0;
    plat::WorkItem hlsTimer_;
    std::optional<std::pair<std::vector<uint8_t>, std::string>> hlsEntry_;
    std::string hlsLanes_;
    bool segmentClean_ = true;
    std::string wantVideo_;

    // Subtitles.
    TSCueList cues_;
    std::optional<std::string> shownCue_;
    bool shownImage_ = false;
    int imageSeq_ = 0;
    plat::WorkItem cueTimer_;
    bool hlsSubtitlesOn_ = false, tsSubtitlesOn_ = false, dashSubtitlesOn_ = false;
    int listedSubtitles_ = 0;
    const std::string wantedSubtitle_;

    // Video and audio state.
    std::shared_ptr<const plat::VideoFormat> videoFormat_;
    std::shared_ptr<const plat::VideoFormat> displayFormat_;  // what the information shows: HLG marked
    uint32_t videoVersion_ = 0;
    int32_t videoCodec_ = 0, interlaced_ = -1;
    uint32_t videoLayout_ = 0;
    std::vector<uint8_t> inbandSets_;
    VideoDecode::Path decodePath_ = VideoDecode::Path::hardware;
    bool hasVideo_ = false, audioOnly_ = false, expectsVideo_ = false, expectsAudio_ = false;
    int64_t lastVideoPts_ = -1, lastVideoDts_ = -1, minReorder_ = -1, frameDuration_ = 0;
    int64_t minFrameGap_ = INT64_MAX;
    std::shared_ptr<Deinterlacer> deinterlacer_;
    std::unique_ptr<AudioDecoding> audioDecoder_;
    std::optional<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, std::vector<uint8_t>>> audioKey_;
    bool audioUnsupported_ = false, programChecked_ = false;
    std::optional<std::string> unplayableAudio_;
    int64_t lastAudioPts_ = -1, audioBase_ = -1, audioRun_ = 0, audioRate_ = 0;
    // The clock time at which a track switch last dropped the queued sound (-1 none): the new
    // sound may start behind it, and a stall must not take the clock back over what was played.
    int64_t audioResetAt_ = -1;
    AudioReplayBuffer audioHistory_;
    int64_t audioRetentionTime_ = 0;
    int wantAudio_ = -1;
    const bool preferSurround_ = false;  // the setting "surround" when the engine was made

    // Clock, gating and pacing.
    TSClockPolicy clockPolicy_;
    TSSplice splice_;
    int64_t anchor_ = -1, playedBefore_ = 0;
    bool userPaused_ = false, liveFull_ = false;
    std::vector<Prepared> preparedSamples_;
    int64_t preparedBytes_ = 0;
    std::deque<std::vector<uint8_t>> parked_;
    int64_t parkedBytes_ = 0;
    bool readSuspended_ = false;
    double suspendedAt_ = 0, resumedAt_ = 0;

    // Lifecycle flags.
    bool networkStarted_ = false;  // main thread
    bool preparationExpired_ = false, halted_ = false, disposed_ = false, draining_ = false;
    bool endSent_ = false;        // the video path was told that no more input comes
    bool answerEnded_ = false;    // a live input's answer ended whole: no more bytes come to this engine
    double endReachedAt_ = -1;    // uptime when the drained clock reached the queue's end
    bool drainQueued_ = false;  // the rest of a sliced drain waits on the engine queue
    std::chrono::steady_clock::duration fetchWork_{};  // segment work since a fetch last paused
    bool audioSwitching_ = false;  // an audio choice the kind-5 session has not finished yet
    // The adaptive session's last poll did not say it ended: it still fetches (a rendition chosen
    // after the whole stream arrived sends its sound).
    bool fetchesPending_ = false;
    plat::WorkItem endTimer_, watchdog_;

    // Measurements.
    const int64_t startedAt_;  // wall clock, seconds since 1970
    std::optional<plat::VideoRenderer::Metrics> rendererMetrics_;
    double t0_ = 0;
    std::optional<double> attachedAt_;
    Timeline timeline_;
    std::array<int64_t, 16> buckets_{};
    std::array<int64_t, 16> bucketSecond_{};
    std::array<int64_t, 16> bucketPts_{};
    int64_t receivedBytes_ = 0;  // all input counted
    bool prewarmed_ = false;
    uint64_t readyListener_ = 0;
    uint64_t flushListener_ = 0;
    uint64_t audioDryListener_ = 0;
    uint64_t videoDryListener_ = 0;
    std::atomic<bool> dryStepQueued_{false};  // renderer threads
};

}  // namespace ob
