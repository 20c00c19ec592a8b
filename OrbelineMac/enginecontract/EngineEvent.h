// What an engine reports to its owner, on the main queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "enginecontract/CaptionImage.h"

namespace ob {

struct EngineEvent {
    enum class Kind {
        failed,              // text: playback ended with this message
        notTS,               // code: the address is for the system player
        disconnected,        // text: the input stopped; the owner may reconnect
        onDemand,            // duration: finite content of this many seconds
        subtitle,            // caption: the text to show, none clears
        subtitleImage,       // image: the bitmap caption to show, none clears
        audioUnplayable,     // text: the codec that cannot be played
        firstFrame,
        playing,
        preparationExpired,
        ended,
    };
    Kind kind = Kind::failed;
    std::string text = {};
    int32_t code = 0;
    double duration = 0;
    std::optional<std::string> caption = std::nullopt;
    std::optional<CaptionImage> image = std::nullopt;

    static EngineEvent of(Kind kind) { return EngineEvent{kind}; }
    static EngineEvent withText(Kind kind, std::string text) { return EngineEvent{kind, std::move(text)}; }
    static EngineEvent subtitleText(std::optional<std::string> caption) {
        EngineEvent event{Kind::subtitle};
        event.caption = std::move(caption);
        return event;
    }
    static EngineEvent subtitleBitmap(std::optional<CaptionImage> image) {
        EngineEvent event{Kind::subtitleImage};
        event.image = std::move(image);
        return event;
    }
};

// The event's name and payload as one line, for logs and the command-line player.
std::string describe(const EngineEvent&);

}  // namespace ob
