/*
 * Renders an engine event as one line: the kind's name, then the payload that kind uses, such as
 * the text, code, duration or caption.
 */
#include "enginecontract/EngineEvent.h"

namespace ob {

std::string describe(const EngineEvent& event) {
    using Kind = EngineEvent::Kind;
    switch (event.kind) {
        case Kind::failed: return "failed " + event.text;
        case Kind::notTS: return "notTS " + std::to_string(event.code);
        case Kind::disconnected: return "disconnected " + event.text;
        case Kind::onDemand: return "onDemand " + std::to_string(event.duration);
        // A cleared caption prints as the name followed by an empty text.
        case Kind::subtitle: return "subtitle " + event.caption.value_or("");
        case Kind::subtitleImage: {
            if (!event.image) return "subtitleImage none";
            const auto& caption = *event.image;
            // Printed as width x height + x + y on the canvas size; a 400x80 bitmap at (760, 900)
            // on 1920x1080 reads "400x80+760+900 on 1920x1080".
            return "subtitleImage " + std::to_string(caption.rect.width()) + "x" + std::to_string(caption.rect.height()) +
                   "+" + std::to_string(caption.rect.x()) + "+" + std::to_string(caption.rect.y()) + " on " +
                   std::to_string(caption.canvas.width()) + "x" + std::to_string(caption.canvas.height());
        }
        case Kind::audioUnplayable: return "audioUnplayable " + event.text;
        case Kind::firstFrame: return "firstFrame";
        case Kind::playing: return "playing";
        case Kind::preparationExpired: return "preparationExpired";
        case Kind::ended: return "ended";
    }
    // Reached only for a value outside the declared kinds.
    return "unknown";
}

}  // namespace ob
