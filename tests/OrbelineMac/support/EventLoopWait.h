// Waiting on a condition while the Qt event loop runs: what the window and player tests (and
// the window benchmarks) do to let queued work, timers and paints happen.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace ob::test {

// Runs the event loop until the condition holds (true) or timeoutMs passes (false): the limit
// only guards against a hang.
template <class Condition>
bool processEventsUntil(Condition&& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace ob::test
