#include "platform/ui/QtMainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/timerfd.h>
#include <time.h>

#include <algorithm>
#include <cmath>

// Qt hands posted events over under its own futex-based locks, which ThreadSanitizer cannot see
// in an uninstrumented Qt; the hand-off is told to it here, so work posted from other threads is
// ordered after what the posting thread did before.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace ob::plat {

namespace {

void handOver(void* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#else
    (void)event;
#endif
}

void takeOver(void* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(event);
#else
    (void)event;
#endif
}

struct LaterDue {
    template <class W>
    bool operator()(const W& a, const W& b) const {
        return a.dueNs != b.dueNs ? a.dueNs > b.dueNs : a.sequence > b.sequence;
    }
};

uint64_t bootNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

int toMs(double seconds) {
    return int(std::clamp(std::ceil(seconds * 1000.0), 0.0, double(INT32_MAX)));
}

// Posted work travels in an event of its own, which Qt deletes on the main thread after
// delivery. A queued functor call would instead drop its last reference on whichever thread
// lets go last, so the work (and what it captured) could be destroyed on the posting thread
// while the main thread had just run it, ordered only by Qt's internal reference count.
QEvent::Type workEventType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(std::function<void()> work) : QEvent(workEventType()), work(std::move(work)) {}
    std::function<void()> work;
};

class WorkReceiver final : public QObject {
public:
    bool event(QEvent* event) override {
        takeOver(event);
        if (event->type() != workEventType()) return QObject::event(event);
        static_cast<WorkEvent*>(event)->work();
        return true;
    }
};

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<WorkReceiver>()) {
    bootTimer_.reset(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (bootTimer_.valid()) {
        notifier_ = std::make_unique<QSocketNotifier>(bootTimer_.get(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { fireContinuous(); });
    }
    installMainQueue(this);
}

QtMainQueue::~QtMainQueue() {
    installMainQueue(nullptr);
    notifier_.reset();
    context_.reset();
}

void QtMainQueue::post(std::function<void()> work) {
    auto* event = new WorkEvent(std::move(work));
    handOver(event);
    QCoreApplication::postEvent(context_.get(), event);
}

WorkItem QtMainQueue::after(double seconds, std::function<void()> work) {
    auto state = std::make_shared<WorkState>();
    post([this, seconds, state, work = std::move(work)]() mutable {
        QTimer::singleShot(toMs(seconds), Qt::PreciseTimer, context_.get(), [state, work = std::move(work)] {
            if (!state->cancelled.load()) work();
        });
    });
    return WorkItem(state);
}

WorkItem QtMainQueue::afterContinuous(double seconds, std::function<void()> work) {
    auto state = std::make_shared<WorkState>();
    const uint64_t dueNs = bootNowNs() + uint64_t(std::max(0.0, seconds) * 1e9);
    addContinuous({dueNs, 0, state, std::make_shared<std::function<void()>>(std::move(work))});
    return WorkItem(state);
}

WorkItem QtMainQueue::repeat(TimePoint firstFire, double interval, double tolerance, std::function<void()> work) {
    auto state = std::make_shared<WorkState>();
    const double firstDelay = std::chrono::duration<double>(firstFire - wallNow()).count();
    // A tolerance under 5 % of the interval asks for precision; otherwise Qt may coalesce.
    const Qt::TimerType type = tolerance < interval * 0.05 ? Qt::PreciseTimer : Qt::CoarseTimer;
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    post([this, state, shared, firstDelay, interval, type] {
        QTimer::singleShot(toMs(firstDelay), Qt::PreciseTimer, context_.get(), [this, state, shared, interval, type] {
            if (state->cancelled.load()) return;
            auto* timer = new QTimer(context_.get());
            timer->setTimerType(type);
            timer->setInterval(toMs(interval));
            QObject::connect(timer, &QTimer::timeout, timer, [timer, state, shared] {
                if (state->cancelled.load()) {
                    timer->deleteLater();
                    return;
                }
                (*shared)();
            });
            timer->start();
            (*shared)();
        });
    });
    return WorkItem(state);
}

bool QtMainQueue::isMainThread() const {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void QtMainQueue::addContinuous(ContinuousWait wait) {
    {
        std::lock_guard lock(mutex_);
        wait.sequence = nextSequence_++;
        waits_.push_back(std::move(wait));
        std::push_heap(waits_.begin(), waits_.end(), LaterDue{});
    }
    // The timerfd is re-armed on the main thread, where the notifier lives.
    post([this] { armContinuous(); });
}

void QtMainQueue::armContinuous() {
    uint64_t dueNs = 0;
    {
        std::lock_guard lock(mutex_);
        if (!waits_.empty()) dueNs = std::max<uint64_t>(waits_.front().dueNs, 1);
    }
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(dueNs / 1'000'000'000u);
    spec.it_value.tv_nsec = long(dueNs % 1'000'000'000u);
    timerfd_settime(bootTimer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void QtMainQueue::fireContinuous() {
    uint64_t expirations;
    [[maybe_unused]] ssize_t n = ::read(bootTimer_.get(), &expirations, sizeof expirations);
    for (;;) {
        ContinuousWait due;
        {
            std::lock_guard lock(mutex_);
            if (waits_.empty() || waits_.front().dueNs > bootNowNs()) break;
            std::pop_heap(waits_.begin(), waits_.end(), LaterDue{});
            due = std::move(waits_.back());
            waits_.pop_back();
        }
        if (!due.state->cancelled.load()) (*due.work)();
    }
    armContinuous();
}

}  // namespace ob::plat
