#include <gtest/gtest.h>

#include <thread>

#include "AppTestSupport.h"
#include "bridge/Observation.h"

namespace ob {
namespace {

struct Model {
    ObservationBox observation = ObservationBox::standard();
    Tracked<int> count{0};
    Tracked<std::string> name{"a"};
    Tracked<std::vector<int>> list{{}};
};

TEST(Observation, EqualWritesNotifyNobody) {
    Model model;
    int calls = 0;
    withObservationTracking([&] {
        accessTracked(model.observation, "count", model.count);
        accessTracked(model.observation, "name", model.name);
        accessTracked(model.observation, "list", model.list);
    }, [&] { ++calls; });
    withMutation(model.observation, "count", model.count, 0);
    withMutation(model.observation, "name", model.name, std::string("a"));
    withMutation(model.observation, "list", model.list, std::vector<int>{});
    EXPECT_EQ(calls, 0);
    withMutation(model.observation, "list", model.list, std::vector<int>{1});
    EXPECT_EQ(calls, 1);
    // The scope is over; its other properties no longer wait for it.
    withMutation(model.observation, "count", model.count, 5);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(model.observation.registrar->waitingCount("count"), 0u);
}

TEST(Observation, ChangeOfEitherObjectWithdrawsTheScopeFromTheOther) {
    Model first, second;
    int calls = 0;
    withObservationTracking([&] {
        accessTracked(first.observation, "count", first.count);
        accessTracked(second.observation, "name", second.name);
        accessTracked(second.observation, "name", second.name);
    }, [&] { ++calls; });
    EXPECT_EQ(second.observation.registrar->waitingCount("name"), 2u);
    withMutation(first.observation, "count", first.count, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(second.observation.registrar->waitingCount("name"), 0u);
    withMutation(second.observation, "name", second.name, std::string("b"));
    EXPECT_EQ(calls, 1);
}

TEST(Observation, CallbackRunsBeforeTheValueIsStoredAndMayWrite) {
    Model model;
    int seen = -1;
    withObservationTracking([&] { accessTracked(model.observation, "count", model.count); }, [&] {
        seen = model.count.value;
        withMutation(model.observation, "name", model.name, std::string("from callback"));
    });
    withMutation(model.observation, "count", model.count, 7);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(model.count.value, 7);
    EXPECT_EQ(model.name.value, "from callback");
}

TEST(Observation, FallbackRegistrarRecordsMainThreadReadsOnly) {
    test::MainQueueFixture mainQueue;  // this thread is the main thread
    ObservationBox box = ObservationBox::fallback();
    Tracked<int> value{0};
    int calls = 0;
    std::thread([&] {
        withObservationTracking([&] { accessTracked(box, "value", value); }, [&] { ++calls; });
    }).join();
    EXPECT_EQ(box.registrar->waitingCount("value"), 0u);
    withObservationTracking([&] { accessTracked(box, "value", value); }, [&] { ++calls; });
    withMutation(box, "value", value, 1);
    EXPECT_EQ(calls, 1);

    // The standard registrar records reads on any thread.
    Model model;
    std::thread([&] {
        withObservationTracking([&] { accessTracked(model.observation, "count", model.count); }, [&] { ++calls; });
    }).join();
    withMutation(model.observation, "count", model.count, 3);
    EXPECT_EQ(calls, 2);
}

TEST(Observation, KeepObservingRunsUntilTheOwnerIsGone) {
    test::MainQueueFixture mainQueue;
    auto model = std::make_shared<Model>();
    std::vector<int> seen;
    keepObserving(model, [&seen, raw = model.get()] { seen.push_back(accessTracked(raw->observation, "count", raw->count)); });
    EXPECT_EQ(seen, (std::vector<int>{0}));
    withMutation(model->observation, "count", model->count, 1);
    mainQueue.runPending();
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    withMutation(model->observation, "count", model->count, 2);
    mainQueue.runPending();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    Model* raw = model.get();
    ObservationBox keep = raw->observation;
    Tracked<int> stale{2};
    model.reset();
    withMutation(keep, "count", stale, 3);
    mainQueue.runPending();
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace ob
