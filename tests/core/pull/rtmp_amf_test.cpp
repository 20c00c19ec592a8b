// AMF0 values as RTMP commands carry them.
#include <gtest/gtest.h>

#include "pull/rtmp_amf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a number, a string, an object and a strict array, checks the exact bytes, then reads all
// four back with the same values.
TEST(Amf, EncodesEveryKind) {
    rtmp::AmfObject o;
    o.properties.emplace_back("a", rtmp::amf_bool(true));
    Bytes out;
    rtmp::amf_write(out, rtmp::amf_number(1.0));
    rtmp::amf_write(out, rtmp::amf_string("hi"));
    rtmp::amf_write(out, rtmp::AmfValue{o});
    rtmp::amf_write(out, rtmp::AmfValue{rtmp::AmfArray{{rtmp::amf_null()}}});
    const Bytes expected = {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x02, 0, 2, 'h', 'i', 0x03, 0, 1, 'a', 0x01, 1,
                            0,    0,    0x09, 0x0A, 0, 0, 0, 1, 0x05};
    EXPECT_EQ(out, expected);
    const auto values = rtmp::amf_read_all(out);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(std::get<double>(values[0].value), 1.0);
    EXPECT_EQ(std::get<std::string>(values[1].value), "hi");
    EXPECT_EQ(std::get<bool>(values[2].property("a")->value), true);
    EXPECT_EQ(std::get<rtmp::AmfArray>(values[3].value).elements.size(), 1u);
}

TEST(Amf, ReadsOtherMarkers) {
    // long string, ECMA array, undefined, date followed by a number
    const Bytes in = {0x0C, 0, 0, 0, 1, 'x', 0x08, 0, 0, 0, 9, 0, 1, 'k', 0x05, 0, 0, 0x09, 0x06,
                      0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    // Undefined and date both read as AmfNull and the ECMA array reads as an object, so five
    // values come out, the last being the number.
    const auto values = rtmp::amf_read_all(in);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(std::get<std::string>(values[0].value), "x");
    EXPECT_TRUE(values[1].is_object());
    EXPECT_TRUE(std::holds_alternative<rtmp::AmfNull>(values[2].value));
    EXPECT_TRUE(std::holds_alternative<rtmp::AmfNull>(values[3].value));
    EXPECT_TRUE(values[4].is_number());
}

// A zero-length name followed by a null marker instead of the end marker is kept as a property
// named "".
TEST(Amf, EmptyNameWithoutEndMarkerIsAProperty) {
    const Bytes in = {0x03, 0, 0, 0x05, 0, 0, 0x09};
    const auto values = rtmp::amf_read_all(in);
    ASSERT_EQ(values.size(), 1u);
    const auto& props = std::get<rtmp::AmfObject>(values[0].value).properties;
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].first, "");
}

// Nesting past 16 levels stops the whole read, so only the leading string survives. Exactly 16
// levels still give both values.
TEST(Amf, DepthLimitEndsTheList) {
    Bytes in = {0x02, 0, 1, 'c'};
    // 17 nested objects: the innermost property sits at depth 17.
    for (int i = 0; i < 17; ++i) in.insert(in.end(), {0x03, 0, 1, 'p'});
    in.push_back(0x05);
    for (int i = 0; i < 17; ++i) in.insert(in.end(), {0, 0, 0x09});
    EXPECT_EQ(rtmp::amf_read_all(in).size(), 1u);
    // 16 levels still decode.
    Bytes ok = {0x02, 0, 1, 'c'};
    for (int i = 0; i < 16; ++i) ok.insert(ok.end(), {0x03, 0, 1, 'p'});
    ok.push_back(0x05);
    for (int i = 0; i < 16; ++i) ok.insert(ok.end(), {0, 0, 0x09});
    EXPECT_EQ(rtmp::amf_read_all(ok).size(), 2u);
}

TEST(Amf, HugeArrayCountFailsCleanly) {
    // The strict array declares far more elements than bytes remain, and the read returns no
    // values at all.
    const Bytes in = {0x0A, 0x00, 0x0F, 0x42, 0x40, 0x05, 0x05};
    EXPECT_TRUE(rtmp::amf_read_all(in).empty());
}

TEST(Amf, TruncatedAndUnknownValuesFail) {
    for (const Bytes& in : {Bytes{0x00, 1, 2}, Bytes{0x02, 0, 5, 'a'}, Bytes{0x0B, 1}, Bytes{0x04}, Bytes{0x11},
                            Bytes{0x03, 0, 1, 'a'}}) {
        // Each input is cut short or starts with an unknown marker. A failed read leaves pos at 0,
        // so nothing is consumed.
        rtmp::AmfReader r{in};
        EXPECT_FALSE(rtmp::amf_read_value(r, 0));
        EXPECT_EQ(r.pos, 0u);
    }
}

TEST(Amf, InvalidUtf8IsRepaired) {
    // The stray 0xFF byte is replaced by U+FFFD, which UTF-8 encodes as EF BF BD.
    const Bytes in = {0x02, 0, 2, 'a', 0xFF};
    const auto values = rtmp::amf_read_all(in);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(std::get<std::string>(values[0].value), "a\xEF\xBF\xBD");
}

}  // namespace
