// Codec kinds from stream types and descriptors, unplayable names, container sniffing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux/ts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a ts::Bytes from the vector's data pointer and size, so test vectors can be handed to the
// core's functions.
ts::Bytes view(const Bytes& b) { return ts::Bytes(b.data(), b.size()); }

// Builds a registration descriptor: tag 0x05, length 4, then the first four characters of id.
// Callers must pass at least four characters.
Bytes registration(const char* id) { return {0x05, 4, uint8_t(id[0]), uint8_t(id[1]), uint8_t(id[2]), uint8_t(id[3])}; }

// Joins two descriptor loops into one. The first argument is taken by value, so the caller's
// vector is left unchanged.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TsCodec, StreamTypes) {
    // Each entry is checked with an empty descriptor loop. That is why 0x06 stays None here, while
    // the next test shows descriptors deciding it.
    const std::vector<std::pair<uint8_t, CodecKind>> table{
        {0x02, CodecKind::Mpeg2}, {0x03, CodecKind::Mp2},      {0x04, CodecKind::Mp2},   {0x0F, CodecKind::Aac},
        {0x11, CodecKind::AacLatm}, {0x1B, CodecKind::H264},   {0x24, CodecKind::H265},  {0x42, CodecKind::AvsPlus},
        {0x81, CodecKind::Ac3},   {0x87, CodecKind::Eac3},     {0xD2, CodecKind::Avs2},  {0x01, CodecKind::None},
        {0x8A, CodecKind::None},  {0x06, CodecKind::None},
    };
    // The stream type is streamed as an int, so a failure names the table entry and not a raw
    // character.
    for (const auto& [type, kind] : table) EXPECT_EQ(ts::codec_kind(type, {}), kind) << int(type);
}

TEST(TsCodec, PrivateStreamDescriptors) {
    struct Case {
        Bytes descriptors;
        CodecKind kind;
    };
    // Every case uses stream type 0x06, so only the descriptor loop decides the kind. An unknown
    // registration such as "ABCD" decides nothing, and the scan moves on to the next descriptor.
    const std::vector<Case> cases{
        {registration("AC-3"), CodecKind::Ac3},
        {registration("EAC3"), CodecKind::Eac3},
        {registration("EC-3"), CodecKind::Eac3},
        {registration("HEVC"), CodecKind::H265},
        {{0x6A, 1, 0}, CodecKind::Ac3},
        {{0x7A, 0}, CodecKind::Eac3},
        // The first deciding descriptor wins.
        {cat(registration("HEVC"), {0x6A, 0}), CodecKind::H265},
        {cat(registration("ABCD"), {0x7A, 0}), CodecKind::Eac3},
        // Descriptors that end exactly at the loop's end without deciding.
        {cat(registration("ABCD"), {0x52, 1, 7}), CodecKind::None},
        // A registration body running past the loop does not count.
        {{0x05, 6, 'A', 'C', '-', '3'}, CodecKind::None},
        {{0x6A}, CodecKind::None},
    };
    // The case index is streamed so that a failure points at its entry in the table.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ts::codec_kind(0x06, view(cases[i].descriptors)), cases[i].kind) << i;
}

// A name comes from the stream type alone or from a descriptor under 0x06. With tag 0x7F, the body
// byte picks the result: 0x15 gives "AC-4" and 0x14 gives none. A tag with no length byte, or a
// type the core plays (0x0F), gives nullopt.
TEST(TsCodec, UnsupportedAudioNames) {
    EXPECT_EQ(ts::unsupported_codec_name(0x8A, {}), "DTS");
    EXPECT_EQ(ts::unsupported_codec_name(0x2D, {}), "MPEG-H");
    EXPECT_EQ(ts::unsupported_codec_name(0x06, view(registration("DTS2"))), "DTS");
    EXPECT_EQ(ts::unsupported_codec_name(0x06, view(registration("Opus"))), "Opus");
    EXPECT_EQ(ts::unsupported_codec_name(0x06, view(registration("DRA1"))), "DRA");
    EXPECT_EQ(ts::unsupported_codec_name(0x06, view(Bytes{0x7B, 0})), "DTS");
    EXPECT_EQ(ts::unsupported_codec_name(0x06, view(Bytes{0x7F, 1, 0x15})), "AC-4");
    EXPECT_EQ(ts::unsupported_codec_name(0x06, view(Bytes{0x7F, 1, 0x14})), std::nullopt);
    EXPECT_EQ(ts::unsupported_codec_name(0x06, view(Bytes{0x7B})), std::nullopt);
    EXPECT_EQ(ts::unsupported_codec_name(0x0F, {}), std::nullopt);
}

