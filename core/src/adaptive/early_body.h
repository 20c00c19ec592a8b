// Segment bytes that arrive before their lane has read its initialization are held back whole:
// a cut body would shift every sample, so one that grows past the cap is dropped and its request
// counts as failed. Shared by the DASH and the HLS-with-renditions lanes, whose fields match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace adaptive {

template <class Lane>
void keep_early_body(Lane& lane, uint32_t id, std::span<const uint8_t> bytes, size_t cap) {
    if (!lane.early_body) {
        lane.early_body.emplace();
        lane.early_body_id = id;
        lane.early_body_state = 2;
        lane.early_body_overflowed = false;
    }
    if (id != lane.early_body_id || lane.early_body_overflowed) return;
    if (lane.early_body->size() + bytes.size() > cap) {
        lane.early_body->clear();
        lane.early_body->shrink_to_fit();
        lane.early_body_overflowed = true;
        lane.early_body_state = 0;
        return;
    }
    lane.early_body->insert(lane.early_body->end(), bytes.begin(), bytes.end());
}

}  // namespace adaptive
