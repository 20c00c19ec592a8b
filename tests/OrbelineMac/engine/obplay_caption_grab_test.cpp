// Bitmap captions as obplay shows them in a window on a real X server with Mesa's software
// OpenGL: while a DVB and a PGS bitmap show, the window is grabbed, and its caption region is
// ffmpeg's overlay filter's rendering of the same subtitle on the same frame (blended in RGB, as
// the window does), both scaled to the window's picture rectangle.
#include <algorithm>
#include <cmath>
#include <regex>

#include "OutputPeers.h"
#include "ServedStreams.h"
#include "media_probe.h"
#include "pgs_fixtures.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

// The window is half the canvas, 16:9 like the picture, which fills it.
constexpr int kWindowWidth = 960, kWindowHeight = 540;

std::vector<uint8_t> rgbOf(const std::string& arguments) {
    std::string out;
    testsupport::run("ffmpeg -v error " + arguments + " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null", &out);
    return {out.begin(), out.end()};
}

// PSNR of a rectangle of two rgb24 pictures of the window's size.
double regionPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int x, int y, int width, int height) {
    double sum = 0;
    for (int row = y; row < y + height; ++row) {
        for (int at = (row * kWindowWidth + x) * 3; at < (row * kWindowWidth + x + width) * 3; ++at) {
            const double d = double(a[size_t(at)]) - double(b[size_t(at)]);
            sum += d * d;
        }
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / (double(width) * height * 3)));
}

// Ten seconds of a moving picture on the 1920x1080 canvas of the hand-made PGS sets (grey only,
// so that the window's colour conversion and ffmpeg's agree whatever matrix each takes), with
// sound, a DVB track (ffmpeg's dvbsub encoding of the sets) and the PGS sets as a track of their
// own: each bitmap shows from 4 s to 8 s on the picture's timeline. The player demuxes ahead of
// what it shows, and a track chosen after its caption's packet went by misses that caption: the
// 4 s leave the choice, made when the first picture shows, room on a loaded machine (the first
// picture has come 1.6 s after the request there).
fs::path captionedStream() {
    const fs::path made = testsupport::work_dir("caption_grab") / "captioned-4s-8s.ts";
    if (fs::exists(made)) return made;
    const std::string pid = std::to_string(::getpid());
    const fs::path dvb = testsupport::work_dir("caption_grab") / ("dvb-" + pid + ".ts");
    const auto sets = std::vector{testsupport::pgs_shown_set(1920, 1080, 360000, 1),
                                  testsupport::pgs_clearing_set(1920, 1080, 720000, 2)};
    const std::string inputs = "-f lavfi -i testsrc2=s=1920x1080:r=25 -f lavfi -i sine=frequency=440:sample_rate=48000";
    const std::string options = "-t 10 -map 0:v -map 1:a -map 2:s -vf format=gray,format=yuv420p -c:v libx264 "
                                "-preset ultrafast -bf 0 -g 25 -c:a aac -b:a 64k -bitexact -metadata:s:s:0 language=chi "
                                "-copyts -muxdelay 0 -muxpreload 0";
    if (!testsupport::dvb_transport_stream(sets, dvb, inputs, options)) return {};
    const auto muxed = testsupport::with_pgs_track(testsupport::read_file(dvb), sets);
    fs::remove(dvb);
    if (muxed.empty()) return {};
    const fs::path part = made.string() + ".part" + pid;
    testsupport::write_file(part, std::string_view(reinterpret_cast<const char*>(muxed.data()), muxed.size()));
    fs::rename(part, made);
    return made;
}

struct GrabCase {
    const char* name;
    int menuIndex;       // the track in obplay's subtitle menu
    int subtitleStream;  // the same track among ffmpeg's subtitle streams
};

void PrintTo(const GrabCase& grabCase, std::ostream* os) { *os << grabCase.name; }

class CaptionGrab : public Served, public testing::WithParamInterface<GrabCase> {
protected:
    static void SetUpTestSuite() {
        Served::SetUpTestSuite();
        if (HasFatalFailure()) return;
        const fs::path stream = captionedStream();
        ASSERT_FALSE(stream.empty());
        fs::copy_file(stream, *folder_ / "captioned.ts", fs::copy_options::skip_existing);
        display_ = new obtest::VirtualDisplay();
        ASSERT_TRUE(display_->start()) << "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
        Served::TearDownTestSuite();
    }
    static inline obtest::VirtualDisplay* display_ = nullptr;
};

