// The remote notice against the local HTTPS peer on a fake clock: when it fetches, what each
// answer (200 with ETag, 304, 404, 500, an oversized body) keeps, which notice is due, and the
// console lines of each outcome.
#include "diag/Promo.h"
#include "test_hooks_required.h"

#include "bridge/I18n.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "platform/store/Defaults.h"
#include "network/NetQueue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "AppTestSupport.h"
#include "UploadPeer.h"

namespace ob::test {
namespace {

using plat::TimePoint;

constexpr double kNow = 1800000000;

class PromoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = UploadPeer::shared(scratch("promo-peer")); }
    void SetUp() override {
        ASSERT_NE(peer, nullptr) << "the HTTPS peer did not start";
        peer->forget();
        setenv("OB_TEST_UPDATE_HOST", peer->host().c_str(), 1);
        plat::installWallClock(&clock);
        for (const char* key : {"promoBody", "promoTag", "promoChecked", "promoShown"}) defaults().remove(key);
    }
    void TearDown() override {
        // The net queue has left the main queue's post before the main queue goes.
        netQueue().sync([] {});
        plat::installWallClock(nullptr);
        unsetenv("OB_TEST_UPDATE_HOST");
    }
    static plat::Defaults& defaults() { return plat::Defaults::standard(); }
    // Why a case that fetches from the peer skips in a tree without the test hooks.
    static constexpr const char* kNoTestHost =
        "OB_TEST_UPDATE_HOST, the peer's address, is not read";

    void answer(int status, const std::string& body = "", const std::string& etag = "") {
        std::ofstream(peer->folder() / "promo.json") << nlohmann::json{{"status", status}, {"body", body}, {"etag", etag}}.dump();
    }
    static std::string notice(const std::string& id, double start, std::optional<double> end, nlohmann::json text) {
        nlohmann::json document{{"id", id}, {"text", std::move(text)}, {"start", start}};
        if (end) document["end"] = *end;
        return document.dump();
    }
    nlohmann::json texts(const std::string& own, std::optional<std::string> english = std::nullopt) {
        nlohmann::json object{{I18n::current(), own}};
        if (english) object["en"] = *english;
        return object;
    }
    // Pumps the main queue until the work finished (the fetch answers on another thread).
    void pump(const bool& finished) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            queue.runPending();
            if (!finished) queue.waitForWork(0.2);
        }
        EXPECT_TRUE(finished);
    }
    // One run: the 5 s wait on the fake clock, the fetch if due, the decision. Answers the console
    // lines and what the presenter was offered.
    std::string runOnce(bool accept, std::vector<std::string>* offered = nullptr) {
        testing::internal::CaptureStdout();
        bool finished = false;
        Promo::shared().run(
            [&](const std::string& text) {
                if (offered) offered->push_back(text);
                return accept;
            },
            [&] { finished = true; });
        queue.advance(5);
        pump(finished);
        return testing::internal::GetCapturedStdout();
    }
    size_t fetches() { return peer->requests("promo-requests.jsonl").size(); }

    plat::FakeClock clock{TimePoint(std::chrono::seconds(int64_t(kNow)))};
    plat::ManualMainQueue queue{clock};
    static inline UploadPeer* peer = nullptr;
};

TEST_F(PromoTest, AFirstRunFetchesStoresTheTagAndShowsTheNoticeOnce) {
    ORBELINE_REQUIRE_TEST_HOOKS(kNoTestHost);
    answer(200, notice("n1", kNow - 10, kNow + 3600, texts("你好")), "\"v1\"");
    std::vector<std::string> offered;
    EXPECT_EQ(runOnce(true, &offered), "活动提示：查到 200\n活动提示：出 n1\n");
    EXPECT_EQ(offered, (std::vector<std::string>{"你好"}));
    EXPECT_EQ(defaults().string("promoTag"), "\"v1\"");
    EXPECT_EQ(defaults().real("promoChecked"), kNow + 5);
    EXPECT_EQ(defaults().string("promoShown"), "n1");
    // Within six hours nothing is fetched, and a shown id is never shown again.
    clock.advance(3600);
    EXPECT_EQ(runOnce(true), "活动提示：没有要出的\n");
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(PromoTest, A304KeepsTheCopyAndMovesTheCheck) {
    ORBELINE_REQUIRE_TEST_HOOKS(kNoTestHost);
    answer(200, notice("n2", kNow - 10, kNow + 86400, texts("x")), "\"v2\"");
    EXPECT_EQ(runOnce(false), "活动提示：查到 200\n活动提示：有弹窗，下次再出\n");
    EXPECT_FALSE(defaults().string("promoShown"));
    clock.advance(21600);
    answer(304);
    EXPECT_EQ(runOnce(true), "活动提示：查到 304\n活动提示：出 n2\n");
    const auto requests = peer->requests("promo-requests.jsonl");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0]["ifNoneMatch"].is_null());
    EXPECT_EQ(requests[1]["ifNoneMatch"], "\"v2\"");
    EXPECT_EQ(defaults().real("promoChecked"), kNow + 5 + 21600 + 5);
}

