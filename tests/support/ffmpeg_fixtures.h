// Test streams made by the ffmpeg program, and ffprobe's view of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ffmpegfixtures {

// True when both ffmpeg and ffprobe are on PATH.
bool available();

// Runs ffmpeg with the given arguments (inputs, codecs, format) writing to <work>/<name>, once:
// a file made earlier by the same arguments is reused. Answers the path, or empty on failure.
std::filesystem::path make(const std::string& name, const std::string& arguments);

// Ready-made transport streams (a few seconds, bitexact). Empty path when ffmpeg failed.
// H.264 with B-frames (25 fps, GOP 25) and AAC (48 kHz, one frame per PES).
std::filesystem::path ts_h264_aac();
// H.265 and AC-3.
std::filesystem::path ts_h265_ac3();
// H.264 with two audio tracks: AAC "eng" and MP2 "chi".
std::filesystem::path ts_h264_two_audio();

struct ProbeStream {
    int index = 0;
    std::string codecType;  // "video", "audio", ...
    std::string codecName;  // "h264", "aac", ...
    int pid = 0;
};

struct ProbePacket {
    int streamIndex = 0;
    int64_t pts = -1;  // -1 when ffprobe shows N/A
    int64_t dts = -1;
    uint64_t size = 0;
    bool keyframe = false;
};

struct Probe {
    std::vector<ProbeStream> streams;
    std::vector<ProbePacket> packets;
    // Packets of the stream with this PID, in file order.
    std::vector<ProbePacket> packets_of_pid(int pid) const;
};

// ffprobe -show_streams -show_packets of the file.
Probe probe(const std::filesystem::path& file);

}  // namespace ffmpegfixtures
