// The adaptive kind of the session handle: creation, the two-lane frame merge and audio choice.
#include "api/session.h"

namespace session {
namespace {

// Playback starts 10 s into the time line of fragmented-MP4 renditions, whatever their own times.
constexpr int64_t kRenditionsStartTicks = 900000;

// A lane that will deliver no more frames: static presentation with nothing left to fetch.
bool lane_ended(const dash::Session& s, const dash::Lane& lane) {
    if (s.error) return true;
    if (!s.manifest || s.manifest->dynamic) return false;
    if (!lane.segments.empty() || lane.in_flight) return false;
    return lane.resource_state == 2 || (lane.resource_state == 1 && lane.resource_offset >= lane.resource_length);
}

bool lane_ended(const hlsx::Session& s, const hlsx::Lane& lane) {
    if (s.error) return true;
    return lane.ended && lane.started && lane.queue.empty() && !lane.segment_in_flight;
}

struct MergeLane {
    FrameQueue* frames = nullptr;  // null when the lane is absent
    bool ended = false;
};

// Which of the two lanes gives the next frame, or -1 to wait for the other: the earlier decode
// time wins; a lane alone may run at most `lead` ahead of the other unless that one has ended.
int pick_lane(const MergeLane (&lanes)[2], const int64_t (&lastDts)[2], int64_t lead) {
    const bool has[2] = {lanes[0].frames && !lanes[0].frames->empty(), lanes[1].frames && !lanes[1].frames->empty()};
    if (has[0] && has[1]) return lanes[1].frames->front().dts < lanes[0].frames->front().dts ? 1 : 0;
    if (!has[0] && !has[1]) return -1;
    const int one = has[0] ? 0 : 1;
    const int other = 1 - one;
    const int64_t head = lanes[one].frames->front().dts;
    if (!lanes[other].frames || lanes[other].ended || head - lastDts[other] > lead ||
        (one == 1 && lanes[0].frames && head <= lastDts[0]))
        return one;
    return -1;
}

// The merge over a video (main) lane and a second lane of either session form; the frame taken
// is noted on its lane and in the handle.
template <class Session, class Lane>
std::optional<EsFrame> take_merged(SessionHandle& handle, const Session& s, Lane* first, Lane* second, int64_t lead) {
    Lane* lanes[2] = {first, second};
    MergeLane merge[2];
    for (int i = 0; i < 2; ++i)
        if (lanes[i]) merge[i] = {&lanes[i]->frames, lane_ended(s, *lanes[i])};
    const int pick = pick_lane(merge, handle.mergeLastDts, lead);
    if (pick < 0) return std::nullopt;
    Lane& lane = *lanes[pick];
    EsFrame frame = std::move(lane.frames.front());
    lane.frames.pop_front();
    handle.mergeLastDts[pick] = frame.dts;
    lane.last_pts_90k = frame.pts;
    return frame;
}

// A newly chosen rendition's frame that ends where playback stood at the choice, or earlier.
bool before_audio_choice(const hlsx::Session& s, const EsFrame& frame) {
    if (!s.audio_from_90k || frame.kind != 0 || frame.pts < 0 || frame.sample_rate == 0) return false;
    return frame.pts + int64_t(frame.samples) * 90000 / frame.sample_rate <= *s.audio_from_90k;
}

std::optional<EsFrame> take_renditions_frame(SessionHandle& handle, hlsx::Session& s) {
    const std::optional<int64_t> d = hlsx::segment_duration_ms(s);
    std::optional<EsFrame> taken;
    for (;;) {
        std::optional<hlsx::Lane>& second = s.previous_audio ? s.previous_audio : s.audio;
        const bool newRendition = !s.previous_audio;
        taken = take_merged(handle, s, s.main ? &*s.main : nullptr, second ? &*second : nullptr,
                            d ? 180000 + 90 * (3 * *d / 2) : 990000);
        if (!taken || taken->kind != 0 || !newRendition) break;
        // The new rendition starts where playback stood when it was chosen.
        if (!before_audio_choice(s, *taken)) {
            s.audio_from_90k.reset();
            break;
        }
    }
    if (!taken) return std::nullopt;
    EsFrame& frame = *taken;
    if (!s.time_base) s.time_base = s.main && s.main->kind == hlsx::DemuxKind::Mp4 ? frame.dts - kRenditionsStartTicks : 0;
    if (frame.pts >= 0) frame.pts -= *s.time_base;
    if (frame.dts >= 0) frame.dts -= *s.time_base;
    return taken;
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
    if (s.hlsx) return take_renditions_frame(handle, *s.hlsx);
    // While a newly chosen audio lane starts, the previous one plays out.
    std::optional<dash::Lane>& second = s.previous_audio ? s.previous_audio : s.audio;
    return take_merged(handle, s, s.video ? &*s.video : nullptr, second ? &*second : nullptr,
                       180000 + 90 * dash::segment_duration_ms(s));
}

uint8_t select_adaptive_audio(SessionHandle& handle, int32_t position, int64_t playPosition) {
    if (!handle.adaptive) return 0;
    dash::Session& s = *handle.adaptive;
    const size_t index = position < 1 ? 0 : size_t(position);
    handle.adaptiveAudioChoice = int32_t(index);
    if (s.hlsx) {
        // The caller's position is in the times this handle hands out; the lanes keep their own.
        std::optional<int64_t> at;
        if (playPosition >= 0 && s.hlsx->time_base) at = playPosition + *s.hlsx->time_base;
        hlsx::select_audio(*s.hlsx, index, at);
        return 0;
    }
    s.audio_chosen = true;
    if (!s.manifest) {
        s.audio_choice = index;
        return 0;
    }
    std::optional<int64_t> at;
    if (playPosition >= 0) at = playPosition;
    return dash::select_audio_track(s, index, at) ? 1 : 0;
}

}  // namespace session
