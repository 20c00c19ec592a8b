#include "diag/Diag.h"

#include <atomic>
#include <mutex>

namespace ob::Diag {

namespace {

std::atomic<bool> active{false};

struct Sink {
    std::mutex lock;
    LineSink write;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

}  // namespace

bool feedbackActive() { return active.load(std::memory_order_relaxed); }

void setFeedbackActive(bool on) { active.store(on, std::memory_order_relaxed); }

void setLineSink(LineSink write) {
    std::lock_guard hold(sink().lock);
    sink().write = std::move(write);
}

void logLine(std::string_view text) {
    if (!feedbackActive()) return;
    LineSink write;
    {
        std::lock_guard hold(sink().lock);
        write = sink().write;
    }
    if (write) write(std::string(text));
}

void logReplay(std::string_view title, std::string_view note) {
    if (!feedbackActive()) return;
    std::string text = "回看 ";
    text += title;
    text += "：";
    text += note;
    logLine(text);
}

}  // namespace ob::Diag
