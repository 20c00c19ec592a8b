// TSEngine's playback information: picture, codecs, decode path, input bit rate, the engine's
// label for its input and the extra rows of the information panel.
#include <cmath>
#include <ctime>

#include "diag/Diag.h"
#include "engine/TSEngine.h"
#include "platform/gl/VideoPresenter.h"

namespace ob {

namespace {
std::string codecName(int32_t code) {
    switch (code) {
        case 1: return "H.264";
        case 2: return "H.265";
        case 10: return "AAC";
        case 11: return "MP2";
        case 12: return "MP3";
        case 13: return "AC3";
        case 14: return "E-AC3";
        case 20: return "PCM（G.711）";
        default: return "?";
    }
}
std::string whole(double value) { return std::to_string(int64_t(std::round(value))); }

// The decoder and GPU statistics of a running deinterlacer (feedback mode only).
void addDeinterlacerRows(PlaybackInfo& info, const Deinterlacer::Diagnostics& d) {
    auto n = [](int64_t value) { return std::to_string(value); };
    info.extra.push_back({"解码耗时", "平均 " + whole(d.decodeAvg) + " · 最长 " + whole(d.decodeMax) + " ms · 每秒解出 " +
                                          n(d.fps) + " 帧"});
    info.extra.push_back({"解码调用", "平均 " + whole(d.callAvg) + " · 最长 " + whole(d.callMax) + " ms · 待解码 " +
                                          n(d.backlog) + " 帧"});
    info.extra.push_back({"累计", "解出 " + n(d.decoded) + " · 上屏 " + n(d.shown) + " 场 · 关键帧 IDR " + n(d.idr) + " / " +
                                      n(d.keys)});
    if (!d.session.empty()) info.extra.push_back({"解码会话", d.session});
    info.extra.push_back({"去隔行耗时", "平均 " + whole(d.gpuAvg) + " · 最长 " + whole(d.gpuMax) + " ms"});
    if (d.margin) info.extra.push_back({"画面余量", whole(*d.margin) + " ms"});
    info.extra.push_back({"解码丢帧", "出错 " + n(d.errors) + " · 等关键帧 " + n(d.skipped) + " · 解码器丢 " + n(d.dropped) +
                                          " · 来不及 " + n(d.late / 2) + " · 断档 " + n(d.starved) + " · 扔积压 " +
                                          n(d.jumps) + " 次 " + n(d.jumped) + " 帧" + (d.slow ? " · 确认跟不上" : "")});
}

}  // namespace

std::string TSEngine::inputLabel() const {
    switch (mode_) {
        case Mode::flv: return "HTTP-FLV";
        case Mode::hls: return "HLS（TS 分片）";
        case Mode::dash: return hlsLanes_.empty() ? "DASH（fMP4 分片）" : hlsLanes_;
        case Mode::rtmp: return "RTMP";
        case Mode::rtsp: return rtspOverUdp_ ? "RTSP（RTP over UDP）" : "RTSP（RTP over TCP）";
        default: return "MPEG-TS";
    }
}

PlaybackInfo TSEngine::buildPlaybackInfo() {
    PlaybackInfo info;
    info.bitrate = bitrate();
    if (videoFormat_) {
        info.format = displayFormat_ ? displayFormat_ : videoFormat_;
        info.width = videoFormat_->width;
        info.height = videoFormat_->height;
        info.videoCodec = codecName(videoCodec_);
        if (frameDuration_ >= 1) info.fps = 90000.0 / double(frameDuration_);
        if (interlaced_ >= 0) info.interlaced = interlaced_ == 1;
        info.hardwareCapable = decodePath_ == VideoDecode::Path::hardware;
        // Software decoding here means no VAAPI decoder took the format.
        if (decodePath_ == VideoDecode::Path::software) info.softwareReason = "本机没有能解此格式的 VAAPI 硬件解码器，由软件解码";
        if (frameDuration_ > 0 && deinterlacer_) {
            const double f = 90000.0 / double(frameDuration_);
            info.deinterlaceRate = int(std::round(f < 40 ? f * 2 : f));
        }
    }
    if (audioKey_) {
        const auto& [codec, rate, channels, samplesPerFrame, extra] = *audioKey_;
        info.audioCodec = codecName(int32_t(codec)) + (audioUnsupported_ ? "（系统不支持）" : "");
        info.sampleRate = int(rate);
        info.audioChannels = int(channels);
    } else if (unplayableAudio_) {
        info.audioCodec = *unplayableAudio_ + "（无法播放）";
    }
    info.engine = "NativeMedia · " + inputLabel();

    if (timeline_.firstFrame) info.extra.push_back({"起播", std::to_string(int64_t(*timeline_.firstFrame)) + " ms"});
    if (ts_) {
        SessionStatsRecord stats{};
        ffi_session_stats(ts_, &stats);
        if (stats.audio_tracks >= 2) info.extra.push_back({"音轨", std::to_string(stats.audio_tracks)});
        info.extra.push_back({"丢包", std::to_string(stats.lost)});
    }
    if (Diag::enabled()) {
        if (deinterlacer_) addDeinterlacerRows(info, deinterlacer_->diagnostics());
        if (rendererMetrics_)
            info.extra.push_back({"显示层", "共 " + std::to_string(rendererMetrics_->total) + " 帧 · 丢 " +
                                                std::to_string(rendererMetrics_->dropped) + " · 损坏 " +
                                                std::to_string(rendererMetrics_->corrupted)});
        // Read for the next request, as the panel refreshes.
        sharedQueue().async([self = shared_from_this(), renderer = out_->videoRenderer] {
            self->rendererMetrics_ = renderer->metrics();
        });
    }
    if (rewriteHit_) info.extra.push_back({"自定义跳转", *rewriteHit_});
    if (!channel_.rule.empty()) info.extra.push_back({"自定义请求头", channel_.rule});
    if (auto presenter = plat::videoPresenterText(); !presenter.empty()) info.extra.push_back({"画面绘制", presenter});
    if (const auto audioStatus = out_->audioRenderer->status()) info.extra.push_back({"音频输出失败", audioStatus->text});
    if (const auto videoStatus = out_->videoRenderer->status(); videoStatus.failed)
        info.extra.push_back({"视频解码失败", videoStatus.text});
    return info;
}

double TSEngine::bitrate() const {
    const int64_t now = int64_t(std::time(nullptr));
    const int64_t reference = hasVideo_ && !audioOnly_ ? lastVideoPts_ : lastAudioPts_;
    int64_t start = -1, bytes = 0, beforeMedia = 0;
    bool counted = false;
    for (int64_t second = now - 10; second <= now; ++second) {
        const auto slot = size_t(second % 16);
        if (bucketSecond_[slot] != second) continue;
        counted = true;
        if (start < 0) {
            if (bucketPts_[slot] < 0) {
                beforeMedia += buckets_[slot];
                continue;
            }
            start = bucketPts_[slot];
        }
        bytes += buckets_[slot];
    }
    // An on-demand stream from a fast server arrives in its first seconds, before a frame came
    // out: those bytes carry the media from the clock's start, and leaving them out (or timing
    // them from a later second's media time) would report a fraction of the stream's rate.
    if (beforeMedia > 0 && anchor_ >= 0) {
        bytes += beforeMedia;
        start = anchor_;
    }
    if (start >= 0 && reference - start >= 90000 && reference - start <= 5399999)
        return double(bytes) * 8.0 * 90000.0 / double(reference - start);
    // Nothing arrived in the window, yet the media came from input read earlier in a burst (a
    // file the server sent at once, read ahead of the clock): the rate of all of it over the
    // media it carried, not the nothing of the last seconds.
    if (!counted && receivedBytes_ > 0 && anchor_ >= 0 && reference - anchor_ >= 90000)
        return double(receivedBytes_) * 8.0 * 90000.0 / double(reference - anchor_);
    const int64_t span = std::clamp<int64_t>(now - startedAt_, 1, 10);
    int64_t sum = 0;
    for (int64_t second = now - 1; second >= now - span; --second) {
        const auto slot = size_t(second % 16);
        if (bucketSecond_[slot] == second) sum += buckets_[slot];
    }
    return double(sum) * 8.0 / double(span);
}

}  // namespace ob
