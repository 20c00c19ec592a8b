// Plays one channel address through TSEngine: in a window with picture and sound, or headless
// through capture sinks at the clock's pace, writing each presented picture's time and MD5 and
// the PCM that reached the sink. Events are printed one per line as they reach the main thread.
#include <csignal>
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "diag/Diag.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "platform/exec/Clock.h"
#include "platform/gl/VideoView.h"
#include "platform/media/FrameImage.h"
#include "platform/store/Defaults.h"
#include "platform/ui/QtMainQueue.h"
#include "network/LatencyStore.h"
#include "shell_quote.h"

extern "C" {
#include <libavutil/md5.h>
}
#include <openssl/crypto.h>

namespace {

struct Options {
    std::string url;
    bool headless = false, vod = false, pulse = false, rtspUdp = false;
    bool grabOnCaption = false;  // the grab's delay counts from the first bitmap caption shown
    double seconds = 0, grabAfter = 3, idleTimeout = 0, holdAfter = 0, quitAfter = 0;
    double udpIdle = 0;  // seconds a udp: or rtp: input may stay silent (the engine's 10 s otherwise)
    double infoEvery = 0;  // seconds between timed playbackInfo() calls, as the information panel makes
    int width = 640, height = 360;
    std::string frames, pcm, timing, grab, xshot, raw;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string keys;
    bool feedback = false;
    struct Choice {
        std::string menu, value;
        double at = 0;
    };
    std::vector<Choice> choices;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--headless") options.headless = true;
        else if (arg == "--vod") options.vod = true;
        else if (arg == "--rtsp-udp") options.rtspUdp = true;
        else if (arg == "--seconds") options.seconds = std::atof(value().c_str());
        else if (arg == "--frames") options.frames = value();
        else if (arg == "--raw") options.raw = value();
        else if (arg == "--pcm") options.pcm = value();
        else if (arg == "--timing") options.timing = value();
        else if (arg == "--pulse") options.pulse = true;
        else if (arg == "--idle-timeout") options.idleTimeout = std::atof(value().c_str());
        else if (arg == "--udp-idle") options.udpIdle = std::atof(value().c_str());
        else if (arg == "--hold-after") options.holdAfter = std::atof(value().c_str());
        else if (arg == "--quit-after") options.quitAfter = std::atof(value().c_str());
        else if (arg == "--info-every") options.infoEvery = std::atof(value().c_str());
        else if (arg == "--header") {
            const std::string header = value();
            const auto colon = header.find(':');
            if (colon == std::string::npos) return std::nullopt;
            const auto start = header.find_first_not_of(' ', colon + 1);
            options.headers.emplace_back(header.substr(0, colon), start == std::string::npos ? "" : header.substr(start));
        }
        else if (arg == "--keys") options.keys = value();
        else if (arg == "--feedback") options.feedback = true;
        else if (arg == "--select") {
            // audio|video|subtitle:VALUE@SECONDS after the clock first ran
            const std::string choice = value();
            const auto colon = choice.find(':'), at = choice.rfind('@');
            if (colon == std::string::npos || at == std::string::npos || at < colon) return std::nullopt;
            options.choices.push_back({choice.substr(0, colon), choice.substr(colon + 1, at - colon - 1),
                                       std::atof(choice.c_str() + at + 1)});
        }
        else if (arg == "--grab") options.grab = value();
        else if (arg == "--grab-after") options.grabAfter = std::atof(value().c_str());
        else if (arg == "--grab-on-caption") options.grabOnCaption = true;
        else if (arg == "--xshot") options.xshot = value();
        else if (arg == "--window") {
            const std::string size = value();
            if (std::sscanf(size.c_str(), "%dx%d", &options.width, &options.height) != 2) return std::nullopt;
        }
        else if (!arg.starts_with("--")) options.url = arg;
        else return std::nullopt;
    }
    if (options.url.empty()) return std::nullopt;
    return options;
}

std::string joined(const std::vector<std::string>& labels) {
    std::string text;
    for (const auto& label : labels) text += (text.empty() ? "" : "|") + label;
    return text;
}

// One line per event: line breaks inside a caption are written as "\n".
std::string oneLine(std::string text) {
    for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "\\n");
    return text;
}

