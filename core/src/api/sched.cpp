/*
 * The scheduler is plain state, changed by event calls and turned into actions only by plan_json.
 * Event calls report visible cards, mode, scrolling, finished jobs, picture changes and refreshes.
 * Setters cancel running jobs that lose their reason at once and queue their ids. plan_json drains
 * those ids and starts jobs for forced cards. In normal mode while not scrolling, it also starts
 * jobs for visible cards whose settle and retry delays have passed, and it reports the shortest
 * wait until the next card is due. Job ids come from a counter that starts at 1 and grows by one
 * per start.
 */
#include "api/sched.h"

#include <algorithm>
#include <optional>

namespace sched {
namespace {

bool contains(const std::vector<int32_t>& cards, int32_t card) {
    return std::find(cards.begin(), cards.end(), card) != cards.end();
}

bool is_visible(const PreviewScheduler& s, int32_t card) {
    return std::any_of(s.visible.begin(), s.visible.end(), [&](const auto& v) { return v.card == card; });
}

bool has_job(const PreviewScheduler& s, int32_t card) {
    return std::any_of(s.running.begin(), s.running.end(), [&](const auto& job) { return job.card == card; });
}

// Cancels the running jobs the predicate picks; their ids go to the next plan.
template <typename Pick>
void cancel_if(PreviewScheduler& s, Pick pick) {
    // The predicate records each picked job's id in cancelled while erase_if removes it, so no
    // cancelled job goes unreported.
    std::erase_if(s.running, [&](const PreviewScheduler::Job& job) {
        if (!pick(job)) return false;
        s.cancelled.push_back(job.id);
        return true;
    });
}

// The "[" that started begins with keeps the comma rule correct: the first pair gets no comma.
void start_job(PreviewScheduler& s, int32_t card, std::string& started) {
    const uint64_t id = s.nextJobId++;
    s.running.push_back({id, card});
    if (started.size() > 1) started += ',';
    started += '[' + std::to_string(card) + ',' + std::to_string(id) + ']';
}

}  // namespace

void set_limits(PreviewScheduler& s, int32_t jobLimit, int64_t successDelayMs, int64_t settleDelayMs,
                int64_t failureDelayMs) {
    // A value below 1 leaves that setting unchanged, so passing 0 keeps the current value.
    if (jobLimit >= 1) s.jobLimit = jobLimit;
    if (successDelayMs >= 1) s.successDelayMs = successDelayMs;
    if (settleDelayMs >= 1) s.settleDelayMs = settleDelayMs;
    if (failureDelayMs >= 1) s.failureDelayMs = failureDelayMs;
}

// A card already visible keeps its old visibleSince, so re-sending the list does not restart its
// delays; new cards get now. Jobs of cards that are neither visible nor forced are then cancelled.
void set_visible(PreviewScheduler& s, std::span<const int32_t> cards, int64_t now) {
    std::vector<PreviewScheduler::VisibleCard> next;
    next.reserve(cards.size());
    for (const int32_t card : cards) {
        const auto old = std::find_if(s.visible.begin(), s.visible.end(), [&](const auto& v) { return v.card == card; });
        next.push_back({card, old != s.visible.end() ? old->visibleSince : now});
    }
    s.visible = std::move(next);
    cancel_if(s, [&](const PreviewScheduler::Job& job) { return !contains(s.forced, job.card) && !is_visible(s, job.card); });
}

void set_mode(PreviewScheduler& s, int32_t mode) {
    // Any mode other than 0 or 2 counts as stopped. Stopped cancels every job; forced-only cancels
    // every job whose card is not forced.
    s.mode = mode == 0 ? kNormal : mode == 2 ? kForcedOnly : kStopped;
    if (s.mode == kStopped) cancel_if(s, [](const PreviewScheduler::Job&) { return true; });
    if (s.mode == kForcedOnly) cancel_if(s, [&](const PreviewScheduler::Job& job) { return !contains(s.forced, job.card); });
}

void set_paused(PreviewScheduler& s, bool scrolling, int64_t now) {
    // Only the change from scrolling to not scrolling stamps scrollEnd, and plan_json then waits
    // settleDelayMs after it.
    if (!scrolling && s.scrolling) s.scrollEnd = now;
    s.scrolling = scrolling;
}

void job_finished(PreviewScheduler& s, uint64_t job, bool success, int64_t now) {
    const auto it = std::find_if(s.running.begin(), s.running.end(), [&](const auto& j) { return j.id == job; });
    // Unknown ids, such as those of cancelled jobs, are ignored and record no result.
    if (it == s.running.end()) return;
    const int32_t card = it->card;
    s.running.erase(it);
    s.results[card] = {now, success};
    // A finished job clears the card's forced request, whether or not it succeeded.
    std::erase(s.forced, card);
}

// A picture counts as a success at now, which holds off the next normal grab of the card for
// successDelayMs.
void picture_set(PreviewScheduler& s, int32_t card, int64_t now) { s.results[card] = {now, true}; }

void picture_lost(PreviewScheduler& s, int32_t card) { s.results.erase(card); }

// With its result gone and the card forced, the next plan starts a grab for it in every mode but
// stopped.
void refresh(PreviewScheduler& s, int32_t card) {
    s.results.erase(card);
    if (!contains(s.forced, card)) s.forced.push_back(card);
}

void flush(PreviewScheduler& s) {
    cancel_if(s, [](const PreviewScheduler::Job&) { return true; });
    s.visible.clear();
    s.forced.clear();
    s.results.clear();
}

std::string plan_json(PreviewScheduler& s, int64_t now) {
    // The moved-from vector is cleared explicitly, so each id is reported in one plan only.
    const std::vector<uint64_t> cancelled = std::move(s.cancelled);
    s.cancelled.clear();
    std::string started = "[";
    if (s.mode != kStopped) {
        for (const int32_t card : s.forced)
            if (!has_job(s, card)) start_job(s, card, started);
    }
    std::optional<int64_t> wake;
    if (s.mode == kNormal && !s.scrolling) {
        for (const auto& visible : s.visible) {
            // Unforced jobs are recounted per card, so jobs started earlier in this loop count
            // toward jobLimit, while forced jobs never do. Once the limit is reached, the
            // remaining cards are not considered, not even for wake.
            const auto unforced = std::count_if(s.running.begin(), s.running.end(),
                                                [&](const auto& job) { return !contains(s.forced, job.card); });
            if (unforced >= s.jobLimit) break;
            if (has_job(s, visible.card)) continue;
            if (const auto result = s.results.find(visible.card); result != s.results.end()) {
                const int64_t delay = result->second.success ? s.successDelayMs : s.failureDelayMs;
                // The delay is measured against visibleSince, not now. A failure at 1000 with
                // failureDelayMs 600000 skips a card until its visibleSince is 601000 or later, so
                // a card that stays visible is not retried.
                if (visible.visibleSince < result->second.time + delay) continue;
            }
            // Example: a card visible since 5000, scrolling ended at 7000 and settle 400 give
            // startAt 7400. At now 7100, wake becomes 300 unless another card is due sooner.
            const int64_t startAt = std::max(visible.visibleSince, s.scrollEnd) + s.settleDelayMs;
            if (now < startAt) {
                wake = std::min(wake.value_or(startAt - now), startAt - now);
                continue;
            }
            start_job(s, visible.card, started);
        }
    }
    std::string out = "{\"start\":" + started + "],\"cancel\":[";
    for (size_t i = 0; i < cancelled.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(cancelled[i]);
    }
    out += "],\"wake\":" + std::to_string(wake.value_or(-1)) + '}';
    return out;
}

}  // namespace sched
