#include "player/AVPlayerEngine.h"

#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>

#include "bridge/NetErrorText.h"
#include "diag/Diag.h"
#include "player/PlayerDiag.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "engine/VideoDecode.h"
#include "bridge/HostHeaders.h"
#include "bridge/RuleFile.h"
#include "orbeline/ffi.h"
#include "platform/exec/MainQueue.h"
#include "platform/gl/VideoPresenter.h"
#include "platform/media/ParameterSets.h"
#include "platform/media/RenderClock.h"
#include "platform/media/SystemPlayer.h"
#include "platform/media/VideoRenderer.h"
#include "player/PlayerFormat.h"

namespace ob {

namespace {

using Kind = EngineEvent::Kind;

const char* const softwareReason = "本机没有能解此格式的 VAAPI 硬件解码器，由软件解码";

// The message of a failed item: a fixed text per kind of failure, never the library's words
// (they may quote an address with a token in it).
std::string errorText(const plat::SystemPlayerError& error) {
    using EK = plat::SystemPlayerError::Kind;
    if (error.kind == EK::notRecognized) return "无法识别的格式\n源返回的可能不是视频";
    std::string detail;
    switch (error.kind) {
        case EK::network:
            if (error.net) {
                detail = netErrorText(*error.net);
            } else {
                detail = "服务器返回 " + std::to_string(error.status);
            }
            break;
        case EK::refusedSource: detail = "源指向了不允许的地址"; break;
        case EK::resource: detail = "无法读取源"; break;
        case EK::stream: detail = "无法解码此源"; break;
        case EK::core:
        case EK::library: detail = "系统播放器内部错误"; break;
        case EK::notRecognized:
        case EK::other: detail = "未知错误"; break;
    }
    return "AVPlayer 无法播放此源\n" + detail;
}

// Rewritten address, if the user's rewrite rules change the entry address.
std::optional<std::string> rewrittenEntry(const std::string& url) {
    if (!RuleFile::rewrite().isActive()) return std::nullopt;
    std::unique_ptr<char, decltype(&ffi_free_string)> answer(ffi_rewrite_url(url.c_str()), &ffi_free_string);
    if (!answer) return std::nullopt;
    return std::string(answer.get());
}

bool parsesAsUrl(const std::string& address) {
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
}

}  // namespace

std::string codecName(const std::string& mediaType, const std::string& detail) {
    if (mediaType == "video/x-h264") return "H.264";
    if (mediaType == "video/x-h265") return "H.265";
    if (mediaType == "audio/x-ac3" || mediaType == "audio/ac3") return "AC3";
    if (mediaType == "audio/x-eac3") return "E-AC3";
    if (mediaType == "audio/mpeg") {
        if (detail == "1/2") return "MP2";
        if (detail == "1/3") return "MP3";
        if (detail == "2" || detail == "4") return "AAC";
    }
    return mediaType;
}

std::shared_ptr<AVPlayerEngine> AVPlayerEngine::make(Channel channel, bool vod, double startAt) {
    return std::shared_ptr<AVPlayerEngine>(new AVPlayerEngine(std::move(channel), vod, startAt));
}

AVPlayerEngine::AVPlayerEngine(Channel channel, bool vod, double startAt)
    : channel_(std::move(channel)),
      vod_(vod),
      startAt_(std::isfinite(startAt) && startAt > 0 ? startAt : 0),
      clock_(std::make_shared<plat::RenderClock>()),
      renderer_(std::make_shared<plat::VideoRenderer>(clock_)),
      muted_(TSEngine::playerMuted.load()) {
    view_ = TSOutput::makeView(renderer_);
}

AVPlayerEngine::~AVPlayerEngine() {
    tracksTask_.cancel();
    if (player_) player_->stop();
    if (view_) view_->deleteLater();
}

void AVPlayerEngine::setOnEvent(std::function<void(const EngineEvent&)> handler) { onEvent_ = std::move(handler); }

void AVPlayerEngine::attach(QWidget* container) {
    if (!view_ || !container) return;
    attachToContainer(view_, container);
}

void AVPlayerEngine::send(EngineEvent event) {
    std::weak_ptr<AVPlayerEngine> weak = weak_from_this();
    plat::MainQueue::post([weak, event = std::move(event)] {
        auto self = weak.lock();
        if (self && self->onEvent_) self->onEvent_(event);
    });
}

void AVPlayerEngine::prepare() {
    if (prepared_) return;
    prepared_ = true;
    std::string address = channel_.url;
    if (auto rewritten = rewrittenEntry(address)) {
        address = *rewritten;
        rewriteHit_ = HostHeaders::host(channel_.url) + " → " + HostHeaders::host(address) + "（仅入口）";
    }
    if (!parsesAsUrl(address)) {
        send(EngineEvent::withText(Kind::failed, "频道地址无效"));
        return;
    }
    plat::SystemPlayer::Options options;
    options.url = address;
    options.userAgent = channel_.userAgent.empty() ? "Orbeline" : channel_.userAgent;
    // Referer first; each channel header in order, a later one of the same name replacing the
    // earlier (and one named exactly "Referer" the referer).
    auto put = [&](const std::string& name, const std::string& value) {
        for (auto& header : options.headers) {
            if (header.name == name) {
                header.value = value;
                return;
            }
        }
        options.headers.push_back({name, value});
    };
    if (!channel_.referer.empty()) put("Referer", channel_.referer);
    for (const auto& header : channel_.headers) put(header.name, header.value);
    // Adaptive streams choose no rendition larger than the screen's pixels.
    QScreen* screen = nullptr;
    if (view_ && view_->window() && view_->window()->windowHandle()) screen = view_->window()->windowHandle()->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        double scale = screen->devicePixelRatio();
        int width = static_cast<int>(std::lround(screen->geometry().width() * scale));
        int height = static_cast<int>(std::lround(screen->geometry().height() * scale));
        options.maxWidth = std::max(width, height);
        options.maxHeight = std::min(width, height);
    } else {
        options.maxWidth = 3840;
        options.maxHeight = 2160;
    }
    if (maxResolution_) {
        options.maxWidth = maxResolution_->first;
        options.maxHeight = maxResolution_->second;
    }
    options.startAt = startAt_;
    options.muted = muted_;
    player_ = std::make_unique<plat::SystemPlayer>(options, renderer_);
    std::weak_ptr<AVPlayerEngine> weak = weak_from_this();
    plat::SystemPlayer* item = player_.get();
    auto current = [weak, item]() -> std::shared_ptr<AVPlayerEngine> {
        auto self = weak.lock();
        return self && self->player_.get() == item ? self : nullptr;
    };
    player_->onReady = [current] {
        if (auto self = current()) self->ready();
    };
    player_->onFailed = [current](plat::SystemPlayerError error) {
        if (auto self = current()) self->send(EngineEvent::withText(Kind::failed, errorText(error)));
    };
    player_->onEnded = [current] {
        auto self = current();
        if (self && (self->vod_ || self->ondemand_)) self->send(EngineEvent::of(Kind::ended));
    };
    if (Diag::enabled()) {
        player_->onErrorLog = [current](plat::SystemPlayerLogEntry entry) {
            if (current()) Diag::logAVPlayerError(entry.status, entry.domain, entry.comment, entry.uri);
        };
    }
    player_->load();
}

