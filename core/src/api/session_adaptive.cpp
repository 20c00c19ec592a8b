// The adaptive kind of the session handle: creation, the two-lane frame merge and audio choice.
#include "api/session.h"

namespace session {
namespace {

// A lane that will deliver no more frames: static presentation with nothing left to fetch.
bool lane_ended(const dash::Session& s, const dash::Lane& lane) {
    if (s.error) return true;
    if (!s.manifest || s.manifest->dynamic) return false;
    if (!lane.segments.empty() || lane.in_flight) return false;
    return lane.resource_state == 2 || (lane.resource_state == 1 && lane.resource_offset >= lane.resource_length);
}

}  // namespace

std::unique_ptr<SessionHandle> new_adaptive_session(std::string_view address, std::string_view keys, uint32_t heightCaps,
                                                    bool onDemand, int64_t startMs) {
    auto handle = std::make_unique<SessionHandle>();
    handle->kind = SessionKind::Adaptive;
    handle->adaptive = std::make_unique<dash::Session>(dash::session_new(address, keys, heightCaps, onDemand, startMs));
    return handle;
}

std::optional<EsFrame> take_adaptive_frame(SessionHandle& handle) {
    if (!handle.adaptive) return std::nullopt;
    dash::Session& s = *handle.adaptive;
    // While a newly chosen audio lane starts, the previous one plays out.
    std::optional<dash::Lane>& second = s.previous_audio ? s.previous_audio : s.audio;
    dash::Lane* lanes[2] = {s.video ? &*s.video : nullptr, second ? &*second : nullptr};
    const bool has[2] = {lanes[0] && !lanes[0]->frames.empty(), lanes[1] && !lanes[1]->frames.empty()};
    int pick = -1;
    if (has[0] && has[1]) {
        pick = lanes[1]->frames.front().dts < lanes[0]->frames.front().dts ? 1 : 0;
    } else if (has[0] || has[1]) {
        const int one = has[0] ? 0 : 1;
        const int other = 1 - one;
        const int64_t lead = 180000 + 90 * dash::segment_duration_ms(s);
        const int64_t head = lanes[one]->frames.front().dts;
        if (!lanes[other] || lane_ended(s, *lanes[other]) || head - handle.mergeLastDts[other] > lead ||
            (one == 1 && lanes[0] && head <= handle.mergeLastDts[0]))
            pick = one;
    }
    if (pick < 0) return std::nullopt;
    dash::Lane& lane = *lanes[pick];
    EsFrame frame = std::move(lane.frames.front());
    lane.frames.pop_front();
    handle.mergeLastDts[pick] = frame.dts;
    lane.last_pts_90k = frame.pts;
    return frame;
}

uint8_t select_adaptive_audio(SessionHandle& handle, int32_t position) {
    if (!handle.adaptive) return 0;
    dash::Session& s = *handle.adaptive;
    const size_t index = position < 1 ? 0 : size_t(position);
    handle.adaptiveAudioChoice = int32_t(index);
    s.audio_chosen = true;
    if (!s.manifest) {
        s.audio_choice = index;
        return 0;
    }
    return dash::select_audio_track(s, index) ? 1 : 0;
}

}  // namespace session
