// The clock policy's rules, one row each: an engine renders into an output whose clock stands on
// a host time the test holds still, its queue is set up as the row says, one event runs on the
// engine queue, and the clock's rate and time, the policy's state and what the engine did follow.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TestMainQueue.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "platform/exec/Clock.h"
#include "platform/media/AudioSink.h"

namespace ob {

using State = TSClockPolicy::State;

// What a row starts from. Times in 90 kHz ticks; the queue end is that of the video (pictures of
// 3600 ticks), lowered to the audio's when audio came.
struct Queue {
    bool vod = false, allowed = true;
    bool playCalled = false;  // play() was called and its attachment has not reached the engine queue yet
    int64_t anchor = 90000, end = 90000 + 90000, lastAudio = -1;
    bool expectsAudio = false;
    double rate = 0;
    int64_t clock = 90000;
    TSClockPolicy policy{};
    int64_t prepared = 0, parkedBytes = 0;
    double sinceResume = 10, suspendedFor = -1;  // seconds; -1: reads not suspended
};

enum class Event { step, handOff, pause, play, restart, park, watchdog };
enum class Action { none, start, restart, keep, expire, suspend, parkOnly, drop, keepParked };

struct Row {
    const char* rule;
    Queue queue;
    Event event = Event::step;
    // What follows.
    double rate = 0;
    int64_t time = 0;
    State state = State::waiting;
    Action action = Action::none;
    std::optional<int64_t> owed{};
    std::optional<bool> slow{};
    int64_t bytes = 0;  // the sample handed off, the chunk parked
};

TSClockPolicy policy(State state, bool slow = false, int64_t owed = 0, int64_t slowFrom = -1, bool starved = false,
                     int64_t resumeAt = -1) {
    TSClockPolicy p;
    p.state = state;
    p.slow = slow;
    p.owed = owed;
    p.slowFrom = slowFrom;
    p.starved = starved;
    p.resumeAt = resumeAt;
    return p;
}

// Sets the engine up as the row says and runs its event on the engine queue; reaches into the
// engine, so it is the engine's friend.
class TSEngineTestAccess {
public:
    struct Seen {
        int64_t anchor = 0, owed = 0, preparedBytes = 0, parkedBytes = 0;
        size_t parked = 0;
        bool slow = false, restart = false, expired = false, holdsReads = false, suspended = false;
        State state = State::waiting;
    };

    static Seen run(const std::shared_ptr<TSEngine>& engine, const std::shared_ptr<TSOutput>& output, const Row& row) {
        return TSEngine::sharedQueue().sync([&] {
            TSEngine& e = *engine;
            const Queue& q = row.queue;
            e.out_ = output;
            e.ownsOutput_ = true;
            e.outputAllowed_ = q.allowed;
            e.playCalled_ = q.playCalled;
            e.hasVideo_ = e.firstShown_ = e.videoSent_ = true;
            e.anchor_ = q.anchor;
            e.frameDuration_ = 3600;
            e.lastVideoPts_ = q.end - 3600;
            e.lastAudioPts_ = q.lastAudio;
            e.expectsAudio_ = q.expectsAudio;
            const int64_t maxAhead = e.clockPolicy_.maxAhead;
            e.clockPolicy_ = q.policy;
            if (q.policy.maxAhead == TSClockPolicy::kLiveMaxAhead) e.clockPolicy_.maxAhead = maxAhead;
            e.preparedBytes_ = q.prepared;
            const double now = plat::systemClock().uptime();
            e.resumedAt_ = now - q.sinceResume;
            e.readSuspended_ = q.suspendedFor >= 0;
            e.suspendedAt_ = now - q.suspendedFor;
            if (q.parkedBytes > 0) {
                e.parked_.emplace_back(188, uint8_t(0x47));
                e.parkedBytes_ = q.parkedBytes;
            }
            output->synchronizer->setRate(q.rate, q.clock);

            switch (row.event) {
                case Event::step: e.stepClock(); break;
                case Event::handOff:
                    e.handOff(TSEngine::Prepared{plat::PcmChunk{q.anchor, 48000, 2, std::vector<int16_t>(2048)}, row.bytes});
                    break;
                case Event::pause: e.applyPlaying(false); break;
                case Event::play:
                    e.userPaused_ = true;
                    e.applyPlaying(true);
                    break;
                case Event::restart: e.restartTimeline(); break;
                case Event::park: {
                    const std::vector<uint8_t> chunk(size_t(row.bytes), 0x47);
                    e.park(chunk);
                    break;
                }
                case Event::watchdog: e.watchdogTick(); break;
            }
            Seen seen;
            seen.anchor = e.anchor_;
            seen.owed = e.clockPolicy_.owed;
            seen.slow = e.clockPolicy_.slow;
            seen.restart = e.clockPolicy_.restart;
            seen.state = e.clockPolicy_.state;
            seen.expired = e.preparationExpired_;
            seen.preparedBytes = e.preparedBytes_;
            seen.parked = e.parked_.size();
            seen.parkedBytes = e.parkedBytes_;
            seen.holdsReads = e.clockPolicy_.holdsReads;
            seen.suspended = e.readSuspended_;
            // Nothing more is fed or acted on by the watchdog or the network afterwards.
            e.watchdog_.cancel();
            return seen;
        });
    }
};

}  // namespace ob