void AVPlayerEngine::ready() {
    if (!ondemand_) {
        auto length = player_->duration();
        if (length && std::isfinite(*length) && *length > 0) {
            ondemand_ = true;
            EngineEvent event = EngineEvent::of(Kind::onDemand);
            event.duration = *length;
            send(event);
        }
    }
    if (wantAudio_ >= 1) applyAudio(wantAudio_);
    if (playbackRequested_) {
        send(EngineEvent::of(Kind::playing));
        loadTracks();
    }
}

void AVPlayerEngine::play() {
    if (playbackRequested_) return;
    prepare();
    playbackRequested_ = true;
    if (!player_) return;
    // The mute flag as it stands when playing starts (an early prepare may have come before a flip).
    muted_ = TSEngine::playerMuted.load();
    player_->setMuted(muted_);
    player_->play();
    if (player_->isReady()) {
        send(EngineEvent::of(Kind::playing));
        loadTracks();
    }
}

void AVPlayerEngine::stop() {
    playbackRequested_ = false;
    tracksTask_.cancel();
    if (player_) {
        player_->stop();
        player_.reset();
    }
    if (view_ && view_->parentWidget()) {
        view_->hide();
        view_->setParent(nullptr);
    }
}

void AVPlayerEngine::loadTracks() {
    if (tracksLoading_) return;
    tracksLoading_ = true;
    std::weak_ptr<AVPlayerEngine> weak = weak_from_this();
    plat::SystemPlayer* item = player_.get();
    tracksTask_ = plat::MainQueue::after(trackDelay, [weak, item] {
        auto self = weak.lock();
        if (!self || self->player_.get() != item || !self->playbackRequested_) return;
        self->readTracks();
    });
}

