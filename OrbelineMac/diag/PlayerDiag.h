// The player's lines in the feedback-mode diagnostics log, and the controller that plays now.
// Main thread only; outside feedback mode the line writers do nothing.
#pragma once

#include <QObject>

#include <string>
#include <string_view>

#include "player/EngineEvent.h"

namespace ob::Diag {

// The controller that started the most recent live channel, held weakly.
void setCurrentPlayer(QObject* player);
QObject* currentPlayer();

// "播放 " + name + the multicast kind of the address (empty for other addresses).
void logPlay(std::string_view name, std::string_view addressKind);
void logPlayerEvent(const EngineEvent& event);
void logMulticastHint();
void logReplayEndClamped(std::string_view channelName, std::string_view message);
// "AVPlayer 加载出错：" + status, domain, comment and address; the address is redacted.
void logAVPlayerError(int status, std::string_view domain, std::string_view comment, std::string_view address);

// An address fit for a log line: no user info, no query, no fragment.
std::string redactAddress(std::string_view address);

}  // namespace ob::Diag