namespace {

using ob::Action;
using ob::Event;
using ob::Queue;
using ob::Row;
using ob::State;
using ob::policy;

constexpr int64_t A = 90000;  // the anchor of most rows: one second in

std::string name(State state) {
    switch (state) {
        case State::waiting: return "waiting";
        case State::playing: return "playing";
        case State::buffering: return "buffering";
        case State::interrupted: return "interrupted";
    }
    return "?";
}

const Row kRows[] = {
    // Starting: 0.2 s queued starts the clock at the anchor, slowly below 0.4 s.
    {"0.1 s queued: the clock waits", Queue{.end = A + 9000}, Event::step, 0, A, State::waiting},
    {"0.3 s queued: starts at 0.92", Queue{.end = A + 27000, .clock = 0}, Event::step, 0.92, A, State::playing, Action::start, {}, true},
    {"0.4 s queued: starts at 1.0", Queue{.end = A + 36000, .clock = 0}, Event::step, 1.0, A, State::playing, Action::start, {}, false},
    {"audio expected, none yet, 0.4 s of video: waits", Queue{.end = A + 40000, .expectsAudio = true}, Event::step, 0, A, State::waiting},
    {"audio expected, none yet, 0.5 s of video: starts", Queue{.end = A + 45000, .expectsAudio = true}, Event::step, 1.0, A, State::playing, Action::start},
    {"audio behind the video: its end counts", Queue{.end = A + 90000, .lastAudio = A + 9000}, Event::step, 0, A, State::waiting},
    // Running dry: the clock stands where the queue ends and owes half a second more, at most 2 s.
    {"the clock passed the queue end: stops there",
     Queue{.end = 400000, .rate = 1.0, .clock = 400900, .policy = policy(State::playing)}, Event::step, 0, 400000,
     State::buffering, Action::none, 45000},
    {"a stall owing 2 s already: owes no more",
     Queue{.end = 400000, .rate = 1.0, .clock = 400900, .policy = policy(State::playing, false, 180000)}, Event::step, 0,
     400000, State::buffering, Action::none, 180000},
    // Resuming after a stall: 2 s of lead; slowly while owing, unless on demand.
    {"starved, 1.9 s of lead: waits",
     Queue{.end = 400000 + 171000, .clock = 400000, .policy = policy(State::buffering, false, 45000, -1, true, 400000)},
     Event::step, 0, 400000, State::buffering},
    {"starved, 2 s of lead, owing: resumes at 0.92",
     Queue{.end = 400000 + 180000, .clock = 400000, .policy = policy(State::buffering, false, 45000, -1, true, 400000)},
     Event::step, 0.92, 400000, State::playing, Action::start, 45000, true},
    {"starved, 2 s of lead, on demand: resumes at 1.0",
     Queue{.vod = true, .end = 400000 + 180000, .clock = 400000,
           .policy = policy(State::buffering, false, 45000, -1, true, 400000)},
     Event::step, 1.0, 400000, State::playing, Action::start, {}, false},
    {"resumed from picture in picture, 0.2 s of lead: resumes at 0.92",
     Queue{.end = 400000 + 18000, .clock = 400000, .policy = policy(State::buffering, false, 0, -1, false, 400000)},
     Event::step, 0.92, 400000, State::playing, Action::start, {}, true},
    // The slow phase ends once (clock progress x 8 / 92) makes up what is owed.
    {"slow, gained 43478 of 45000 owed: stays slow",
     Queue{.end = 500000 + 36000, .rate = 0.92, .clock = 500000, .policy = policy(State::playing, true, 45000, 0)},
     Event::step, 0.92, 500000, State::playing, Action::none, 45000, true},
    {"slow, gained 45000 of 45000 owed: back to 1.0, nothing owed",
     Queue{.end = 517500 + 36000, .rate = 0.92, .clock = 517500, .policy = policy(State::playing, true, 45000, 0)},
     Event::step, 1.0, 517500, State::playing, Action::none, 0, false},
    {"slow, 0.39 s ahead: stays slow however much was gained",
     Queue{.end = 900000 + 35999, .rate = 0.92, .clock = 900000, .policy = policy(State::playing, true, 45000, 0)},
     Event::step, 0.92, 900000, State::playing, Action::none, 45000, true},
    {"slow after a start, nothing owed, 0.4 s ahead: back to 1.0",
     Queue{.end = A + 36000, .rate = 0.92, .clock = A, .policy = policy(State::playing, true)}, Event::step, 1.0, A,
     State::playing, Action::none, 0, false},
    // Falling behind the live edge: a jump to 0.5 s before the queue end.
    {"more than 30 s ahead, reads not held: jumps to 0.5 s before the end",
     Queue{.end = A + 2700001, .rate = 1.0, .clock = A, .policy = policy(State::playing)}, Event::step, 1.0,
     A + 2700001 - 45000, State::playing, Action::start},
    {"exactly 30 s ahead: no jump", Queue{.end = A + 2700000, .rate = 1.0, .clock = A, .policy = policy(State::playing)},
     Event::step, 1.0, A, State::playing},
    {"more than 30 s ahead, reads held by parking: no jump",
     Queue{.end = A + 2700001, .rate = 1.0, .clock = A,
           .policy = [] {
               auto p = policy(State::playing);
               p.holdsReads = true;
               return p;
           }()},
     Event::step, 1.0, A, State::playing},
    {"after a picture-in-picture resume, more than maxAhead: jumps",
     Queue{.end = A + 450001, .rate = 1.0, .clock = A,
           .policy = [] {
               auto p = policy(State::playing);
               p.snap = true;
               return p;
           }()},
     Event::step, 1.0, A + 450001 - 45000, State::playing, Action::start},
    // Interrupted by picture in picture with too much queued: the timeline starts anew.
    {"interrupted, more than maxAhead queued, reads not held: restarts",
     Queue{.end = A + 450001, .policy = policy(State::interrupted)}, Event::step, 0, A, State::interrupted, Action::restart},
    {"interrupted, maxAhead queued: waits", Queue{.end = A + 450000, .policy = policy(State::interrupted)}, Event::step, 0,
     A, State::interrupted},
    {"interrupted, reads held and suspended for 8 s: restarts",
     Queue{.end = A + 450001,
           .policy = [] {
               auto p = policy(State::interrupted);
               p.holdsReads = true;
               return p;
           }(),
           .suspendedFor = 8.5},
     Event::step, 0, A, State::interrupted, Action::restart},
    {"interrupted, reads held and suspended for 1 s: waits",
     Queue{.end = A + 450001,
           .policy = [] {
               auto p = policy(State::interrupted);
               p.holdsReads = true;
               return p;
           }(),
           .suspendedFor = 1},
     Event::step, 0, A, State::interrupted},
    // Picture in picture's pause and play.
    {"pause: interrupted, the clock stands", Queue{.end = A + 90000, .rate = 1.0, .clock = A + 9000, .policy = policy(State::playing)},
     Event::pause, 0, A + 9000, State::interrupted},
    {"restart while interrupted: stays interrupted, restarts on play",
     Queue{.end = A + 90000, .clock = A + 9000, .policy = policy(State::interrupted)}, Event::restart, 0, A + 9000,
     State::interrupted, Action::restart},
    {"play after a restart while interrupted: waits for media",
     Queue{.anchor = -1, .end = -1, .clock = A + 9000,
           .policy = [] {
               auto p = policy(State::interrupted);
               p.restart = true;
               return p;
           }()},
     Event::play, 0, A + 9000, State::waiting},
    {"play: resumes where the clock stood", Queue{.end = A + 90000, .clock = A + 9000, .policy = policy(State::interrupted)},
     Event::play, 1.0, A + 9000, State::playing, Action::start},
    // The preparation budget: 2 MiB of samples before the view is attached.
    {"preparing, 2 MiB reached exactly: kept",
     Queue{.allowed = false, .prepared = 2097152 - 100}, Event::handOff, 0, A, State::waiting, Action::keep, {}, {}, 100},
    {"preparing, one byte beyond 2 MiB: the preparation expires",
     Queue{.allowed = false, .prepared = 2097152 - 100}, Event::handOff, 0, A, State::waiting, Action::expire, {}, {}, 101},
    {"played, the view not attached yet: beyond 2 MiB kept for it",
     Queue{.allowed = false, .playCalled = true, .prepared = 2097152 - 100}, Event::handOff, 0, A, State::waiting, Action::keep, {},
     {}, 101},
    // Parking: a live input holds its reads from then on; the transfer is suspended unless it was
    // resumed less than 0.5 s ago.
    {"a live chunk parked: reads held, transfer suspended", Queue{}, Event::park, 0, A, State::waiting, Action::suspend, {}, {}, 1000},
    {"parked within 0.5 s of a resume: not suspended", Queue{.sinceResume = 0}, Event::park, 0, A, State::waiting,
     Action::parkOnly, {}, {}, 1000},
    {"an on-demand chunk parked: reads not held", Queue{.vod = true}, Event::park, 0, A, State::waiting, Action::suspend, {}, {},
     1000},
    // More than 256 MiB parked: dropped, and the timeline starts anew (the watchdog's tick, before
    // the view is attached so that its clock step starts nothing).
    {"256 MiB parked: kept",
     Queue{.allowed = false, .end = A + 1800000, .policy = policy(State::waiting), .parkedBytes = 268435456, .suspendedFor = 1}, Event::watchdog,
     0, A, State::waiting, Action::keepParked},
    {"256 MiB and a byte parked: dropped, the timeline restarts, reads resume",
     Queue{.allowed = false, .end = A + 1800000, .policy = policy(State::waiting), .parkedBytes = 268435457, .suspendedFor = 1}, Event::watchdog,
     0, A, State::waiting, Action::drop},
};

class ClockRules : public testing::Test {
protected:
    static void SetUpTestSuite() {
        mainQueue_ = new ob::test::TestMainQueue();
        ob::plat::installMainQueue(mainQueue_);
        ob::TSOutput::setSinkFactory([] { return std::make_unique<ob::plat::CaptureAudioSink>(); });
    }
    static void TearDownTestSuite() {
        ob::plat::installMainQueue(nullptr);
        delete mainQueue_;
    }
    static inline ob::test::TestMainQueue* mainQueue_ = nullptr;
};

TEST_F(ClockRules, EachRowEndsWithItsRateTimeAndAction) {
    // The host time stands still: the clock's time is what a row sets, whatever the machine's pace.
    const auto host = [] { return int64_t(1'000'000'000'000); };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.rule);
        auto output = std::make_shared<ob::TSOutput>();
        output->synchronizer = std::make_shared<ob::plat::RenderClock>(host);
        ob::Channel channel;
        channel.url = "http://127.0.0.1:9/never.ts";
        auto engine = ob::TSEngine::make(channel, row.queue.vod, 0);
        int started = 0;
        engine->setOnEvent([&](const ob::EngineEvent& event) { started += event.kind == ob::EngineEvent::Kind::playing; });
        const auto seen = ob::TSEngineTestAccess::run(engine, output, row);
        mainQueue_->run(0.05);

