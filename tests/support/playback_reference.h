// Reference decodes by the ffmpeg program for the playback tests, and the fixtures they play.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// 640x360 H.264 with B-frames (25 fps, GOP 25) and stereo AAC at 48 kHz, 10 s. The audio is
// a pair of chirps, so no stretch of it repeats and PCM alignment is unambiguous.
std::filesystem::path ts_h264_aac_10s();
// H.264 with 5.1 AC-3, 3 s.
std::filesystem::path ts_h264_ac3_51();
// H.264 with MP2, 3 s.
std::filesystem::path ts_h264_mp2();
// The 10 s stream in an FLV container.
std::filesystem::path flv_h264_aac();

struct FrameLine {
    int64_t pts = -1;  // 90 kHz
    std::string md5;   // of the yuv420p planes
    bool operator==(const FrameLine&) const = default;
};

// ffmpeg -copyts -map 0:v -f framemd5, with pts in 90 kHz ticks.
std::vector<FrameLine> ffmpeg_frame_md5(const std::filesystem::path& file);
// ffmpeg -copyts -map 0:a -f s16le: the first audio stream as interleaved S16LE.
std::vector<uint8_t> ffmpeg_pcm(const std::filesystem::path& file);
// The interleaved-sample offset at which got appears whole inside reference, searching from
// the expected offset outwards; -1 when it appears nowhere.
int64_t pcm_offset(const std::vector<int16_t>& reference, const std::vector<int16_t>& got, int channels,
                   int64_t expected);
std::vector<int16_t> as_samples(const std::vector<uint8_t>& bytes);

}  // namespace testsupport
