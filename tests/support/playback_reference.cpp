/*
 * Reference results the playback tests compare against: fixture streams made by ffmpeg from lavfi
 * test sources, ffmpeg's own decode of a file as per-frame pts and md5 lines or as raw S16LE
 * audio, and a search that places a decoded stretch of PCM inside the reference. The fixtures
 * share one video source, one stereo chirp and one H.264 setting, and differ only in audio codec,
 * length and container.
 */
#include "playback_reference.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "ffmpeg_fixtures.h"
#include "test_support.h"

namespace testsupport {

namespace {
constexpr const char* kVideo = "-f lavfi -i testsrc2=s=640x360:r=25 ";
constexpr const char* kChirp =
    "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*(200+50*t)*t)|0.4*sin(2*PI*(300+30*t)*t):s=48000\" ";
// Two B-frames make presentation order differ from decode order, and a GOP of 25 at 25 fps gives a
// keyframe each second.
constexpr const char* kH264 = "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -bitexact ";
}  // namespace

std::filesystem::path ts_h264_aac_10s() {
    return ffmpegfixtures::make("play_h264_aac.ts", std::string(kVideo) + kChirp + kH264 +
                                                        "-c:a aac -b:a 128k -t 10 -f mpegts");
}

std::filesystem::path ts_h264_ac3_51() {
    return ffmpegfixtures::make(
        "play_h264_ac3.ts", std::string(kVideo) +
                                "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*(200+40*t)*t)|0.3*sin(2*PI*310*t)|"
                                "0.3*sin(2*PI*420*t)|0.2*sin(2*PI*55*t)|0.3*sin(2*PI*530*t)|0.3*sin(2*PI*640*t):"
                                "s=48000:c=5.1\" " +
                                kH264 + "-c:a ac3 -t 3 -f mpegts");
}

std::filesystem::path ts_h264_mp2() {
    return ffmpegfixtures::make("play_h264_mp2.ts",
                                std::string(kVideo) + kChirp + kH264 + "-c:a mp2 -t 3 -f mpegts");
}

std::filesystem::path flv_h264_aac() {
    return ffmpegfixtures::make("play_h264_aac.flv", std::string(kVideo) + kChirp + kH264 +
                                                         "-c:a aac -b:a 128k -t 10 -f flv");
}

std::vector<FrameLine> ffmpeg_frame_md5(const std::filesystem::path& file) {
    std::string out;
    // -copyts keeps the file's own timestamps and passthrough keeps every frame as decoded, with
    // none dropped or repeated, so the lines pair one for one with the player's frames.
    run("ffmpeg -v error -copyts -i " + testsupport::shell_quote(file) +
            " -map 0:v -fps_mode passthrough -enc_time_base 1/90000 -f framemd5 -",
        &out);
    std::vector<FrameLine> lines;
    std::istringstream text(out);
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ',')) fields.push_back(field.substr(field.find_first_not_of(' ')));
        // framemd5 lines read stream, dts, pts, duration, size, hash; comment lines and shorter
        // lines are skipped.
        if (fields.size() < 6) continue;
        lines.push_back(FrameLine{std::stoll(fields[2]), fields[5]});
    }
    return lines;
}

std::vector<uint8_t> ffmpeg_pcm(const std::filesystem::path& file) {
    std::string out;
    run("ffmpeg -v error -copyts -i " + testsupport::shell_quote(file) + " -map 0:a:0 -f s16le -", &out);
    return {out.begin(), out.end()};
}

std::vector<int16_t> as_samples(const std::vector<uint8_t>& bytes) {
    // An odd final byte is dropped: 5 bytes give 2 samples.
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

int64_t pcm_offset(const std::vector<int16_t>& reference, const std::vector<int16_t>& got, int channels,
                   int64_t expected) {
    if (got.empty() || got.size() > reference.size() || channels <= 0) return -1;
    const auto last = int64_t(reference.size() - got.size());
    // The start is rounded down to a whole frame of samples and kept in range: with channels 2, a
    // reference of 100 and got of 10 samples, an expected 41 becomes 40 and the search tries 40,
    // 42, 38, 44, 36 and so on.
    expected = std::clamp<int64_t>(expected - expected % channels, 0, last);
    auto matches = [&](int64_t at) {
        return std::memcmp(reference.data() + at, got.data(), got.size() * sizeof(int16_t)) == 0;
    };
    for (int64_t step = 0; step <= last; step += channels) {
        if (expected + step <= last && matches(expected + step)) return expected + step;
        if (step > 0 && expected - step >= 0 && matches(expected - step)) return expected - step;
        // Both directions have run past the ends, so no offset is left to try.
        if (expected + step > last && expected - step < 0) break;
    }
    return -1;
}

}  // namespace testsupport
