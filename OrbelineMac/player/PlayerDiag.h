// The player's lines in the feedback-mode diagnostics log, the controller that plays now and the
// one-second status line. Main thread only; outside feedback mode the line writers do nothing.
#pragma once

#include <QObject>

#include <string>
#include <string_view>

#include "enginecontract/EngineEvent.h"
#include "enginecontract/PlayerEngine.h"

namespace ob::Diag {

// The controller that started the most recent live channel, held weakly.
void setCurrentPlayer(QObject* player);
QObject* currentPlayer();

// "播放 " + name + the multicast kind of the address (empty for other addresses).
void logPlay(std::string_view name, std::string_view addressKind);
void logPlayerEvent(const EngineEvent& event);
void logMulticastHint();
void logReplayEndClamped(std::string_view channelName, std::string_view message);
// "AVPlayer 加载出错：" + status, domain, comment and address (redacted as every line is).
void logAVPlayerError(int status, std::string_view domain, std::string_view comment, std::string_view address);

// Whether the application shows, as the status line reports it.
enum class AppPresence { active, inactive, hidden };
// The status line of a playback state: its parts joined by " · ".
std::string statusText(const PlaybackInfo& info, AppPresence presence);
// The status line of the current player's engine now; "" without one or with an empty engine name.
std::string currentStatus();

}  // namespace ob::Diag
