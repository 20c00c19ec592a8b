// The video view on a real X server with Mesa's software OpenGL: a paused picture, as the view
// draws it and as the X server shows the window, is ffmpeg's picture of that time, and the
// bars around it are black.
#include <cmath>

#include "OutputPeers.h"
#include "ServedStreams.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

std::vector<uint8_t> rgbOf(const std::string& input, const std::string& filter = "") {
    std::string out;
    testsupport::run("ffmpeg -v error " + input + " " + filter + " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null", &out);
    return {out.begin(), out.end()};
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace

TEST_F(Served, PausedPictureInAWindowIsFfmpegsPicture) {
    obtest::VirtualDisplay display;
    ASSERT_TRUE(display.start()) << "Xvfb did not start";
    const Played played = play(url("play_h264_aac.ts"), "--window 640x480 --grab '{dir}/grab.png' --xshot '{dir}/x.png'",
                               // Mesa's driver, loaded and unloaded at run time, leaves blocks LeakSanitizer cannot
                               // name; they are not ours.
                               display.env() + "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 ");
    ASSERT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    int64_t pts = -1;
    for (const auto& event : played.events)
        if (event.starts_with("grabbed ")) pts = std::stoll(event.substr(8));
    ASSERT_GT(pts, 0);
    const auto reference = rgbOf("-copyts -i " + testsupport::shell_quote(*folder_ / "play_h264_aac.ts"),
                                 "-vf \"select='eq(pts\\," + std::to_string(pts) + ")'\" -fps_mode passthrough");
    ASSERT_EQ(reference.size(), 640u * 360u * 3u);
    for (const char* name : {"grab.png", "x.png"}) {
        const auto shown = rgbOf("-i " + testsupport::shell_quote(played.dir / name));
        ASSERT_EQ(shown.size(), 640u * 480u * 3u) << name;
        const size_t row = 640 * 3;
        // The 16:9 picture fills rows 60 to 419 of the 4:3 window.
        EXPECT_GE(psnr(shown.data() + 60 * row, reference.data(), reference.size()), 38.0) << name;
        const bool barsBlack = std::all_of(shown.begin(), shown.begin() + long(60 * row), [](uint8_t v) { return v == 0; }) &&
                               std::all_of(shown.begin() + long(420 * row), shown.end(), [](uint8_t v) { return v == 0; });
        EXPECT_TRUE(barsBlack) << name;
    }
}