void AVPlayerEngine::readTracks() {
    PlaybackInfo info;
    if (auto video = player_->video()) {
        info.width = video->width;
        info.height = video->height;
        info.videoCodec = codecName(video->mediaType);
        if (video->fps && *video->fps > 0) info.fps = video->fps;
        info.interlaced = video->interlaced;
        bool h264 = video->mediaType == "video/x-h264";
        bool hevc = video->mediaType == "video/x-h265";
        std::vector<plat::Bytes> sets;
        if (h264) sets = plat::parameterSetsOfAvcC(video->codecData);
        else if (hevc) sets = plat::parameterSetsOfHvcC(video->codecData);
        // Caps without codec data (a transport stream into a decoder that takes Annex B): the
        // sets the stream itself carried.
        if (sets.empty()) sets = video->parameterSets;
        if (h264) {
            auto sps = std::find_if(sets.begin(), sets.end(), [](const plat::Bytes& set) { return !set.empty() && (set[0] & 0x1f) == 7; });
            if (sps != sets.end()) {
                int32_t answer = ffi_sps_interlace(sps->data(), sps->size(), nullptr, nullptr);
                if (answer >= 0) info.interlaced = answer == 1;
            }
        }
        if (!h264 && !hevc) {
            info.hardwareCapable = true;
        } else {
            auto format = plat::VideoFormat::fromParameterSets(h264 ? plat::VideoCodec::h264 : plat::VideoCodec::hevc, sets);
            if (!format) {
                // Without parameter sets to probe the item plays as GStreamer decodes it.
                info.hardwareCapable = false;
                info.softwareReason = softwareReason;
            } else {
                format->width = video->width;
                format->height = video->height;
                format->interlaced = info.interlaced.value_or(false);
                auto path = VideoDecode::check(*format, h264 ? 1 : 2, info.interlaced.value_or(false) ? 1 : 0);
                if (auto* failure = std::get_if<VideoDecode::Failure>(&path)) {
                    std::string text = failure->description();
                    player_->pause();
                    player_->stop();
                    player_.reset();
                    send(EngineEvent::withText(Kind::failed, text));
                    return;
                }
                bool hardware = std::get<VideoDecode::Path>(path) == VideoDecode::Path::hardware;
                info.hardwareCapable = hardware;
                if (!hardware) info.softwareReason = softwareReason;
            }
        }
    }
    if (auto audio = player_->audio()) {
        std::string detail = audio->mpegVersion == 1 ? "1/" + std::to_string(audio->layer)
                                                     : (audio->mpegVersion ? std::to_string(audio->mpegVersion) : "");
        info.audioCodec = codecName(audio->mediaType, detail);
        if (audio->rate > 0) info.sampleRate = audio->rate;
        if (audio->channels > 0) info.audioChannels = audio->channels;
    }
    tracks_ = std::move(info);
}

