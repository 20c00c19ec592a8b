/*
 * Checks that the cloud-sync records Entry, Names and Chans come back unchanged through toJson,
 * dump, parse and readAs. It also checks that readAs rejects a member of the wrong type or a
 * missing one, accepts null for optional members and ignores unknown ones.
 */
#include <gtest/gtest.h>

#include "bridge/CloudSync.h"

namespace ob::CloudSync {
namespace {

template <class Record>
Record roundTrip(const Record& record) {
    Record read{};
    // The record goes through text, so what is compared is what a peer would read back; a failed
    // read is reported and a default Record returned.
    EXPECT_TRUE(readAs(strict::Json::parse(toJson(record).dump()), read));
    return read;
}

TEST(CloudSync, RecordsRoundTrip) {
    const Entry entry{"id", "n", "http://a", "http://e", "ua", "ref", std::nullopt, true, fromUnixSeconds(1700000000),
                      std::string("subscription")};
    EXPECT_EQ(roundTrip(entry), entry);
    // An empty headers optional is left out of the JSON rather than written as null.
    EXPECT_FALSE(toJson(entry).contains("headers"));
    const Names names{{"a", "b"}, fromUnixSeconds(1), std::vector<std::string>{"x"}};
    EXPECT_EQ(roundTrip(names), names);
    const Chans chans{{{"n", "g", "u", std::nullopt}, {"m", "", "v", std::string("extra")}}, fromUnixSeconds(2)};
    EXPECT_EQ(roundTrip(chans), chans);
}

TEST(CloudSync, ReadingIsStrict) {
    Entry entry;
    // A text where the boolean autoUpdate belongs fails the whole read.
    EXPECT_FALSE(readAs(strict::Json::parse(R"({"id":"i","name":"n","address":"a","epgURL":"e","userAgent":"u",
        "referer":"r","autoUpdate":"yes","at":1})"), entry));
    // A fractional "at", null for headers and kind, and an unknown "other" member are all
    // accepted.
    EXPECT_TRUE(readAs(strict::Json::parse(R"({"id":"i","name":"n","address":"a","epgURL":"e","userAgent":"u",
        "referer":"r","autoUpdate":false,"at":1.5,"headers":null,"kind":null,"other":[1]})"), entry));
    EXPECT_FALSE(entry.headers);
    Names names;
    // Names fails without "at", and fails when one element of "names" is a number.
    EXPECT_FALSE(readAs(strict::Json::parse(R"({"names":["a"]})"), names));
    EXPECT_FALSE(readAs(strict::Json::parse(R"({"names":["a",1],"at":0})"), names));
    Chans chans;
    // A channel with only a name lacks members the Chans element needs, so the read fails.
    EXPECT_FALSE(readAs(strict::Json::parse(R"({"list":[{"name":"n"}],"at":0})"), chans));
}

}  // namespace
}  // namespace ob::CloudSync
