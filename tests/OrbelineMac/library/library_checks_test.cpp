// The check schedule on a fake clock (3 s after coming forward, then every 43 200 s, kept
// 5 s away from a playback start), the due rule of lists, the 600 s retry throttle, and the
// per-source checks of shown sources.
#include "loader_fixture.h"

namespace ob::testing {
namespace {

const std::string kList = m3u({{"One", "News", "http://a.test/1"}});

double since2001(const plat::FakeClock& clock) {
    using namespace std::chrono;
    return duration<double>(clock.wall().time_since_epoch()).count() - 978307200.0;
}

class ChecksTest : public LoaderTest {
protected:
    // An active subscription with automatic updates, last updated `age` seconds ago.
    Profile activeSubscription(const std::string& name, std::optional<double> age, bool forceUpdate = false,
                               bool autoUpdate = true) {
        const std::string address = serve(name + ".m3u", kList);
        Profile source = storeSource(name, kList);
        make();
        library->updateProfile(source.id, [&](Profile& p) {
            p.address = address;
            p.autoUpdate = autoUpdate;
            if (forceUpdate) p.forceUpdate = true;
            if (age) p.updatedAt = since2001(clock) - *age;
        });
        makeLoader();
        loadActive();
        return *library->profile(source.id);
    }
    int requests(const std::string& name) { return peer().seen("/files/" + name + ".m3u")["count"]; }
    // Runs the main queue's due work, letting transfers and parses finish.
    void advance(double seconds) {
        main.advance(seconds);
        settle();
        ASSERT_TRUE(until([&] { return library->updating().empty(); }));
    }
};

TEST_F(ChecksTest, TheRetryThrottle) {
    make();
    makeLoader();
    const double now = since2001(clock);
    EXPECT_TRUE(loader->shouldTry("k", std::nullopt, false));
    EXPECT_FALSE(loader->shouldTry("k", std::nullopt, false));  // tried just now
    clock.advance(599);
    EXPECT_FALSE(loader->shouldTry("k", std::nullopt, false));
    clock.advance(1);
    EXPECT_TRUE(loader->shouldTry("k", std::nullopt, false));
    EXPECT_TRUE(loader->shouldTry("k", std::nullopt, true));  // forced always, and recorded
    EXPECT_FALSE(loader->shouldTry("k", std::nullopt, false));
    // A recent update holds back without recording; one in the future never counts as recent.
    EXPECT_FALSE(loader->shouldTry("u", since2001(clock) - 599, false));
    EXPECT_TRUE(loader->shouldTry("u", since2001(clock) - 600, false));
    EXPECT_TRUE(loader->shouldTry("v", since2001(clock) + 100, false));
    // Suspended time counts: the continuous clock moves while the machine sleeps.
    EXPECT_TRUE(loader->shouldTry("s", std::nullopt, false));
    clock.sleepSystem(600);
    EXPECT_TRUE(loader->shouldTry("s", std::nullopt, false));
    (void)now;
}

TEST_F(ChecksTest, TheDueRuleOfXtreamAccounts) {
    make();
    makeLoader();
    Profile account;
    account.id = Profile::newID();
    account.kind = Profile::Kind::subscription;
    account.address = "http://x.test/player_api.php?username=a&password=b";
    account.updatedAt = since2001(clock) - 42599;
    EXPECT_FALSE(loader->isUpdateDue(account, true));
    account.updatedAt = since2001(clock) - 42600;
    EXPECT_TRUE(loader->isUpdateDue(account, false));
    EXPECT_FALSE(loader->isUpdateDue(account, true));  // tried just now; the force flag is not passed on
}

TEST_F(ChecksTest, ForegroundChecksAfterThreeSecondsAndRefreshesWhenDue) {
    activeSubscription("due", 600);
    const int before = requests("due");
    loader->setForeground(true);
    advance(2.9);
    EXPECT_EQ(requests("due"), before);
    advance(0.2);
    EXPECT_EQ(requests("due"), before + 1);
    // Within 600 s of that attempt no check tries again, whatever its outcome.
    loader->setForeground(false);
    loader->setForeground(true);
    advance(3.1);
    EXPECT_EQ(requests("due"), before + 1);
    // The next periodic check comes 43 200 s later.
    EXPECT_TRUE(loader->checkPending());
}

TEST_F(ChecksTest, ARecentUpdateIsNotDue) {
    activeSubscription("recent", 590);
    const int before = requests("recent");
    loader->setForeground(true);
    advance(3.1);
    EXPECT_EQ(requests("recent"), before);
}

TEST_F(ChecksTest, GoingToTheBackgroundCancelsThePendingCheck) {
    activeSubscription("background", 600);
    const int before = requests("background");
    loader->setForeground(true);
    advance(1);
    loader->setForeground(false);
    advance(5);
    EXPECT_EQ(requests("background"), before);
    EXPECT_FALSE(loader->checkPending());
    // Two returns within 3 s: one check, 3 s after the second.
    loader->setForeground(true);
    advance(2);
    loader->setForeground(true);
    advance(2);
    EXPECT_EQ(requests("background"), before);
    advance(1.1);
    EXPECT_EQ(requests("background"), before + 1);
}

TEST_F(ChecksTest, AChecksStaysFiveSecondsAwayFromAPlaybackStart) {
    activeSubscription("playing", 600);
    const int before = requests("playing");
    loader->setForeground(true);
    advance(1);
    loader->playbackStarted();
    advance(2.5);  // the check falls due 2 s after the start and moves to 5 s after it
    EXPECT_EQ(requests("playing"), before);
    advance(2.4);
    EXPECT_EQ(requests("playing"), before);
    advance(0.2);
    EXPECT_EQ(requests("playing"), before + 1);
}

TEST_F(ChecksTest, ForceUpdateRefreshesAtTheOpeningCheckOnly) {
    activeSubscription("forced", 60, true, false);
    const int before = requests("forced");
    loader->setForeground(true);
    advance(3.1);
    EXPECT_EQ(requests("forced"), before + 1);
    EXPECT_EQ(peer().seen("/files/forced.m3u")["headers"]["Cache-Control"], "no-cache");
    advance(43200);
    EXPECT_EQ(requests("forced"), before + 1);
}

TEST_F(ChecksTest, ShownSourcesAreCheckedOneAtATime) {
    const Profile lead = activeSubscription("lead", std::nullopt);
    std::vector<Profile> shown;
    for (const char* name : {"side-a", "side-b"}) {
        const std::string address = serve(std::string(name) + ".m3u", kList);
        Profile p;
        p.id = Profile::newID();
        p.name = name;
        p.kind = Profile::Kind::subscription;
        p.address = address;
        p.autoUpdate = true;
        p.updatedAt = since2001(clock) - 700;
        bool added = false;
        library->add(p, std::nullopt, [&](std::optional<CoreError>) { added = true; });
        ASSERT_TRUE(until([&] { return added; }));
        settle();
        shown.push_back(p);
    }
    // Adding made the last one active; load the first again with the other shown beside it.
    library->activate(lead.id);
    loadActive();
    std::vector<std::string> ids;
    for (const auto& p : library->profiles())
        if (p.id != library->loadedID()) ids.push_back(p.id);
    library->loadSources(ids);
    ASSERT_TRUE(until([&] { return library->sources().size() == ids.size(); }));
    settle();
    // Both were updated long ago: the next check refreshes each of them in turn.
    for (const auto& id : ids)
        library->updateProfile(id, [&](Profile& p) { p.updatedAt = since2001(clock) - 700; });
    std::vector<int> before;
    for (const char* name : {"side-a", "side-b"}) before.push_back(requests(name));
    loader->setForeground(true);
    advance(3.1);
    ASSERT_TRUE(until([&] { return !loader->sourceChecking() && library->sourceChecks().empty() &&
                                   library->updating().empty(); }));
    settle();
    EXPECT_EQ(requests("side-a"), before[0] + 1);
    EXPECT_EQ(requests("side-b"), before[1] + 1);
    for (const auto& id : ids) EXPECT_FALSE(library->profile(id)->error) << id;
}

TEST_F(ChecksTest, SourceChecksWaitInTheBackgroundAndAfterAPlaybackStart) {
    activeSubscription("quiet", std::nullopt);
    Profile other = storeSource("other", kList);
    settle();
    loader.reset();
    library.reset();
    make();
    makeLoader();
    loadActive();
    loader->setForeground(false);
    library->queueSourceCheck(other.id);
    EXPECT_EQ(library->sourceChecks().size(), 1u);  // the queue stays while in the background
    loader->setForeground(true);
    loader->playbackStarted();
    advance(2);
    loader->runSourceChecks();
    EXPECT_EQ(library->sourceChecks().size(), 1u);
    advance(3.1);
    EXPECT_TRUE(library->sourceChecks().empty());  // taken (and dropped: not loaded in a slot)
}

}  // namespace
}  // namespace ob::testing
