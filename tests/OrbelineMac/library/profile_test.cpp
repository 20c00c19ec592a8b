// The source record's stored JSON form, its request options and the secrets kept out of it.
#include "library/Profile.h"
#include "library/SourceSecrets.h"

#include <gtest/gtest.h>

#include <QString>

using namespace ob;

namespace {

const char* kId = "0F1E2D3C-4B5A-4978-8877-665544332211";

nlohmann::json minimal() {
    return {{"id", kId},       {"name", "n"},      {"kind", "subscription"}, {"address", "http://a.test/l.m3u"},
            {"autoUpdate", true}, {"epgURL", ""},  {"userAgent", ""},        {"referer", ""},
            {"channels", 3},   {"groups", 1}};
}

TEST(ProfileJSON, MinimalRecordReadsAndWritesWithoutOptionalKeys) {
    auto p = Profile::fromJSON(minimal());
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->updatedAt || p->error || p->headers || p->forceUpdate || p->epgShift || p->catchupShift || p->inAll);
    EXPECT_EQ(p->toJSON(), minimal());
    EXPECT_TRUE(p->shownInAll());
    EXPECT_FALSE(p->forcesUpdate());
}

TEST(ProfileJSON, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        bool decodes;
    } cases[] = {
        {"missing channels", [](auto& j) { j.erase("channels"); }, false},
        {"unknown kind", [](auto& j) { j["kind"] = "folder"; }, false},
        {"null name", [](auto& j) { j["name"] = nullptr; }, false},
        {"text channels", [](auto& j) { j["channels"] = "3"; }, false},
        {"extra key", [](auto& j) { j["later"] = 1; }, true},
        {"null optional", [](auto& j) { j["error"] = nullptr; }, true},
        {"optional of wrong type", [](auto& j) { j["inAll"] = "no"; }, false},
        {"lower-case uuid", [](auto& j) { j["id"] = "0f1e2d3c-4b5a-4978-8877-665544332211"; }, true},
        {"path as id", [](auto& j) { j["id"] = "../../x"; }, false},
        {"uuid with a slash", [](auto& j) { j["id"] = "0F1E2D3C-4B5A-4978-8877/665544332211"; }, false},
        {"empty id", [](auto& j) { j["id"] = ""; }, false},
    };
    for (const auto& c : cases) {
        auto json = minimal();
        c.change(json);
        EXPECT_EQ(Profile::fromJSON(json).has_value(), c.decodes) << c.name;
    }
    auto json = minimal();
    json["later"] = 1;
    EXPECT_FALSE(Profile::fromJSON(json)->toJSON().contains("later"));
}

TEST(ProfileJSON, UpdatedAtCountsFrom2001) {
    auto json = minimal();
    json["updatedAt"] = 0;
    auto p = Profile::fromJSON(json);
    ASSERT_TRUE(p && p->updatedAt);
    EXPECT_EQ(*p->updatedAt, 0.0);
    EXPECT_EQ(p->toJSON()["updatedAt"], 0.0);
}

TEST(ProfileJSON, StoredArrayLosesOnlyBadEntries) {
    auto good = minimal();
    auto bad = minimal();
    bad.erase("address");
    auto decoded = decodeProfiles(nlohmann::json::array({good, bad, good}).dump());
    EXPECT_EQ(decoded.profiles.size(), 2u);
    EXPECT_FALSE(decoded.complete);
    EXPECT_FALSE(decodeProfiles("{\"not\":\"an array\"}").complete);
    EXPECT_FALSE(decodeProfiles("not json").complete);
    EXPECT_TRUE(decodeProfiles("[]").complete);
}

TEST(ProfileOptions, OwnFieldsWinOverHeaderLines) {
    Profile p = *Profile::fromJSON(minimal());
    p.headers = "User-Agent: B\nX-Key: v\nnonsense line";
    auto options = p.requestOptions();
    EXPECT_EQ(options.userAgent, "B");
    p.userAgent = "A";
    options = p.requestOptions();
    EXPECT_EQ(options.userAgent, "A");
    ASSERT_EQ(options.headers.size(), 1u);
    EXPECT_EQ(options.headers[0].name, "X-Key");
    EXPECT_TRUE(options.bad.empty());
    p.headers = "only nonsense";
    p.userAgent.clear();
    EXPECT_TRUE(p.requestOptions().headers.empty());
    EXPECT_TRUE(p.requestOptions().bad.empty());
}

TEST(ProfileShifts, TwentySevenHours) {
    const auto& hours = Profile::shiftChoices();
    ASSERT_EQ(hours.size(), 27u);
    EXPECT_EQ(hours.front(), -12);
    EXPECT_EQ(hours.back(), 14);
    EXPECT_NE(std::find(hours.begin(), hours.end(), 0), hours.end());
}

TEST(ProfileIDs, NewIDsAreUpperCaseUUIDs) {
    const auto id = Profile::newID();
    EXPECT_TRUE(isUUIDText(id));
    EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());
    EXPECT_NE(id, Profile::newID());
}

TEST(ProfileKinds, XtreamOnlyForSubscriptions) {
    Profile p = *Profile::fromJSON(minimal());
    p.address = "http://x.test/player_api.php?username=u&password=p";
    EXPECT_TRUE(isXtream(p));
    p.kind = Profile::Kind::file;
    EXPECT_FALSE(isXtream(p));
}

TEST(SourceSecrets, PasswordsLeaveTheAddress) {
    struct Case {
        const char* address;
        const char* stripped;
        std::optional<std::string> password;
    } cases[] = {
        {"smb://user:pa%40ss@nas.test/share/list.m3u", "smb://user:@nas.test/share/list.m3u", "pa%40ss"},
        {"SMB://u:p@h/x", "SMB://u:@h/x", "p"},
        {"smb://guest@nas.test/x", "smb://guest@nas.test/x", std::nullopt},
        {"http://x.test/player_api.php?username=u&password=secret&type=m3u",
         "http://x.test/player_api.php?username=u&password=&type=m3u", "secret"},
        {"http://x.test/list.m3u?password=kept", "http://x.test/list.m3u?password=kept", std::nullopt},
    };
    for (const auto& c : cases) {
        auto split = splitSecret(c.address);
        EXPECT_EQ(split.address, c.stripped) << c.address;
        EXPECT_EQ(split.password, c.password) << c.address;
        if (split.password) {
            EXPECT_EQ(withSecret(split.address, *split.password), c.address);
        }
    }
}

}  // namespace
