// Handle-free utility entries: codec names, container probe, SPS readers and rewriter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bits.h"
#include "ffmpeg_fixtures.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CodecDisplayName, Table) {
    // Codes 2 and 128 share a name. Unlisted codes such as 27 and out-of-range ones such as 300
    // and -2 all get the same fallback text.
    EXPECT_STREQ(ffi_codec_display_name(2), "MPEG-2");
    EXPECT_STREQ(ffi_codec_display_name(128), "MPEG-2");
    EXPECT_STREQ(ffi_codec_display_name(0xEA), "VC-1");
    EXPECT_STREQ(ffi_codec_display_name(27), "未知");
    EXPECT_STREQ(ffi_codec_display_name(300), "未知");
    EXPECT_STREQ(ffi_codec_display_name(-2), "未知");
}

TEST(ProbeFormat, Kinds) {
    Bytes ts(3 * 188 + 1, 0);
    // Sync bytes 0x47 at offsets 0, 188 and 376, one packet length apart, are probed as kind 1.
    ts[0] = ts[188] = ts[376] = 0x47;
    EXPECT_EQ(ffi_probe_format(ts.data(), ts.size()), 1);
    const std::string playlist = "\xEF\xBB\xBF#EXTM3U\n";
    // A playlist with a UTF-8 byte order mark before #EXTM3U is still kind 2, and null input gives
    // 0.
    EXPECT_EQ(ffi_probe_format(reinterpret_cast<const uint8_t*>(playlist.data()), playlist.size()), 2);
    EXPECT_EQ(ffi_probe_format(nullptr, 10), 0);
}

// The first NAL unit of the given type in an Annex B stream (header included).
Bytes first_nal(const Bytes& stream, int type, bool hevc) {
    // Records the offset just after each 00 00 01 start code; a four-byte start code is found by
    // its last three bytes.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t begin = starts[k];
        // A start code at the very end of the buffer has no header byte to read.
        if (begin >= stream.size()) continue;
        // H.264 keeps the type in the low five bits of the header byte, and HEVC keeps it in the
        // six bits after the top bit. For example, 0x67 & 0x1F = 7, and (0x42 >> 1) & 0x3F = 33.
        const int nalType = hevc ? (stream[begin] >> 1) & 0x3F : stream[begin] & 0x1F;
        if (nalType != type) continue;
        // The unit ends where the next start code begins, or at the end of the stream.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > begin && stream[end - 1] == 0) --end;  // a 4-byte start code's zero
        return Bytes(stream.begin() + begin, stream.begin() + end);
    }
    return {};
}

class FfmpegSps : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixtures are encoded on the fly by ffmpeg, so every test here is skipped, not
        // failed, when the tools are missing.
        if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
};

TEST_F(FfmpegSps, InterlaceAndSize) {
    const auto progressive = ffmpegfixtures::make(
        "sps_progressive.h264", "-f lavfi -i testsrc=size=352x200:rate=25 -frames:v 2 -c:v libx264 -bitexact -f h264");
    const auto interlaced = ffmpegfixtures::make(
        "sps_interlaced.h264",
        "-f lavfi -i testsrc=size=720x576:rate=25 -frames:v 2 -c:v libx264 -flags +ilme+ildct -x264-params tff=1 "
        "-bitexact -f h264");
    ASSERT_FALSE(progressive.empty());
    ASSERT_FALSE(interlaced.empty());
    const Bytes p = first_nal(testsupport::read_file(progressive), 7, false);
    const Bytes i = first_nal(testsupport::read_file(interlaced), 7, false);
    ASSERT_FALSE(p.empty());
    ASSERT_FALSE(i.empty());
    int32_t width = 0, height = 0;
    // Returns 0 for progressive and 1 for interlaced and writes the picture size. Null size
    // pointers are allowed, and a 3-byte or null SPS gives -1.
    EXPECT_EQ(ffi_sps_interlace(p.data(), p.size(), &width, &height), 0);
    EXPECT_EQ(width, 352);
    EXPECT_EQ(height, 200);
    EXPECT_EQ(ffi_sps_interlace(i.data(), i.size(), &width, &height), 1);
    EXPECT_EQ(width, 720);
    EXPECT_EQ(height, 576);
    EXPECT_EQ(ffi_sps_interlace(i.data(), i.size(), nullptr, nullptr), 1);
    EXPECT_EQ(ffi_sps_interlace(p.data(), 3, &width, &height), -1);
    EXPECT_EQ(ffi_sps_interlace(nullptr, 10, &width, &height), -1);
}