// Kind None has an empty name and external code 0. An unlisted video stream type such as 0x99 gets
// the fallback name and not an empty string.
TEST(TsCodec, NamesAndExternalCodes) {
    EXPECT_EQ(ts::codec_name(CodecKind::AacLatm), "AAC（LATM）");
    EXPECT_EQ(ts::codec_name(CodecKind::None), "");
    EXPECT_EQ(ts::external_codec_code(CodecKind::H264), 1u);
    EXPECT_EQ(ts::external_codec_code(CodecKind::Eac3), 14u);
    EXPECT_EQ(ts::external_codec_code(CodecKind::Pcm), 20u);
    EXPECT_EQ(ts::external_codec_code(CodecKind::None), 0u);
    EXPECT_EQ(ts::unplayable_video_name(0x80), "MPEG-2");
    EXPECT_EQ(ts::unplayable_video_name(0xEA), "VC-1");
    EXPECT_EQ(ts::unplayable_video_name(0x99), "未知");
}

TEST(TsCodec, LanguageDescriptor) {
    // The code is lower-cased ("ChI" becomes "chi"). The length of 4 also covers one trailing byte
    // after the three letters.
    EXPECT_EQ(ts::iso639_language(view(Bytes{0x0A, 4, 'C', 'h', 'I', 0})), "chi");
    // The first code contains a digit, so it is skipped and the following descriptor's "eng" is
    // used.
    EXPECT_EQ(ts::iso639_language(view(Bytes{0x0A, 4, '1', 'h', 'I', 0, 0x0A, 3, 'e', 'n', 'g'})), "eng");
    // A length of 2 is too short to hold a code, and a length of 4 with only two bytes present
    // runs past the loop. Both give an empty string.
    EXPECT_EQ(ts::iso639_language(view(Bytes{0x0A, 2, 'e', 'n'})), "");
    EXPECT_EQ(ts::iso639_language(view(Bytes{0x0A, 4, 'e', 'n'})), "");
}

// Text inputs go in byte for byte. A string built with an explicit length (as for the MP4 case)
// keeps its embedded NUL bytes.
ts::ContainerKind sniff(const std::string& text) {
    return ts::sniff_container(ts::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

ts::ContainerKind sniff(const Bytes& bytes) { return ts::sniff_container(view(bytes)); }

// Makes `total` zero bytes with 0x47 at offset, offset+188, offset+376 and so on. It stops after
// count bytes or at the end. For example, (5, 2000, 10) marks 5, 193, …, 1697.
Bytes packets_at(size_t offset, size_t total, size_t count) {
    Bytes b(total, 0x00);
    for (size_t i = 0; i < count && offset + i * 188 < total; ++i) b[offset + i * 188] = 0x47;
    return b;
}

TEST(TsCodec, SniffContainer) {
    using K = ts::ContainerKind;
    EXPECT_EQ(sniff(packets_at(0, 400, 3)), K::TransportStream);
    // Two sync bytes 188 apart (positions 0 and 188) are enough, while the single packet below is
    // not.
    EXPECT_EQ(sniff(packets_at(0, 200, 2)), K::TransportStream);
    EXPECT_EQ(sniff(packets_at(5, 2000, 10)), K::TransportStream);
    // The sync bytes start at 9000, and the test expects them to lie too far in for sniffing to
    // find.
    EXPECT_EQ(sniff(packets_at(9000, 12000, 10)), K::Unknown);
    EXPECT_EQ(sniff(packets_at(0, 188, 1)), K::Unknown);
    EXPECT_EQ(sniff("#EXTM3U\n#EXT-X-VERSION:3\n"), K::HlsPlaylist);
    // A UTF-8 byte-order mark before the tag is accepted, but the truncated "#EXTM3" is not.
    EXPECT_EQ(sniff("\xEF\xBB\xBF#EXTM3U\n"), K::HlsPlaylist);
    EXPECT_EQ(sniff("#EXTM3"), K::Unknown);
    EXPECT_EQ(sniff("FLV\x01\x05"), K::Flv);
    // The length of 12 keeps the three leading NULs of the box size, so "ftyp" sits at bytes 4 to
    // 7.
    EXPECT_EQ(sniff(std::string("\0\0\0\x20" "ftypisom", 12)), K::Mp4);
    // Leading whitespace, including CR LF, is skipped, and the tag match ignores case.
    EXPECT_EQ(sniff("  <HTML><body>x</body></HTML>"), K::Html);
    EXPECT_EQ(sniff("\r\n<!DOCTYPE html>"), K::Html);
    EXPECT_EQ(sniff("<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">"), K::DashMpd);
    // An XML prolog alone is not enough: only an MPD root makes it DASH.
    EXPECT_EQ(sniff("<?xml version=\"1.0\"?><rss/>"), K::Unknown);
    EXPECT_EQ(sniff(" \t\n"), K::Unknown);
    EXPECT_EQ(sniff(""), K::Unknown);
    EXPECT_EQ(sniff("hello"), K::Unknown);
    // Tags beyond the first 1024 bytes are not looked at.
    EXPECT_EQ(sniff("<x>" + std::string(1100, ' ') + "<html>"), K::Unknown);
}

}  // namespace