TEST_F(PromoTest, A500ChangesNothingAndA404WithdrawsTheNotice) {
    ORBELINE_REQUIRE_TEST_HOOKS(kNoTestHost);
    answer(200, notice("n3", kNow - 10, kNow + 86400, texts("x")), "\"v3\"");
    bool done = false;
    Promo::shared().fetchIfDue([&] { done = true; });
    pump(done);
    const double checked = *defaults().real("promoChecked");

    clock.advance(21600);
    answer(500);
    done = false;
    testing::internal::CaptureStdout();
    Promo::shared().fetchIfDue([&] { done = true; });
    pump(done);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "活动提示：查到 500\n");
    EXPECT_EQ(defaults().real("promoChecked"), checked);
    EXPECT_TRUE(Promo::shared().pending());

    answer(404);
    done = false;
    Promo::shared().fetchIfDue([&] { done = true; });  // fetches again at once: the 500 did not count
    pump(done);
    EXPECT_FALSE(defaults().data("promoBody"));
    EXPECT_FALSE(defaults().string("promoTag"));
    EXPECT_EQ(fetches(), 3u);
}

TEST_F(PromoTest, NoAnswerAndAnOversizedBodyAreNotFound) {
    ORBELINE_REQUIRE_TEST_HOOKS(kNoTestHost);
    const std::string huge = notice("big", kNow - 10, kNow + 100, texts(std::string(1 << 20, 'x')));
    answer(200, huge);
    bool done = false;
    testing::internal::CaptureStdout();
    Promo::shared().fetchIfDue([&] { done = true; });
    pump(done);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "活动提示：查不到\n");
    EXPECT_FALSE(defaults().real("promoChecked"));

    setenv("OB_TEST_UPDATE_HOST", "127.0.0.1:1", 1);
    done = false;
    testing::internal::CaptureStdout();
    Promo::shared().fetchIfDue([&] { done = true; });
    pump(done);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "活动提示：查不到\n");
}

TEST_F(PromoTest, WhichStoredNoticeIsDue) {
    struct Case {
        std::string body;
        bool due;
    };
    const std::string own = I18n::current();
    const Case cases[] = {
        {notice("a", kNow, std::nullopt, texts("t")), false},           // no end: never
        {notice("a", kNow, kNow + 1, texts("t")), true},               // now equals start
        {notice("a", kNow - 5, kNow, texts("t")), false},              // now equals end
        {notice("a", kNow - 5, kNow + 5, texts("", "english")), false}, // empty own text wins over English
        {notice("a", kNow - 5, kNow + 5, {{"xx", "other"}, {"en", "english"}}), true},
        {notice("", kNow - 5, kNow + 5, texts("t")), false},
        {notice("a", kNow - 5, kNow + 5, {{own, "t"}, {"en", 3}}), false},  // a text that is not a string
        {"[1,2]", false},
        {"not json", false},
        {nlohmann::json{{"id", "a"}, {"text", texts("t")}, {"start", "0"}, {"end", kNow + 5}}.dump(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        defaults().set("promoBody", plat::Bytes(c.body.begin(), c.body.end()));
        EXPECT_EQ(Promo::shared().pending().has_value(), c.due);
    }
    const std::string english = notice("b", kNow - 5, kNow + 5, {{"xx", "other"}, {"en", "english"}});
    defaults().set("promoBody", plat::Bytes(english.begin(), english.end()));
    EXPECT_EQ(Promo::shared().pending(), std::make_pair(std::string("b"), std::string("english")));
    defaults().set("promoShown", "b");
    EXPECT_FALSE(Promo::shared().pending());
}

}  // namespace
}  // namespace ob::test
