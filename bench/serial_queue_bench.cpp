// The serial queue's costs: a round trip (sync from another thread) and 100 000 posted items,
// against the same work handed to a thread running Qt's event loop, the stand-in a Qt program
// would otherwise use. Prints the median of interleaved runs.
// Usage: serial_queue_bench [rounds]
#include "platform/exec/SerialQueue.h"

#include "bench_timing.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <vector>

namespace {

constexpr int kRoundTrips = 20000;
constexpr int kPosted = 100000;

using benchtiming::median;

double secondsOf(const std::function<void()>& job) {
    bool ignored = false;
    return benchtiming::seconds_of([&] {
        job();
        return true;
    }, ignored);
}

// A worker thread with a Qt event loop; work is posted with a queued call.
class QtWorker {
public:
    QtWorker() {
        thread_.start();
        context_.moveToThread(&thread_);
    }
    ~QtWorker() {
        thread_.quit();
        thread_.wait();
    }
    void post(std::function<void()> work) {
        QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
    }
    void waitIdle() {
        std::promise<void> done;
        post([&] { done.set_value(); });
        done.get_future().wait();
    }

private:
    QThread thread_;
    QObject context_;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    if (argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9') rounds = std::atoi(argv[1]);
    int qtArgc = 1;
    char name[] = "serial_queue_bench";
    char* qtArgv[] = {name, nullptr};
    QCoreApplication app(qtArgc, qtArgv);

    ob::plat::SerialQueue queue("orbeline.bench");
    QtWorker worker;
    std::vector<double> oursTrip, qtTrip, oursPosted, qtPosted;
    for (int round = 0; round < rounds; ++round) {
        oursTrip.push_back(secondsOf([&] {
            for (int i = 0; i < kRoundTrips; ++i) queue.sync([] {});
        }));
        qtTrip.push_back(secondsOf([&] {
            for (int i = 0; i < kRoundTrips; ++i) worker.waitIdle();
        }));
        std::atomic<int> counter{0};
        oursPosted.push_back(secondsOf([&] {
            for (int i = 0; i < kPosted; ++i) queue.async([&] { counter.fetch_add(1, std::memory_order_relaxed); });
            queue.sync([] {});
        }));
        qtPosted.push_back(secondsOf([&] {
            for (int i = 0; i < kPosted; ++i) worker.post([&] { counter.fetch_add(1, std::memory_order_relaxed); });
            worker.waitIdle();
        }));
        if (counter.load() != 2 * kPosted) {
            std::fprintf(stderr, "serial_queue_bench: lost work items\n");
            return 1;
        }
    }
    std::printf("serial_queue_bench: round trip  SerialQueue %.2f us, Qt event loop %.2f us\n",
                median(oursTrip) / kRoundTrips * 1e6, median(qtTrip) / kRoundTrips * 1e6);
    std::printf("serial_queue_bench: %d posted  SerialQueue %.1f ms, Qt event loop %.1f ms (ratio %.2f)\n", kPosted,
                median(oursPosted) * 1e3, median(qtPosted) * 1e3, median(oursPosted) / median(qtPosted));
    return 0;
}
