// Opening a pull session from an address, and the pump step that feeds it received bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "pull/rtmp.h"
#include "pull/rtsp.h"

namespace pull {

enum class Kind : uint8_t { Rtmp = 0, Rtsp = 1, None = 2 };

struct Opened {
    Kind kind = Kind::None;
    std::unique_ptr<rtmp::Session> rtmp;
    std::unique_ptr<rtsp::Session> rtsp;
};

// Chooses the client by the address's scheme (any case) and builds its session, which
// already holds its first bytes to send.
Opened open(std::string_view address);

void feed(rtmp::Session& session, std::span<const uint8_t> bytes);
void feed(rtsp::Session& session, std::span<const uint8_t> bytes);

}  // namespace pull
