// Entries of the preview scheduler.
#include <memory>

#include "api/ffi.h"
#include "api/sched.h"
#include "orbeline/ffi.h"

extern "C" {

PreviewScheduler* ffi_sched_create(void) noexcept { return std::make_unique<PreviewScheduler>().release(); }

void ffi_sched_free(PreviewScheduler* scheduler) noexcept { std::unique_ptr<PreviewScheduler> owned(scheduler); }

void ffi_sched_set_limits(PreviewScheduler* scheduler, int32_t job_limit, int64_t success_delay_ms,
                          int64_t settle_delay_ms, int64_t failure_delay_ms) noexcept {
    if (scheduler) sched::set_limits(*scheduler, job_limit, success_delay_ms, settle_delay_ms, failure_delay_ms);
}

void ffi_sched_set_visible(PreviewScheduler* scheduler, const int32_t* cards, uint64_t count, int64_t now) noexcept {
    if (!scheduler) return;
    sched::set_visible(*scheduler, cards ? std::span(cards, size_t(count)) : std::span<const int32_t>(), now);
}

void ffi_sched_set_mode(PreviewScheduler* scheduler, int32_t mode) noexcept {
    if (scheduler) sched::set_mode(*scheduler, mode);
}

void ffi_sched_set_paused(PreviewScheduler* scheduler, int32_t scrolling, int64_t now) noexcept {
    if (scheduler) sched::set_paused(*scheduler, scrolling != 0, now);
}

void ffi_sched_job_finished(PreviewScheduler* scheduler, uint64_t job, int32_t success, int64_t now) noexcept {
    if (scheduler) sched::job_finished(*scheduler, job, success != 0, now);
}

void ffi_sched_picture_set(PreviewScheduler* scheduler, int32_t card, int64_t now) noexcept {
    if (scheduler) sched::picture_set(*scheduler, card, now);
}

void ffi_sched_picture_lost(PreviewScheduler* scheduler, int32_t card) noexcept {
    if (scheduler) sched::picture_lost(*scheduler, card);
}

void ffi_sched_refresh(PreviewScheduler* scheduler, int32_t card) noexcept {
    if (scheduler) sched::refresh(*scheduler, card);
}

void ffi_sched_flush(PreviewScheduler* scheduler) noexcept {
    if (scheduler) sched::flush(*scheduler);
}

char* ffi_sched_plan_json(PreviewScheduler* scheduler, int64_t now) noexcept {
    if (!scheduler) return ffi::error_answer("没有调度器");
    return ffi::into_c_string(sched::plan_json(*scheduler, now));
}

}  // extern "C"
