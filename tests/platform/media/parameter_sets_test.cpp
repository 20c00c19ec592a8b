// Parameter sets read from avcC and hvcC records and from Annex B access units.
#include <gtest/gtest.h>

#include "platform/media/ParameterSets.h"

namespace ob::plat {
namespace {

// Short NAL units that the parsers must hand back byte for byte. Only their first bytes, which
// give the unit type, matter to the tests below.
const Bytes kSps = {0x67, 0x64, 0x00, 0x0b, 0xac};
const Bytes kPps = {0x68, 0xeb, 0xe3};
const Bytes kVps = {0x40, 0x01, 0x0c};
const Bytes kHevcSps = {0x42, 0x01, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xc1};
const Bytes kHevcSei = {0x4e, 0x01, 0x93, 0x01, 0x12, 0x80};

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// Prefixes the unit with its length as two big-endian bytes, as avcC and hvcC store units. For
// example, the 5-byte kSps becomes {0, 5} followed by its bytes.
Bytes sized(const Bytes& unit) { return joined({{uint8_t(unit.size() >> 8), uint8_t(unit.size())}, unit}); }
// Prefixes the unit with the four-byte start code 0 0 0 1.
Bytes annexB(const Bytes& unit) { return joined({{0, 0, 0, 1}, unit}); }

TEST(ParameterSets, AvcCGivesItsSetsAndRefusesARecordCutShort) {
    // Six header bytes, then one length-prefixed SPS, then a PPS count of 1 and one
    // length-prefixed PPS. The low five bits of 0xe1 give the SPS count of 1.
    const Bytes avcC = joined({{1, 0x64, 0, 0x0b, 0xff, 0xe1}, sized(kSps), {1}, sized(kPps)});
    EXPECT_EQ(parameterSetsOfAvcC(avcC), (std::vector<Bytes>{kSps, kPps}));
    // Dropping the last byte makes the PPS length run past the end, and the whole record is
    // refused, not just the PPS.
    EXPECT_TRUE(parameterSetsOfAvcC(std::span(avcC).first(avcC.size() - 1)).empty());
    Bytes wrongVersion = avcC;
    // The first byte is the configuration version, and a version of 0 is refused.
    wrongVersion[0] = 0;
    EXPECT_TRUE(parameterSetsOfAvcC(wrongVersion).empty());
}

TEST(ParameterSets, HvcCGivesItsSetsWithoutItsSeiArray) {
    auto array = [](uint8_t type, std::initializer_list<Bytes> units) {
        // The first byte holds the array's NAL type with the top bit set, followed by a two-byte
        // big-endian count. Every unit in the array is then length-prefixed.
        Bytes out = {uint8_t(0x80 | type), 0, uint8_t(units.size())};
        for (const Bytes& unit : units) out = joined({out, sized(unit)});
        return out;
    };
    // 22 zero bytes fill the fixed hvcC fields that come before the array count {4}.
    const Bytes header(22, 0);
    const Bytes hvcC = joined({header, {4}, array(32, {kVps}), array(33, {kHevcSps}), array(34, {kHevcPps}),
                               array(39, {kHevcSei})});
    EXPECT_EQ(parameterSetsOfHvcC(hvcC), (std::vector<Bytes>{kVps, kHevcSps, kHevcPps}));
    // Cutting two bytes truncates the SEI unit. The result is empty even though the VPS, SPS and
    // PPS before it are whole.
    EXPECT_TRUE(parameterSetsOfHvcC(std::span(hvcC).first(hvcC.size() - 2)).empty());
    // 20 bytes do not even cover the fixed header.
    EXPECT_TRUE(parameterSetsOfHvcC(std::span(hvcC).first(20)).empty());
}

TEST(ParameterSets, AnnexBNeedsAWholeSetAndTakesEachOnce) {
    const Bytes slice = {0x65, 0x88, 0x84, 0x00};  // ends in a zero that is not part of the unit
    struct Row {
        const char* name;
        VideoCodec codec;
        Bytes unit;
        std::vector<Bytes> expected;
    };
    // The expected sets come out in a fixed order: SPS then PPS for H.264, and VPS, SPS, PPS for
    // HEVC, whatever their order in the stream. A repeat is kept once, and a missing set yields
    // nothing at all.
    const Row rows[] = {
        {"sps pps slice", VideoCodec::h264, joined({annexB(kSps), annexB(kPps), annexB(slice)}), {kSps, kPps}},
        // Three-byte start codes, a repeated set and the picture before them.
        {"repeated", VideoCodec::h264,
         joined({{0, 0, 1}, slice, {0, 0, 1}, kPps, {0, 0, 1}, kSps, {0, 0, 1}, kPps}), {kSps, kPps}},
        {"no pps", VideoCodec::h264, joined({annexB(kSps), annexB(slice)}), {}},
        {"hevc", VideoCodec::hevc, joined({annexB(kHevcSei), annexB(kHevcPps), annexB(kHevcSps), annexB(kVps)}),
         {kVps, kHevcSps, kHevcPps}},
        {"hevc without vps", VideoCodec::hevc, joined({annexB(kHevcSps), annexB(kHevcPps)}), {}},
        {"no start code", VideoCodec::h264, joined({kSps, kPps}), {}},
        {"empty", VideoCodec::h264, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parameterSetsOfAnnexB(row.codec, row.unit), row.expected);
    }
}

}  // namespace
}  // namespace ob::plat
