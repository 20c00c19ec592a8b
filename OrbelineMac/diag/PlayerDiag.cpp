/*
 * Writes the player's lines to the diagnostics log through logLine and keeps a weak pointer to the
 * controller that plays now. Addresses in log lines pass through redactAddress first.
 */
#include "diag/PlayerDiag.h"

#include <QPointer>

#include "diag/Diag.h"

namespace ob::Diag {

namespace {

// A function-local static QPointer clears itself when its QObject is destroyed, so currentPlayer
// returns null once that controller is gone rather than a dangling pointer.
QPointer<QObject>& current() {
    static QPointer<QObject> player;
    return player;
}

}  // namespace

void setCurrentPlayer(QObject* player) { current() = player; }
QObject* currentPlayer() { return current().data(); }

void logPlay(std::string_view name, std::string_view addressKind) {
    logLine("播放 " + std::string(name) + std::string(addressKind));
}

// Each EngineEvent kind has its own case; onDemand, subtitle and subtitleImage deliberately write
// nothing.
void logPlayerEvent(const EngineEvent& event) {
    using Kind = EngineEvent::Kind;
    switch (event.kind) {
        case Kind::failed: logLine("失败：" + event.text); break;
        case Kind::notTS: logLine("不是 TS（" + std::to_string(event.code) + "），换播放器"); break;
        case Kind::disconnected: logLine("断开：" + event.text); break;
        case Kind::audioUnplayable: logLine("声音无法播放：" + event.text); break;
        case Kind::firstFrame: logLine("出画面"); break;
        case Kind::playing: logLine("开始播放"); break;
        case Kind::preparationExpired: logLine("准备缓存超限，重新连接"); break;
        case Kind::ended: logLine("回看播完"); break;
        case Kind::onDemand:
        case Kind::subtitle:
        case Kind::subtitleImage: break;
    }
}

void logMulticastHint() { logLine("组播：最近别的组播台收到过数据，按这一路的问题提示"); }

void logReplayEndClamped(std::string_view channelName, std::string_view message) {
    logLine("回看结束时间填未来失败，改填现在 " + std::string(channelName) + "：" + std::string(message));
}

void logAVPlayerError(int status, std::string_view domain, std::string_view comment, std::string_view address) {
    logLine("AVPlayer 加载出错：" + std::to_string(status) + " " + std::string(domain) + " " + std::string(comment) +
            " " + redactAddress(address));
}

std::string redactAddress(std::string_view address) {
    std::string text(address);
    if (auto cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
    auto scheme = text.find("://");
    size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    size_t hostEnd = text.find('/', hostStart);
    auto at = text.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= hostStart) text.erase(hostStart, at + 1 - hostStart);
    return text;
}

}  // namespace ob::Diag
