/*
 * Writes the player's lines in the diagnostics log and builds the status line from the engine of
 * the controller that plays now. setCurrentPlayer keeps that controller in a function-local
 * QPointer, which reads null once the object is destroyed, and registers currentStatus as the
 * log's status source. currentStatus casts the stored object back to a PlayerController, asks its
 * engine for playback info and formats it with statusText and the application's presence. Each log
 * function gives detail::writeLine a lambda that builds its text.
 */
#include "player/PlayerDiag.h"

#include <QGuiApplication>
#include <QPointer>

#include "diag/Diag.h"
#include "diag/DiagLine.h"
#include "diag/StatusSource.h"
#include "platform/text/NumberText.h"
#include "player/PlayerController.h"

namespace ob::Diag {

namespace {

// Made on first use; the QPointer clears itself when the player object is destroyed, so
// currentPlayer never returns a dangling pointer.
QPointer<QObject>& current() {
    static QPointer<QObject> player;
    return player;
}

AppPresence presenceNow() {
    // With no QGuiApplication the presence counts as active, so the status line gets no presence
    // part.
    if (!qGuiApp) return AppPresence::active;
    switch (QGuiApplication::applicationState()) {
    case Qt::ApplicationActive: return AppPresence::active;
    case Qt::ApplicationHidden: return AppPresence::hidden;
    // Every other state, such as inactive or suspended, is reported as not in front.
    default: return AppPresence::inactive;
    }
}

}  // namespace

void setCurrentPlayer(QObject* player) {
    current() = player;
    // The log's status line reads whichever controller plays now.
    setStatusSource(currentStatus);
}
QObject* currentPlayer() { return current().data(); }

void logPlay(std::string_view name, std::string_view addressKind) {
    detail::writeLine([&] { return "播放 " + std::string(name) + std::string(addressKind); });
}

void logPlayerEvent(const EngineEvent& event) {
    // Returns early when the log wants no line, skipping the dispatch entirely.
    if (!detail::lineWanted()) return;
    using Kind = EngineEvent::Kind;
    switch (event.kind) {
    case Kind::failed: logEngineMessage(event.text, "失败："); break;
    case Kind::notTS: logNotTS(event.code); break;
    case Kind::disconnected: logEngineMessage(event.text, "断开："); break;
    case Kind::audioUnplayable: logAudioUnplayable(event.text); break;
    case Kind::firstFrame: logFirstFrame(); break;
    case Kind::playing: logPlaying(); break;
    case Kind::preparationExpired: logPreparationExpired(); break;
    case Kind::ended: logReplayEnded(); break;
    // These three kinds write no line.
    case Kind::onDemand:
    case Kind::subtitle:
    case Kind::subtitleImage: break;
    }
}

void logMulticastHint() {
    detail::writeLine([] { return std::string("组播：最近别的组播台收到过数据，按这一路的问题提示"); });
}

void logReplayEndClamped(std::string_view channelName, std::string_view message) {
    detail::writeLine(
        [&] { return "回看结束时间填未来失败，改填现在 " + std::string(channelName) + "：" + std::string(message); });
}

void logAVPlayerError(int status, std::string_view domain, std::string_view comment, std::string_view address) {
    detail::writeLine([&] {
        return "AVPlayer 加载出错：" + std::to_string(status) + " " + std::string(domain) + " " + std::string(comment) +
               " " + std::string(address);
    });
}

std::string statusText(const PlaybackInfo& info, AppPresence presence) {
    std::vector<std::string> parts;
    parts.push_back(info.engine);
    // The size part needs a height of at least 1; an unknown interlacing counts as progressive, so
    // 1920 by 1080 with it unset reads "1920×1080p".
    if (info.height >= 1) {
        std::string size = std::to_string(info.width) + "×" + std::to_string(info.height) +
                           (info.interlaced.value_or(false) ? "i" : "p");
        if (info.fps) size += " " + plat::generalText(*info.fps) + " 帧";
        parts.push_back(size);
    }
    if (info.deinterlaceRate) parts.push_back("去隔行 " + std::to_string(*info.deinterlaceRate));
    // A software reason wins over hardware capability; with neither known the part says decoding
    // is unknown.
    if (info.softwareReason)
        parts.push_back("软解");
    else if (info.hardwareCapable.value_or(false))
        parts.push_back("硬解");
    else
        parts.push_back("解码未知");
    if (info.bitrate) parts.push_back(plat::fixedText(*info.bitrate / 1000000, 1) + " Mbps");
    if (info.videoCodec) parts.push_back(*info.videoCodec);
    if (info.audioCodec) parts.push_back(*info.audioCodec);
    for (const PlaybackInfo::Row& row : info.extra) parts.push_back(row.title + " " + row.value);
    // Linux reports no thermal state to applications, and no low-power mode.
    parts.push_back("温度 ?");
    // An active application adds nothing here.
    if (presence == AppPresence::hidden)
        parts.push_back("已隐藏");
    else if (presence == AppPresence::inactive)
        parts.push_back("不在前台");
    // Parts are joined with " · " between them, so {"a", "b", "c"} gives "a · b · c" with no
    // separator at either end.
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += " · ";
        text += part;
    }
    return text;
}

std::string currentStatus() {
    // The cast yields null both when no player is stored and when the stored object is not a
    // PlayerController; either gives the empty text.
    auto* player = dynamic_cast<PlayerController*>(currentPlayer());
    if (!player || !player->engine()) return {};
    const PlaybackInfo info = player->engine()->playbackInfo();
    // An engine with no name has nothing to report yet.
    if (info.engine.empty()) return {};
    return statusText(info, presenceNow());
}

}  // namespace ob::Diag