TEST_F(FfmpegSps, HlgTransferIsRewritten) {
    const std::string x265 = "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 2 -pix_fmt yuv420p10le -c:v libx265 "
                             "-x265-params log-level=none:colorprim=bt2020:colormatrix=bt2020nc:transfer=";
    const auto hlg = ffmpegfixtures::make("sps_hlg.hevc", x265 + "arib-std-b67 -bitexact -f hevc");
    const auto sdr = ffmpegfixtures::make("sps_sdr.hevc", x265 + "bt709 -bitexact -f hevc");
    ASSERT_FALSE(hlg.empty());
    ASSERT_FALSE(sdr.empty());
    const Bytes stream = testsupport::read_file(hlg);
    const Bytes sps = first_nal(stream, 33, true);
    ASSERT_FALSE(sps.empty());
    // The output buffer is 16 bytes longer than the SPS because the rewrite may change the length.
    // The call returns the rewritten length n.
    Bytes out(sps.size() + 16);
    const int64_t n = ffi_sps_rewrite_transfer(sps.data(), sps.size(), out.data(), out.size());
    ASSERT_GT(n, 2);
    out.resize(size_t(n));
    // The first two bytes, the HEVC NAL header, come through unchanged.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), Bytes(sps.begin(), sps.begin() + 2));
    // Only the 8 bits of the field differ once emulation prevention is removed.
    const Bytes before = bits::unescape_nal(std::span(sps).subspan(2));
    const Bytes after = bits::unescape_nal(std::span(out).subspan(2));
    ASSERT_EQ(before.size(), after.size());
    int differingBits = 0;
    for (size_t k = 0; k < before.size(); ++k) differingBits += __builtin_popcount(before[k] ^ after[k]);
    EXPECT_EQ(differingBits, 3);  // 18 = 00010010 becomes 14 = 00001110

    // ffprobe reads the rewritten stream as BT.2020 10-bit.
    Bytes patched;
    // Splices the rewritten SPS in place of the first occurrence of the original in the stream.
    const auto at = std::search(stream.begin(), stream.end(), sps.begin(), sps.end());
    ASSERT_NE(at, stream.end());
    patched.insert(patched.end(), stream.begin(), at);
    patched.insert(patched.end(), out.begin(), out.end());
    patched.insert(patched.end(), at + static_cast<std::ptrdiff_t>(sps.size()), stream.end());
    const auto patchedPath = testsupport::work_dir("utility_sps") / "patched.hevc";
    testsupport::write_file(patchedPath, std::string_view(reinterpret_cast<const char*>(patched.data()), patched.size()));
    std::string transfer;
    testsupport::run("ffprobe -v error -select_streams v -show_entries stream=color_transfer -of csv=p=0 " +
                         testsupport::shell_quote(patchedPath), &transfer);
    // Only the first ten characters are compared: the value and its newline.
    EXPECT_EQ(transfer.substr(0, 10), "bt2020-10\n");

    const Bytes sdrSps = first_nal(testsupport::read_file(sdr), 33, true);
    ASSERT_FALSE(sdrSps.empty());
    // A stream without the HLG transfer, an output buffer one byte short of n, a one-byte input
    // and a null output each return 0.
    EXPECT_EQ(ffi_sps_rewrite_transfer(sdrSps.data(), sdrSps.size(), out.data(), out.size()), 0);
    Bytes tight(size_t(n) - 1);
    EXPECT_EQ(ffi_sps_rewrite_transfer(sps.data(), sps.size(), tight.data(), tight.size()), 0);
    EXPECT_EQ(ffi_sps_rewrite_transfer(sps.data(), 1, out.data(), out.size()), 0);
    EXPECT_EQ(ffi_sps_rewrite_transfer(sps.data(), sps.size(), nullptr, 100), 0);
}

}  // namespace
