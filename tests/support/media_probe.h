// The ffprobe program's view of a media file, as the oracle for the demuxer tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProbedPacket {
    char type = '?';  // 'v' or 'a'
    int64_t ptsMs = 0;
    int64_t dtsMs = 0;
    bool keyframe = false;
    size_t size = 0;
};

// Every packet of the file in file order; empty when ffprobe fails.
std::vector<ProbedPacket> probe_packets(const std::filesystem::path& file);
// The same for a network address, with extra ffprobe input options (e.g. "-rtsp_transport tcp").
std::vector<ProbedPacket> probe_packets_of(const std::string& input, const std::string& options);

// Runs the ffmpeg program with the arguments (quiet, overwriting); answers true on success.
bool ffmpeg(const std::string& arguments);

}  // namespace testsupport