        EXPECT_DOUBLE_EQ(output->synchronizer->rate(), row.rate);
        EXPECT_EQ(output->synchronizer->time(), row.time);
        EXPECT_EQ(name(seen.state), name(row.state));
        if (row.owed) {
            EXPECT_EQ(seen.owed, *row.owed);
        }
        if (row.slow) {
            EXPECT_EQ(seen.slow, *row.slow);
        }
        const bool restarted = seen.anchor == -1 && row.queue.anchor != -1;
        EXPECT_EQ(started > 0, row.action == Action::start) << "the clock started " << started << " times";
        EXPECT_EQ(restarted, row.action == Action::restart || row.action == Action::drop) << "anchor " << seen.anchor;
        if (row.action == Action::restart && row.state == State::interrupted) {
            EXPECT_TRUE(seen.restart);
        }
        switch (row.action) {
            case Action::keep:
                EXPECT_FALSE(seen.expired);
                EXPECT_EQ(seen.preparedBytes, row.queue.prepared + row.bytes);
                EXPECT_TRUE(engine->isUsable());
                break;
            case Action::expire:
                EXPECT_TRUE(seen.expired);
                EXPECT_EQ(seen.preparedBytes, 0);
                EXPECT_FALSE(engine->isUsable());
                break;
            case Action::suspend:
            case Action::parkOnly:
                EXPECT_EQ(seen.parked, 1u);
                EXPECT_EQ(seen.parkedBytes, row.bytes);
                EXPECT_EQ(seen.holdsReads, !row.queue.vod);
                EXPECT_EQ(seen.suspended, row.action == Action::suspend);
                break;
            case Action::keepParked:
                EXPECT_EQ(seen.parked, 1u);
                EXPECT_TRUE(seen.suspended);
                break;
            case Action::drop:
                EXPECT_EQ(seen.parked, 0u);
                EXPECT_EQ(seen.parkedBytes, 0);
                EXPECT_FALSE(seen.suspended);
                break;
            default:
                EXPECT_FALSE(seen.expired);
                EXPECT_TRUE(engine->isUsable());
                break;
        }
        engine->setOnEvent({});
        engine->stop();
        mainQueue_->run(0.05);
    }
}

}  // namespace
