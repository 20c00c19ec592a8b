// The preview scheduler: which visible channel cards get a preview grab now, which running
// grabs to cancel, and when to ask again. It keeps no clock; every time is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct PreviewScheduler {
    struct VisibleCard {
        int32_t card = 0;
        int64_t visibleSince = 0;
    };
    struct Job {
        uint64_t id = 0;
        int32_t card = 0;
    };
    struct Result {
        int64_t time = 0;
        bool success = false;
    };

    std::vector<VisibleCard> visible;  // the caller's order of priority
    std::vector<Job> running;          // start order
    std::vector<int32_t> forced;       // refresh asked; no duplicates
    std::vector<uint64_t> cancelled;   // since the last plan
    std::unordered_map<int32_t, Result> results;
    int64_t successDelayMs = 300000;
    int64_t settleDelayMs = 400;
    int64_t failureDelayMs = 600000;
    int32_t jobLimit = 2;
    int64_t scrollEnd = 0;
    uint64_t nextJobId = 1;
    bool scrolling = false;
    uint8_t mode = 0;  // 0 normal, 1 stopped, 2 forced cards only
};

namespace sched {

inline constexpr uint8_t kNormal = 0;
inline constexpr uint8_t kStopped = 1;
inline constexpr uint8_t kForcedOnly = 2;

void set_limits(PreviewScheduler& s, int32_t jobLimit, int64_t successDelayMs, int64_t settleDelayMs,
                int64_t failureDelayMs);
void set_visible(PreviewScheduler& s, std::span<const int32_t> cards, int64_t now);
void set_mode(PreviewScheduler& s, int32_t mode);
void set_paused(PreviewScheduler& s, bool scrolling, int64_t now);
void job_finished(PreviewScheduler& s, uint64_t job, bool success, int64_t now);
void picture_set(PreviewScheduler& s, int32_t card, int64_t now);
void picture_lost(PreviewScheduler& s, int32_t card);
void refresh(PreviewScheduler& s, int32_t card);
void flush(PreviewScheduler& s);
// {"start":[[card,job],...],"cancel":[job,...],"wake":ms or -1}.
std::string plan_json(PreviewScheduler& s, int64_t now);

}  // namespace sched