void printInfo(const ob::PlaybackInfo& info) {
    auto number = [](const std::optional<double>& value) { return value ? std::to_string(*value) : std::string("-"); };
    std::cout << "info engine " << info.engine << "\n"
              << "info size " << info.width << "x" << info.height << "\n"
              << "info video " << info.videoCodec.value_or("-") << " fps " << number(info.fps) << " bitrate "
              << number(info.bitrate) << "\n"
              << "info audio " << info.audioCodec.value_or("-") << " " << info.sampleRate.value_or(0) << " "
              << info.audioChannels.value_or(0) << "\n"
              << "info hardware " << (info.hardwareCapable ? (*info.hardwareCapable ? "yes" : "no") : "-") << " "
              << info.softwareReason.value_or("") << "\n"
              << "info format " << (info.format ? "yes" : "no") << "\n"
              << "info deinterlace " << (info.deinterlaceRate ? std::to_string(*info.deinterlaceRate) : "-") << "\n";
    for (const auto& row : info.extra) std::cout << "info row " << row.title << " = " << row.value << "\n";
    std::cout << std::flush;
}

std::string md5Hex(const ob::plat::Bytes& bytes) {
    uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), int(bytes.size()));
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Writes what the capture sinks record. Pictures are hashed on a thread of their own, so the
// display thread only takes a reference and never misses a picture's time while hashing.
struct Recorder {
    std::mutex lock;
    std::ofstream frames, pcm, timing, raw;
    std::atomic<int64_t> firstPts{-1}, lastPts{-1};

    std::mutex hashLock;
    std::condition_variable hashWake;
    std::deque<ob::plat::VideoFrame> toHash;
    bool hashStop = false;
    std::thread hasher;

    void startHashing() {
        hasher = std::thread([this] {
            std::unique_lock held(hashLock);
            while (true) {
                hashWake.wait(held, [this] { return hashStop || !toHash.empty(); });
                if (toHash.empty()) return;
                const ob::plat::VideoFrame frame = std::move(toHash.front());
                toHash.pop_front();
                held.unlock();
                std::string md5;
                const auto planes = ob::plat::yuv420pPlanes(frame);
                if (planes) md5 = md5Hex(*planes);
                {
                    std::lock_guard guard(lock);
                    if (frames.is_open()) frames << frame.pts << ' ' << md5 << '\n' << std::flush;
                    if (raw.is_open() && planes)
                        raw.write(reinterpret_cast<const char*>(planes->data()), std::streamsize(planes->size()));
                }
                held.lock();
            }
        });
    }
    void hash(const ob::plat::VideoFrame& frame) {
        {
            std::lock_guard guard(hashLock);
            toHash.push_back(frame);
        }
        hashWake.notify_one();
    }
    // Hashes what is left, then stops.
    void finishHashing() {
        {
            std::lock_guard guard(hashLock);
            hashStop = true;
        }
        hashWake.notify_one();
        if (hasher.joinable()) hasher.join();
    }
};

// Stands between the engine and the Qt main queue and notes the render clock's time each task
// was posted at: a caption's line then says when the engine handed it over on the media clock,
// apart from how long a busy machine kept the main thread from running it.
class StampingMainQueue final : public ob::plat::MainQueueBackend {
public:
    StampingMainQueue(ob::plat::MainQueueBackend& inner, std::function<int64_t()> now)
        : inner_(inner), now_(std::move(now)) {
        ob::plat::installMainQueue(this);
    }
    ~StampingMainQueue() override { ob::plat::installMainQueue(&inner_); }
    StampingMainQueue(const StampingMainQueue&) = delete;
    StampingMainQueue& operator=(const StampingMainQueue&) = delete;

