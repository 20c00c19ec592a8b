// The udp: and rtp: addresses as the core reads them, through the application's record.
#include <gtest/gtest.h>

#include "engine/UdpReceiver.h"

using ob::UdpReceiver;

// Each address goes through Source::parse. The result holds either a Source record or a message
// string, and the message must not be empty when the address is refused.
TEST(UdpSource, AddressesBecomeRecordsOrMessages) {
    struct Case {
        const char* address;
        bool ok;
        const char* host;
        int port;
        bool multicast;
        const char* source;
    };
    const Case cases[] = {
        {"udp://239.1.1.1:5000", true, "239.1.1.1", 5000, true, ""},
        {"udp://@239.1.1.1:5000", true, "239.1.1.1", 5000, true, ""},
        {"rtp://239.0.0.7:1234", true, "239.0.0.7", 1234, true, ""},
        {"udp://127.0.0.1:5000", true, "127.0.0.1", 5000, false, ""},
        {"", false, "", 0, false, ""},
        {"http://239.1.1.1:5000/", false, "", 0, false, ""},
    };
    for (const Case& c : cases) {
        const auto parsed = UdpReceiver::Source::parse(c.address);
        if (!c.ok) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.address;
            EXPECT_FALSE(std::get<std::string>(parsed).empty()) << c.address;
            continue;
        }
        // The streamed text is only built when the assertion fails, so reading the string
        // alternative there shows why a good address was refused.
        ASSERT_TRUE(std::holds_alternative<UdpReceiver::Source>(parsed))
            << c.address << ": " << std::get<std::string>(parsed);
        const auto& source = std::get<UdpReceiver::Source>(parsed);
        EXPECT_EQ(source.host, c.host) << c.address;
        EXPECT_EQ(source.port, c.port) << c.address;
        EXPECT_EQ(source.multicast, c.multicast) << c.address;
        EXPECT_EQ(source.source, c.source) << c.address;
        // The record keeps the address text exactly as given, including the "@" form.
        EXPECT_EQ(source.url, c.address);
        // Plain udp and rtp addresses carry no fcc value and leave huawei unset.
        EXPECT_TRUE(source.fcc.empty());
        EXPECT_FALSE(source.huawei);
    }
}