PlaybackInfo AVPlayerEngine::playbackInfo() {
    PlaybackInfo info = tracks_;
    if (player_) {
        auto stats = player_->stats();
        if (stats.observedBitrate > 0) info.bitrate = stats.observedBitrate;
        if (stats.indicatedBitrate > 0) info.extra.push_back({"标称码率", formatBitrate(stats.indicatedBitrate)});
        info.extra.push_back({"丢帧", std::to_string(stats.droppedFrames)});
    }
    if (rewriteHit_) info.extra.push_back({"自定义跳转", *rewriteHit_});
    if (!channel_.rule.empty()) info.extra.push_back({"自定义请求头", channel_.rule});
    if (auto presenter = plat::videoPresenterText(); !presenter.empty()) info.extra.push_back({"画面绘制", presenter});
    info.engine = "AVPlayer";
    return info;
}

std::shared_ptr<plat::VideoRenderer> AVPlayerEngine::pictureInPictureSource() { return renderer_; }

std::weak_ptr<plat::PipPlaybackDelegate> AVPlayerEngine::pictureInPicturePlayback() {
    return std::static_pointer_cast<plat::PipPlaybackDelegate>(shared_from_this());
}

void AVPlayerEngine::setPlaying(bool playing) {
    if (!player_ || !playbackRequested_ || playing == !pipPaused_) return;
    pipPaused_ = !playing;
    if (playing) {
        player_->play();
    } else {
        player_->pause();
    }
}

std::pair<double, double> AVPlayerEngine::timeRange() {
    if (ondemand_ && player_) {
        if (auto length = player_->duration()) return {0, *length};
    }
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
}

std::optional<double> AVPlayerEngine::position() {
    if (!vod_ && !ondemand_) return std::nullopt;
    if (!player_) return std::nullopt;
    double now = player_->currentTime();
    if (!std::isfinite(now)) return std::nullopt;
    return std::max(now, 0.0) - startAt_;
}

void AVPlayerEngine::audioTracks(std::function<void(AudioTracks)> done) {
    if (!player_ || !player_->isLoaded()) {
        done(AudioTracks{{}, 0});
        return;
    }
    std::weak_ptr<AVPlayerEngine> weak = weak_from_this();
    plat::SystemPlayer* item = player_.get();
    plat::MainQueue::post([weak, item, done = std::move(done)] {
        auto self = weak.lock();
        if (!self || self->player_.get() != item) {
            done(AudioTracks{{}, 0});
            return;
        }
        auto options = item->audioOptions();
        if (options.size() < 2) {
            done(AudioTracks{{}, 0});
            return;
        }
        AudioTracks tracks;
        for (size_t i = 0; i < options.size(); ++i) {
            if (!options[i].title.empty()) {
                tracks.labels.push_back(options[i].title);
            } else if (!options[i].languageName.empty()) {
                tracks.labels.push_back(options[i].languageName);
            } else {
                tracks.labels.push_back("音轨 " + std::to_string(i + 1));
            }
        }
        int selected = item->selectedAudio();
        tracks.selected = selected >= 0 && static_cast<size_t>(selected) < options.size() ? selected : 0;
        done(std::move(tracks));
    });
}

void AVPlayerEngine::selectAudioTrack(int index) {
    wantAudio_ = index;
    if (player_ && player_->isLoaded()) applyAudio(index);
}

void AVPlayerEngine::applyAudio(int index) {
    std::weak_ptr<AVPlayerEngine> weak = weak_from_this();
    plat::SystemPlayer* item = player_.get();
    plat::MainQueue::post([weak, item, index] {
        auto self = weak.lock();
        if (!self || self->player_.get() != item) return;
        auto count = static_cast<int>(item->audioOptions().size());
        if (count == 0) return;
        item->selectAudio(index >= 0 && index < count ? index : 0);
    });
}

void AVPlayerEngine::setMuted(bool muted) {
    muted_ = muted;
    if (player_) player_->setMuted(muted);
}

QWidget* AVPlayerEngine::view() { return view_; }

}  // namespace ob