    void post(std::function<void()> work) override {
        // The note is shared with the task, which may outlive this queue in Qt's.
        inner_.post([postedAt = postedAt_, at = now_(), work = std::move(work)] {
            const int64_t outer = *postedAt;
            *postedAt = at;
            work();
            *postedAt = outer;
        });
    }
    ob::plat::WorkItem after(double seconds, std::function<void()> work) override {
        return inner_.after(seconds, std::move(work));
    }
    ob::plat::WorkItem afterContinuous(double seconds, std::function<void()> work) override {
        return inner_.afterContinuous(seconds, std::move(work));
    }
    ob::plat::WorkItem repeat(ob::plat::TimePoint firstFire, double interval, double tolerance,
                              std::function<void()> work) override {
        return inner_.repeat(firstFire, interval, tolerance, std::move(work));
    }
    bool isMainThread() const override { return inner_.isMainThread(); }
    // The render clock's time the running task was posted at; -1 outside a posted task.
    int64_t postedAt() const { return *postedAt_; }

private:
    ob::plat::MainQueueBackend& inner_;
    std::function<int64_t()> now_;
    std::shared_ptr<int64_t> postedAt_ = std::make_shared<int64_t>(-1);  // main thread only
};

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes while we write must not end the process (as in the application).
    std::signal(SIGPIPE, SIG_IGN);
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: obplay [--headless [--seconds N] [--frames FILE] [--raw FILE] [--pcm FILE] [--timing FILE]] [--vod] [--rtsp-udp] [--idle-timeout S] [--udp-idle S] [--hold-after S] [--quit-after S] [--info-every S] URL\n";
        return 2;
    }
    if (options->headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ob::plat::QtMainQueue mainQueue;
    auto recorder = std::make_shared<Recorder>();
    if (!options->frames.empty()) recorder->frames.open(options->frames);
    if (!options->pcm.empty()) recorder->pcm.open(options->pcm, std::ios::binary);
    if (!options->timing.empty()) recorder->timing.open(options->timing);
    if (!options->raw.empty()) recorder->raw.open(options->raw, std::ios::binary);

    std::unique_ptr<QWidget> window;
    std::atomic<bool> stopPolling{false};
    std::thread poller;
    ob::plat::VideoView* shownView = nullptr;
    if (options->headless && !options->pulse) {
        ob::TSOutput::setSinkFactory([recorder] {
            auto sink = std::make_unique<ob::plat::CaptureAudioSink>();
            sink->onCapture = [recorder](std::span<const int16_t> samples, int64_t) {
                std::lock_guard guard(recorder->lock);
                if (recorder->pcm.is_open())
                    recorder->pcm.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
            };
            return sink;
        });
    }
    if (!options->headless) {
        ob::TSOutput::setViewFactory([&shownView](const std::shared_ptr<ob::plat::VideoRenderer>& renderer) -> QWidget* {
            auto* view = new ob::plat::VideoView();
            view->setSource(renderer);
            shownView = view;
            return view;
        });
        window = std::make_unique<QWidget>();
        window->resize(options->width, options->height);
        window->setWindowTitle(QString::fromStdString(options->url));
        window->show();
    }

    if (options->idleTimeout > 0) ob::TSEngine::idleTimeout = options->idleTimeout;
    if (options->udpIdle > 0) ob::TSEngine::udpIdleLimit = options->udpIdle;
    ob::Channel channel;
    channel.url = options->url;
    channel.drmKeys = options->keys;
    if (options->feedback) ob::Diag::setFeedbackActive(true);
    for (const auto& [name, value] : options->headers) channel.headers.push_back({name, value});
    // The engine reads "rtspUdp" when it is made.
    if (options->rtspUdp) ob::plat::Defaults::standard().set("rtspUdp", true);
    auto engine = ob::TSEngine::make(channel, options->vod, 0);
    auto output = ob::TSOutput::shared();
    const auto clock = output->synchronizer;
    StampingMainQueue stamping(mainQueue, [clock] { return clock->time(); });
    recorder->startHashing();
    output->videoRenderer->onPresented([recorder, clock](const ob::plat::VideoFrame& frame, int64_t hostNs) {
        if (recorder->frames.is_open() || recorder->raw.is_open()) recorder->hash(frame);
        std::lock_guard guard(recorder->lock);
        int64_t expected = -1;
        recorder->firstPts.compare_exchange_strong(expected, frame.pts);
        recorder->lastPts = frame.pts;
        // Also the host time in ms: how long the pictures took in wall time.
        if (recorder->timing.is_open())
            recorder->timing << "v " << frame.pts << ' ' << clock->timeAt(hostNs) << ' ' << hostNs / 1000000 << '\n';
    });
    output->audioRenderer->onWritten([recorder, clock](ob::plat::Ticks pts, size_t frames, int64_t hostNs) {
        if (pts < 0) return;
        std::lock_guard guard(recorder->lock);
        // Also the block's length, the clock's rate and the host time in ms: stalls show as
        // gaps in host time, and the media of one block runs on from the last.
        if (recorder->timing.is_open())
            recorder->timing << "a " << pts << ' ' << clock->timeAt(hostNs) << ' ' << frames << ' ' << clock->rate() << ' '
                             << hostNs / 1000000 << '\n';
    });
    if (options->headless) {
        // Stands in for the display: asks for the picture due every 4 ms, finer than any
        // frame interval, so a late wake-up of this thread rarely skips a picture.
        poller = std::thread([renderer = output->videoRenderer, &stopPolling] {
            while (!stopPolling) {
                renderer->frameForDisplay(renderer->clock()->hostNow());
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
    }

    int exitCode = 0;
    bool finishing = false, started = false;
    // `atLimit`: the asked-for seconds of media were presented; a live input goes on arriving,
    // so nothing is left to drain.
    // A failure that comes while the player waits for the end ends the wait (the exit status
    // stays that of the first end).
    auto failedWhileFinishing = std::make_shared<bool>(false);
    // The main thread's wait for each timed playbackInfo() call, in microseconds.
    std::vector<int64_t> infoWaitsUs;
    auto finish = [&](int code, bool atLimit = false) {
        if (finishing && code != 0) *failedWhileFinishing = true;
        if (finishing || (!options->grab.empty() && code == 0)) return;
        finishing = true;
        exitCode = code;
        auto renderer = output->videoRenderer;
        auto audio = output->audioRenderer;
        renderer->endOfStream();
        // Keeps presenting what arrived until both renderers ran dry or the clock stood for 2 s.
        // A short input may have arrived whole before the engine handed anything on: until the
        // clock first ran, empty renderers mean nothing yet, and the wait for it is longer.
        auto* waiting = new QTimer(&app);
        auto lastTime = std::make_shared<int64_t>(clock->time());
        auto stillSince = std::make_shared<double>(ob::plat::systemClock().uptime());
        QObject::connect(waiting, &QTimer::timeout, [&, waiting, renderer, audio, lastTime, stillSince, code, atLimit,
                                                     failedWhileFinishing] {
            const int64_t now = clock->time();
            const double up = ob::plat::systemClock().uptime();
            if (now != *lastTime) {
                *lastTime = now;
                *stillSince = up;
            }
            const bool dry = started && renderer->idle() && audio->idle();
            if (dry || atLimit || up - *stillSince > (started ? 2.0 : 10.0) || code != 0 || *failedWhileFinishing) {
                waiting->stop();
                // The start-up marks, in milliseconds from the request, for benchmarks, and the
                // time to first byte the engine left in the latency store.
                const auto marks = engine->timeline();
                auto mark = [](const std::optional<double>& value) { return value ? std::to_string(int64_t(*value)) : "-"; };
                auto latency = [&]() -> std::string {
                    const auto value = ob::LatencyStore::shared().slot(options->url).value();
                    return value && value->kind == ob::Latency::Kind::ms ? std::to_string(value->ms) : "-";
                };
                std::cout << "timeline headers " << mark(marks.headers) << " firstByte " << mark(marks.firstByte)
                          << " firstFrame " << mark(marks.firstFrame) << " startRequested " << mark(marks.startRequested)
                          << " latency " << latency() << std::endl;
                if (options->infoEvery > 0) {
                    std::cout << "infowait";
                    for (const int64_t wait : infoWaitsUs) std::cout << ' ' << wait;
                    std::cout << std::endl;
                }
                printInfo(engine->playbackInfo());
                // Pictures shown, and those let go as too late to show (a busy machine's).
                const auto metrics = renderer->metrics();
                std::cout << "pictures shown " << metrics.total << " dropped " << metrics.dropped << std::endl;
                engine->stop();
                QTimer::singleShot(100, &app, [&] { app.exit(exitCode); });
            }
        });
        waiting->start(20);
    };

    bool grabArmed = false;
    QTimer grabWait;
    QElapsedTimer grabWaited;
    int64_t grabStoppedAt = 0;
    // Test hook: some seconds after the clock started, stops it, then saves the drawn picture and
    // a screenshot of the window. A renderer starved of a core presents late: the grab waits until
    // the picture due at the stopped clock is shown (at most 10 s), then 400 ms for the window.
    QObject::connect(&grabWait, &QTimer::timeout, &app, [&] {
        const bool caughtUp = shownView && shownView->lastShownPts() > grabStoppedAt - 3600;
        if (!caughtUp && grabWaited.elapsed() < 10000) return;
        grabWait.stop();
        QTimer::singleShot(400, &app, [&] {
            if (!shownView) return finish(1);
            shownView->grabShown().save(QString::fromStdString(options->grab));
            std::cout << "grabbed " << shownView->lastShownPts() << std::endl;
            if (!options->xshot.empty()) {
                const std::string command = "import -window " + std::to_string(window->winId()) + " " + testsupport::shell_quote(options->xshot);
                if (std::system(command.c_str()) != 0) std::cout << "xshot failed" << std::endl;
            }
            engine->stop();
            QTimer::singleShot(100, &app, [&] { app.exit(0); });
        });
    });
    auto armGrab = [&] {
        if (options->grab.empty() || !window || grabArmed) return;
        grabArmed = true;
        QTimer::singleShot(int(options->grabAfter * 1000), &app, [&] {
            clock->setRate(0);
            grabStoppedAt = clock->time();
            grabWaited.start();
            grabWait.start(20);
        });
    };
    bool holdArmed = false;
    // Benchmark hook: some seconds after the clock started, stops it for good while the input
    // goes on arriving, as a paused picture would; the engine may start it again, so it is
    // stopped again whenever it runs.
    auto armHold = [&] {
        if (options->holdAfter <= 0 || holdArmed) return;
        holdArmed = true;
        QTimer::singleShot(int(options->holdAfter * 1000), &app, [&] {
            std::cout << "holding" << std::endl;
            auto* keep = new QTimer(&app);
            QObject::connect(keep, &QTimer::timeout, [clock] {
                if (clock->rate() != 0) clock->setRate(0);
            });
            keep->start(20);
            clock->setRate(0);
        });
    };
    // Benchmark hook: asks for the playback information at a fixed interval while the stream
    // plays, as the information panel refreshes, and times how long the main thread waits.
    bool infoArmed = false;
    auto armInfo = [&] {
        if (options->infoEvery <= 0 || infoArmed) return;
        infoArmed = true;
        auto* every = new QTimer(&app);
        QObject::connect(every, &QTimer::timeout, [&] {
            if (finishing) return;
            const auto before = std::chrono::steady_clock::now();
            engine->playbackInfo();
            infoWaitsUs.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count());
        });
        every->start(int(options->infoEvery * 1000));
    };
    // The menus as the watch window would list them.
    auto printMenus = [&] {
        engine->audioTracks([](ob::AudioTracks tracks) {
            std::cout << "menu audio " << tracks.selected << " " << joined(tracks.labels) << std::endl;
        });
        engine->videoTracks([](ob::VideoTracks tracks) {
            std::cout << "menu video " << tracks.selected << " " << joined(tracks.labels) << " keys " << joined(tracks.keys)
                      << std::endl;
        });
        engine->subtitleTracks([](ob::AudioTracks tracks) {
            std::cout << "menu subtitle " << tracks.selected << " " << joined(tracks.labels) << std::endl;
        });
    };
    bool choicesArmed = false;
    auto armChoices = [&] {
        if (choicesArmed) return;
        choicesArmed = true;
        for (const auto& choice : options->choices) {
            QTimer::singleShot(int(choice.at * 1000), &app, [&, choice] {
                std::cout << "select " << choice.menu << " " << choice.value << " @ " << clock->time() << std::endl;
                if (choice.menu == "audio") engine->selectAudioTrack(std::atoi(choice.value.c_str()));
                else if (choice.menu == "video") engine->selectVideoTrack(choice.value);
                else if (choice.menu == "subtitle") engine->selectSubtitleTrack(std::atoi(choice.value.c_str()));
                QTimer::singleShot(300, &app, printMenus);
            });
        }
    };
    // A stand-in for the watch window's caption layer: text at the bottom as plain text, bitmaps
    // placed on their canvas scaled to the picture's rectangle.
    QLabel* captionText = nullptr;
    QLabel* captionImage = nullptr;
    if (window) {
        captionText = new QLabel(window.get());
        captionText->setTextFormat(Qt::PlainText);
        captionText->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
        captionText->setStyleSheet("color: white; background: transparent; font-size: 18px;");
        captionText->hide();
        captionImage = new QLabel(window.get());
        captionImage->setAttribute(Qt::WA_TranslucentBackground);
        captionImage->hide();
    }
    auto showCaption = [&](const ob::EngineEvent& event) {
        if (!window) return;
        if (event.kind == ob::EngineEvent::Kind::subtitle) {
            captionText->setText(QString::fromStdString(event.caption.value_or("")));
            captionText->setGeometry(0, 0, window->width(), window->height() - 12);
            captionText->setVisible(event.caption.has_value());
            captionText->raise();
            return;
        }
        if (!event.image || event.image->canvas.isEmpty()) {
            captionImage->hide();
            return;
        }
        const auto info = engine->playbackInfo();
        const QSize picture = info.width > 0 ? QSize(info.width, info.height) : event.image->canvas;
        const QSize fitted = picture.scaled(window->size(), Qt::KeepAspectRatio);
        const QRect shown((window->width() - fitted.width()) / 2, (window->height() - fitted.height()) / 2, fitted.width(),
                          fitted.height());
        const double sx = double(shown.width()) / event.image->canvas.width();
        const double sy = double(shown.height()) / event.image->canvas.height();
        const QRect& rect = event.image->rect;
        const QRect placed(shown.x() + int(rect.x() * sx), shown.y() + int(rect.y() * sy), int(rect.width() * sx + 0.5),
                           int(rect.height() * sy + 0.5));
        captionImage->setPixmap(QPixmap::fromImage(
            event.image->image.scaled(placed.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
        captionImage->setGeometry(placed);
        captionImage->show();
        captionImage->raise();
        // A loaded machine may present the caption late: the grab waits for it, not for a time.
        if (options->grabOnCaption) armGrab();
    };
    engine->setOnEvent([&](const ob::EngineEvent& event) {
        using Kind = ob::EngineEvent::Kind;
        if (event.kind == Kind::subtitle || event.kind == Kind::subtitleImage) showCaption(event);
        // Captions with the render clock's time the engine handed them to the owner at; how long
        // the main thread then took to run them on a busy machine is the scheduler's.
        if (event.kind == Kind::subtitle || event.kind == Kind::subtitleImage)
            std::cout << oneLine(ob::describe(event)) << " @ " << (stamping.postedAt() >= 0 ? stamping.postedAt() : clock->time())
                      << std::endl;
        else
            std::cout << ob::describe(event) << std::endl;
        switch (event.kind) {
            case Kind::playing:
                if (!started) printMenus();
                // The renderer's counts are read for the next request, as the panel refreshes.
                if (!started && options->feedback) engine->playbackInfo();
                started = true;
                if (!options->grabOnCaption) armGrab();
                armHold();
                armChoices();
                armInfo();
                break;
            case Kind::ended: finish(0); break;
            // A live input that ended, whichever way it ends, is a finished run.
            case Kind::disconnected:
                finish(event.text == "连接已断开" || event.text == "直播已结束" || event.text == "组播中断" ? 0 : 1);
                break;
            case Kind::failed:
            case Kind::notTS:
            case Kind::preparationExpired: finish(1); break;
            default: break;
        }
    });
    // Stops a live input after so many seconds of wall time, however far its clock got.
    if (options->quitAfter > 0) QTimer::singleShot(int(options->quitAfter * 1000), &app, [&] { finish(0, true); });
    if (options->seconds > 0) {
        auto limit = new QTimer(&app);
        QObject::connect(limit, &QTimer::timeout, [&] {
            const int64_t first = recorder->firstPts;
            if (first >= 0 && clock->time() - first >= int64_t(options->seconds * 90000)) finish(0, true);
        });
        limit->start(20);
    }
    if (window) engine->attach(window.get());
    engine->prepare();
    engine->play();
    const int code = app.exec();
    stopPolling = true;
    if (poller.joinable()) poller.join();
    recorder->finishHashing();
    engine.reset();
    // OpenSSL's per-thread state of the engine queue (TLS connections) is released on that
    // thread, before the exit-time leak check, which runs after the queue's thread is gone.
    ob::TSEngine::sharedQueue().sync([] { OPENSSL_thread_stop(); });
    return code;
}

// Fontconfig keeps its parsed configuration for the process's life; not a leak of this program.
// Qt reads it again as it closes the application, and with a configuration folder (the test
// home's, below the build tree) past about 90 characters that read leaves two blocks of the
// parse: every run then failed its leak check in a deep checkout.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
