#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AppTestSupport.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "platform/store/Defaults.h"

namespace ob {
namespace {

std::unique_ptr<plat::Defaults> freshStore(std::string_view name) {
    return std::make_unique<plat::Defaults>(test::scratch(name) / "defaults.json");
}

TEST(Prefs, FreshStoreGivesTheDefaults) {
    auto store = freshStore("fresh");
    const Prefs prefs(*store);
    EXPECT_FALSE(prefs.showLatency());
    EXPECT_TRUE(prefs.showLogos());
    EXPECT_EQ(prefs.logoLibrary(), "");
    EXPECT_EQ(prefs.preview(), "off");
    EXPECT_FALSE(prefs.listLayout());
    EXPECT_EQ(prefs.engine(), "nativemedia");
    EXPECT_FALSE(prefs.zapFreeze());
    EXPECT_FALSE(prefs.swipeZap());
    EXPECT_EQ(prefs.subtitle(), "");
    EXPECT_FALSE(prefs.rtspUdp());
    EXPECT_EQ(prefs.middleTab(), "fav");
    EXPECT_TRUE(prefs.previewWhilePlaying());
    EXPECT_TRUE(prefs.ambient());
    EXPECT_EQ(prefs.backgroundAudio(), "route");
    EXPECT_TRUE(prefs.deinterlace());
    EXPECT_FALSE(prefs.surround());
    EXPECT_EQ(prefs.aspect(), "auto");
}

TEST(Prefs, StoredValuesAreTakenByTheirRules) {
    struct Case {
        const char* key;
        plat::Value stored;
        std::function<std::string(const Prefs&)> read;
        std::string expected;
    };
    auto flag = [](bool (Prefs::*getter)() const) {
        return [getter](const Prefs& p) { return std::string((p.*getter)() ? "true" : "false"); };
    };
    auto text = [](std::string (Prefs::*getter)() const) { return [getter](const Prefs& p) { return (p.*getter)(); }; };
    const std::vector<Case> cases = {
        {"aspect", "stretch", text(&Prefs::aspect), "auto"},
        {"aspect", "zoom", text(&Prefs::aspect), "zoom"},
        {"middleTab", "history", text(&Prefs::middleTab), "history"},
        {"middleTab", "History", text(&Prefs::middleTab), "fav"},
        {"backgroundAudio", "route", text(&Prefs::backgroundAudio), "route"},
        {"backgroundAudio", "always", text(&Prefs::backgroundAudio), "always"},
        {"showLogos", "NO", flag(&Prefs::showLogos), "true"},
        {"showLogos", false, flag(&Prefs::showLogos), "false"},
        {"showLogos", int64_t{0}, flag(&Prefs::showLogos), "false"},
        {"showLogos", int64_t{2}, flag(&Prefs::showLogos), "true"},
        {"zapFreeze", "YES", flag(&Prefs::zapFreeze), "true"},
        {"zapFreeze", "no", flag(&Prefs::zapFreeze), "false"},
        {"surround", int64_t{5}, flag(&Prefs::surround), "true"},
        {"engine", int64_t{1}, text(&Prefs::engine), "nativemedia"},
        {"preview", "wifi", text(&Prefs::preview), "wifi"},
    };
    for (const Case& c : cases) {
        auto store = freshStore("rules");
        store->set(c.key, c.stored);
        const Prefs prefs(*store);
        EXPECT_EQ(c.read(prefs), c.expected) << c.key;
    }
}

TEST(Prefs, AssignmentsWriteThroughAndNotifyOnChangeOnly) {
    auto store = freshStore("assign");
    Prefs prefs(*store);
    int changes = 0;
    std::string seenInCallback;
    withObservationTracking([&] { (void)prefs.aspect(); }, [&] {
        ++changes;
        seenInCallback = prefs.aspect();  // the callback may read: it runs before the new value is in
    });
    prefs.setAspect("auto");  // equal value: nobody called, but the key is written
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(store->string("aspect"), "auto");
    prefs.setAspect("nonsense");  // nothing validates an assignment
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(seenInCallback, "auto");
    EXPECT_EQ(prefs.aspect(), "nonsense");
    EXPECT_EQ(store->string("aspect"), "nonsense");
    prefs.setAspect("4:3");
    EXPECT_EQ(changes, 1);  // a scope is called back once

    prefs.setShowLogos(false);
    EXPECT_EQ(store->storedBool("showLogos"), false);
    prefs.setRtspUdp(true);
    EXPECT_EQ(store->storedBool("rtspUdp"), true);

    const Prefs reloaded(*store);
    EXPECT_EQ(reloaded.aspect(), "4:3");
    EXPECT_FALSE(reloaded.showLogos());
    EXPECT_TRUE(reloaded.rtspUdp());
    store->set("aspect", "nonsense");
    EXPECT_EQ(Prefs(*store).aspect(), "auto");
}

TEST(Prefs, ReadsFromOtherThreadsWhileTheMainThreadWrites) {
    auto store = freshStore("threads");
    Prefs prefs(*store);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const std::string preview = prefs.preview();
                EXPECT_TRUE(preview == "off" || preview == "wifi" || preview == "always");
            }
        });
    }
    for (int i = 0; i < 200; ++i) prefs.setPreview(i % 2 ? "wifi" : "always");
    done = true;
    for (auto& reader : readers) reader.join();
}

TEST(Prefs, AspectLabelsFollowTheInterfaceLanguage) {
    I18n::install("zh-Hans", "");
    EXPECT_EQ(Prefs::aspectChoices().front(), (std::pair<std::string, std::string>{"auto", "自动"}));
    I18n::install("en", I18n::tableText("en"));
    const auto choices = Prefs::aspectChoices();
    ASSERT_EQ(choices.size(), 5u);
    EXPECT_EQ(choices[0].second, "Auto");
    EXPECT_EQ(choices[1], (std::pair<std::string, std::string>{"16:9", "16:9"}));
    EXPECT_EQ(choices[4].first, "zoom");
    EXPECT_EQ(choices[4].second, "Crop to Fill");
    I18n::install("zh-Hans", "");
}

TEST(Prefs, SharedInstanceIsOne) { EXPECT_EQ(&Prefs::shared(), &Prefs::shared()); }

}  // namespace
}  // namespace ob
