// The adaptive session record: creation with its key list, the clocks, lane lookup and retry gates.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "adaptive/dash.h"
#include "base/textutil.h"

namespace dash {

std::vector<mp4::KeyPair> parse_key_list(std::string_view keyList) {
    std::vector<mp4::KeyPair> keys;
    size_t pos = 0;
    while (pos <= keyList.size()) {
        size_t comma = keyList.find(',', pos);
        if (comma == std::string_view::npos) comma = keyList.size();
        const std::string_view piece = keyList.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        const auto kid = mpd::parse_kid(textutil::trim(piece.substr(0, colon)));
        const auto key = mpd::parse_kid(textutil::trim(piece.substr(colon + 1)));
        if (kid && key) keys.emplace_back(*kid, *key);
    }
    return keys;
}

Session session_new(std::string_view address, std::string_view keyList, uint32_t heightCaps, bool onDemand, int64_t startMs) {
    Session s;
    s.manifest_url = std::string(address);
    if (address.size() <= timeshift::kMaxAddressBytes) s.address_key = std::string(address);
    s.keys = parse_key_list(keyList);
    s.height_caps = heightCaps;
    s.on_demand = onDemand;
    s.start_ms = startMs;
    return s;
}

namespace {
std::atomic<int64_t (*)()> clockSource{nullptr};
}

void set_wall_clock_source(int64_t (*source)()) { clockSource.store(source); }

int64_t wall_clock_ms(int64_t offset) {
    int64_t ms;
    if (auto* source = clockSource.load()) {
        ms = source();
    } else {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    }
    if (ms < 0) ms = 0;
    int64_t sum;
    if (__builtin_add_overflow(ms, offset, &sum)) sum = offset < 0 ? INT64_MIN : INT64_MAX;
    return sum;
}

int64_t segment_duration_ms(const Session& s) {
    int64_t largest = -1;
    for (const std::optional<Lane>* lane : {&s.video, &s.audio, &s.subtitles, &s.previous_audio}) {
        if (!*lane) continue;
        for (const Segment& seg : (*lane)->segments) largest = std::max(largest, seg.duration_ms);
        if ((*lane)->in_flight) largest = std::max(largest, (*lane)->in_flight->duration_ms);
    }
    if (largest < 0) largest = 4000;
    return std::clamp<int64_t>(largest, 1000, 12000);
}

RetryDecision may_retry_segment(uint32_t failures, int64_t lastDownloadMs, std::optional<int64_t> position,
                                int64_t startMs, int64_t durationMs) {
    if (failures != 1 && failures != 2) return {false, 1000};
    const int64_t delay = failures == 1 ? 300 : 1000;
    if (!position) return {true, delay};
    const int64_t t = lastDownloadMs >= 1 ? lastDownloadMs : durationMs > 1000 ? durationMs : 1000;
    return {startMs - *position >= t + delay, delay};
}

std::optional<Lane>& lane_at(Session& s, LaneSlot slot) {
    switch (slot) {
        case LaneSlot::Video:
            return s.video;
        case LaneSlot::Audio:
            return s.audio;
        case LaneSlot::Subtitles:
            return s.subtitles;
        default:
            return s.previous_audio;
    }
}

std::optional<LaneSlot> lane_for_request(const Session& s, uint32_t id) {
    const std::optional<Lane>* lanes[] = {&s.video, &s.audio, &s.subtitles, &s.previous_audio};
    for (size_t i = 0; i < 4; ++i) {
        if (!*lanes[i]) continue;
        const Lane& lane = **lanes[i];
        if ((lane.init_state == 1 && lane.init_id == id) || (lane.in_flight && lane.in_flight_id == id) ||
            (lane.early_body && lane.early_body_id == id))
            return LaneSlot(i);
    }
    return std::nullopt;
}

uint32_t issue_id(Session& s) {
    const uint32_t id = s.next_request_id;
    s.next_request_id = id == 0xFFFFFFFFu ? 1 : id + 1;
    return id == 0 ? issue_id(s) : id;
}

bool lanes_have_work(const Session& s) {
    for (const std::optional<Lane>* lane : {&s.video, &s.audio, &s.subtitles, &s.previous_audio}) {
        if (!*lane) continue;
        const Lane& l = **lane;
        if (!l.segments.empty() || l.in_flight || l.resource_state == 0) return true;
        if (l.resource_state == 1 && l.resource_offset < l.resource_length) return true;
    }
    return false;
}

bool clock_driven(const Lane& lane) {
    const auto* t = std::get_if<mpd::SegmentTemplate>(&lane.representation.addressing);
    return t && t->timeline.empty() && t->duration > 0;
}

void restore_previous_audio(Session& s) {
    if (!s.previous_audio) return;
    s.audio = std::move(s.previous_audio);
    s.previous_audio.reset();
    s.audio_choice = s.previous_audio_choice;
}

}  // namespace dash
