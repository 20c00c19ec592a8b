// Waiting on a condition while the Qt event loop runs: what the window and player tests (and
// the window benchmarks) do to let queued work, timers and paints happen.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace ob::test {

// Runs the event loop until the condition holds (true) or timeoutMs passes (false): the limit
// only guards against a hang.
template <class Condition>
bool processEventsUntil(Condition&& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The loop sleeps until an event comes; the tick wakes it to look at conditions other threads
    // change without posting anything. Without it the wait would spin a core that the work
    // waited for needs (CI has two).
    QTimer tick;
    tick.start(2);
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace ob::test
