// Video streams made by the ffmpeg program, ffprobe's view of them, and decoding checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "demux/frame.h"

namespace videofixtures {

struct ProbePacket {
    int64_t pts = -1;
    int64_t dts = -1;
    bool key = false;
};

// Encodes a lavfi test source with the given output options; answers the file, empty on failure.
std::filesystem::path make_video(const std::filesystem::path& dir, const std::string& fileName,
                                 const std::string& outputArgs, double seconds = 2.0,
                                 const std::string& source = "testsrc2=size=320x240:rate=25");

// ffprobe -show_packets of the first video stream; times in the stream's time base.
std::vector<ProbePacket> probe_packets(const std::filesystem::path& file);

// ffprobe -show_streams of the first video stream as key=value pairs.
std::map<std::string, std::string> probe_stream(const std::filesystem::path& file);

// Splits raw Annex B at access-unit delimiters (made with the aud=insert bitstream filter).
std::vector<std::vector<uint8_t>> split_at_delimiters(const std::vector<uint8_t>& annexb, bool h265);

struct DecodeResult {
    int frames = 0;
    std::string errors;  // the decoder's error output; empty when clean
};
// Writes the frames back as Annex B, each group's parameter sets before the first frame that
// names it, and decodes the file with ffmpeg.
DecodeResult decode_frames(const std::filesystem::path& dir, const FrameQueue& frames, bool h265,
                           const std::function<std::vector<std::vector<uint8_t>>(uint32_t)>& groupUnits);

// Decodes any file ffmpeg can read; counts the decoded video frames.
DecodeResult decode_file(const std::filesystem::path& file, const std::string& inputFormat = "");

}  // namespace videofixtures