TEST_P(CaptionGrab, CaptionRegionIsFfmpegsOverlay) {
    const Played played = play(url("paced/captioned.ts"),
                               "--window " + std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight) +
                                   " --select subtitle:" + std::to_string(GetParam().menuIndex) +
                                   "@0 --grab-on-caption --grab-after 0.5 --grab '{dir}/grab.png' --xshot '{dir}/x.png'",
                               // Mesa's driver, loaded and unloaded at run time, leaves blocks LeakSanitizer cannot
                               // name; they are not ours.
                               display_->env() + "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 ");
    ASSERT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    // The menu lists both tracks ("chi" the DVB one, "eng" the PGS one) with the chosen one selected.
    const std::string menu = "menu subtitle " + std::to_string(GetParam().menuIndex) + " 中文|英文";
    EXPECT_NE(std::find(played.events.begin(), played.events.end(), menu), played.events.end())
        << testing::PrintToString(played.events);
    // The bitmap reached the window before the grab, and the grabbed picture is within its time.
    int64_t grabbed = -1;
    std::smatch caption;
    const std::regex shown("^subtitleImage ([0-9]+)x([0-9]+)\\+([0-9]+)\\+([0-9]+) on 1920x1080 @ .*$");
    for (const auto& event : played.events) {
        if (event.starts_with("grabbed ")) grabbed = std::stoll(event.substr(8));
        if (grabbed < 0 && caption.empty()) std::regex_match(event, caption, shown);
    }
    ASSERT_FALSE(caption.empty()) << testing::PrintToString(played.events);
    ASSERT_GE(grabbed, 360000) << testing::PrintToString(played.events);
    ASSERT_LT(grabbed, 720000);

    // ffmpeg's overlay of the same subtitle track on the frame of that time, counted from the
    // first picture in ffprobe's view (the filter's own timestamps depend on which other streams
    // ffmpeg decodes alongside).
    const auto probe = ffmpegfixtures::probe(*folder_ / "captioned.ts");
    int64_t firstPicture = -1;
    for (const auto& packet : probe.packets)
        if (probe.streams.at(size_t(packet.streamIndex)).codecType == "video" && firstPicture < 0) firstPicture = packet.pts;
    ASSERT_GE(firstPicture, 0);
    ASSERT_EQ((grabbed - firstPicture) % 3600, 0) << grabbed;
    const std::string filter = "[0:v][0:s:" + std::to_string(GetParam().subtitleStream) + "]overlay=format=rgb,select='eq(n\\," +
                               std::to_string((grabbed - firstPicture) / 3600) + ")',scale=" + std::to_string(kWindowWidth) + ":" +
                               std::to_string(kWindowHeight) + ":flags=area";
    const auto reference = rgbOf("-i " + testsupport::shell_quote(*folder_ / "captioned.ts") + " -filter_complex \"" + filter +
                                 "\" -fps_mode passthrough");
    ASSERT_EQ(reference.size(), size_t(kWindowWidth) * kWindowHeight * 3) << "no frame at " << grabbed;
    const auto window = rgbOf("-i " + testsupport::shell_quote(played.dir / "x.png"));
    ASSERT_EQ(window.size(), reference.size());

    // The caption's rectangle on the canvas, scaled to the picture's (the whole window).
    const double scale = double(kWindowWidth) / 1920;
    const int x = int(std::stoi(caption[3]) * scale), y = int(std::stoi(caption[4]) * scale);
    const int width = int(std::stoi(caption[1]) * scale + 0.5), height = int(std::stoi(caption[2]) * scale + 0.5);
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    const double psnr = regionPsnr(window, reference, x, y, width, height);
    const double above = regionPsnr(window, reference, 0, 0, kWindowWidth, 100);
    std::cout << GetParam().name << " caption region " << width << "x" << height << "+" << x << "+" << y << " PSNR " << psnr
              << " dB, picture above it " << above << " dB\n";
    EXPECT_GE(psnr, 30.0);
    // A region of the picture without the caption agrees too: both sides show the same frame.
    EXPECT_GE(above, 30.0);
    // The view's own picture, without the caption layer, is far from it there: the region holds
    // the caption.
    const auto picture = rgbOf("-i " + testsupport::shell_quote(played.dir / "grab.png"));
    ASSERT_EQ(picture.size(), reference.size());
    EXPECT_LT(regionPsnr(picture, reference, x, y, width, height), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Tracks, CaptionGrab,
                         testing::Values(GrabCase{"dvb", 0, 0}, GrabCase{"pgs", 1, 1}),
                         [](const testing::TestParamInfo<GrabCase>& info) { return std::string(info.param.name); });

}  // namespace
