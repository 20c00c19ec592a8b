// Interlaced H.264 fixtures made by ffmpeg from progressive 50p sources: each pair of source
// pictures becomes one frame whose two fields hold them, in either field order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg_fixtures.h"
#include "test_support.h"

namespace obtest {

enum class FieldOrder { top, bottom };

// `source` is a lavfi graph of a 50p picture source; `size` like "352x288".
inline std::filesystem::path interlacedStream(const std::string& name, const std::string& source, FieldOrder order,
                                              double seconds, const std::string& extra = "") {
    // libx264 takes the field order from its own option, not from the pictures' flags.
    const std::string weave = order == FieldOrder::top ? "tinterlace=interleave_top,setfield=tff -x264-params tff=1"
                                                       : "tinterlace=interleave_bottom,setfield=bff -x264-params bff=1";
    return ffmpegfixtures::make(name, "-f lavfi -i " + testsupport::shell_quote(source) + " -t " + std::to_string(seconds) + " -vf " + weave +
                                          " -c:v libx264 -flags +ilme+ildct -crf 12 -g 25 -bf 2 " + extra +
                                          " -an -f mpegts");
}

inline std::string testPicture(const std::string& size) { return "testsrc2=s=" + size + ":r=50"; }
// Bars moving up: vertical motion is the hard case for a field rebuild.
inline std::string scrollingBars(const std::string& size) {
    return "smptehdbars=s=" + size + ":r=50,scroll=vertical=0.01";
}

// ffprobe's field order of the first video stream ("tt", "bb", "progressive", ...).
inline std::string probedFieldOrder(const std::filesystem::path& file) {
    std::string out;
    testsupport::run("ffprobe -v error -select_streams v:0 -show_entries stream=field_order -of csv=p=0 " +
                         testsupport::shell_quote(file),
                     &out);
    // A transport stream lists the stream under its programme too: the first line answers.
    return out.substr(0, out.find_first_of("\r\n"));
}

// ffmpeg's own decode of the file, as NV12 pictures of width x height one after another, every
// decoded picture once (no frame-rate conversion repeating or dropping any).
inline std::vector<std::vector<uint8_t>> ffmpegNV12(const std::filesystem::path& file, int width, int height) {
    const auto raw = ffmpegfixtures::make(file.filename().string() + ".nv12",
                                          "-i " + testsupport::shell_quote(file) + " -fps_mode passthrough -f rawvideo -pix_fmt nv12");
    const auto bytes = testsupport::read_file(raw);
    const size_t size = size_t(width) * size_t(height) + size_t(2 * ((width + 1) / 2)) * size_t((height + 1) / 2);
    std::vector<std::vector<uint8_t>> pictures;
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        pictures.emplace_back(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + size));
    return pictures;
}

}  // namespace obtest
