// Live channels of one solid colour each and a catch-up programme whose colour changes every
// minute, made by ffmpeg and served by the watch peer on 127.0.0.1, with the peer's logs of what
// it was asked for; and reading a played picture's colour. One peer per test program.
#pragma once

#include <QImage>
#include <QRgb>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "engine/TSOutput.h"
#include "ffmpeg_fixtures.h"
#include "peer_process.h"
#include "platform/gl/VideoView.h"
#include "platform/media/AudioSink.h"
#include "test_support.h"

namespace obtest {

struct Rgb {
    int r = 0, g = 0, b = 0;
};
inline bool near(QRgb pixel, Rgb want, int tolerance) {
    return std::abs(qRed(pixel) - want.r) <= tolerance && std::abs(qGreen(pixel) - want.g) <= tolerance &&
           std::abs(qBlue(pixel) - want.b) <= tolerance;
}
inline std::string describe(QRgb pixel) {
    return "(" + std::to_string(qRed(pixel)) + ", " + std::to_string(qGreen(pixel)) + ", " + std::to_string(qBlue(pixel)) + ")";
}

// The colours the channels show as decoded.
inline constexpr Rgb kShownRed{254, 0, 0}, kShownGreen{0, 255, 0}, kShownBlue{0, 0, 254};

// The minute colours of the catch-up programme: yellow, cyan, magenta, again and again.
inline Rgb minuteColour(int minute) {
    switch (minute % 3) {
    case 0: return {255, 255, 0};
    case 1: return {0, 255, 255};
    default: return {255, 0, 255};
    }
}

// Engines draw into video views and play into a silent sink.
inline void installWindowedOutputs() {
    ob::TSOutput::setSinkFactory([] { return std::make_unique<ob::plat::NullAudioSink>(); });
    ob::TSOutput::setViewFactory([](const std::shared_ptr<ob::plat::VideoRenderer>& renderer) -> QWidget* {
        auto* view = new ob::plat::VideoView();
        view->setSource(renderer);
        return view;
    });
}

// The picture the video view drew last, read at its centre.
inline QRgb shownCentre(QWidget* engineView) {
    auto* view = qobject_cast<ob::plat::VideoView*>(engineView);
    if (!view) return 0;
    const QImage image = view->grabShown();
    if (image.isNull()) return 0;
    return image.pixel(image.width() / 2, image.height() / 2);
}

// Serves live/red.ts, live/green.ts and live/blue.ts (60 s each, at their own pace) and answers a
// catch-up request (a query with utc=) from the minute of the programme it names.
class ColourStreams {
public:
    std::filesystem::path folder;
    int port = 0;
    int64_t programmeStart = 0;

    ~ColourStreams() { stop(); }

    // The failure, or nothing when the peer serves.
    std::string start(int64_t programmeStartedAt) {
        namespace fs = std::filesystem;
        programmeStart = programmeStartedAt;
        folder = ob::test::scratch("watch_served");
        const std::string live = " -f lavfi -i anullsrc=r=48000:cl=stereo -c:v libx264 -preset ultrafast -tune zerolatency -g 25 "
                                 "-pix_fmt yuv420p -c:a aac -b:a 32k -t 60 -shortest -f mpegts";
        for (const auto& [file, colour] : std::vector<std::pair<std::string, std::string>>{
                 {"red.ts", "red"}, {"green.ts", "0x00FF00"}, {"blue.ts", "blue"}}) {
            const fs::path made = ffmpegfixtures::make("watch_" + file, "-f lavfi -i color=c=" + colour + ":s=320x180:r=25" + live);
            if (made.empty()) return "ffmpeg could not make " + file;
            fs::copy_file(made, folder / file, fs::copy_options::overwrite_existing);
        }
        const fs::path programme = ffmpegfixtures::make(
            "watch_programme.ts",
            "-f lavfi -i \"color=c=black:s=160x90:r=25:d=60,format=rgb24,"
            "geq=r='if(eq(mod(floor(T/3),3),1),0,255)':g='if(eq(mod(floor(T/3),3),2),0,255)':b='if(eq(mod(floor(T/3),3),0),0,255)'\"" +
                live);
        if (programme.empty()) return "ffmpeg could not make the programme";
        fs::copy_file(programme, folder / "programme.ts", fs::copy_options::overwrite_existing);
        // The peer itself must be the one listening: with test programs starting side by side,
        // another one's server may have taken the port picked a moment before, and answer.
        port = testsupport::start_on_free_port(
            [&](uint16_t free) {
                const bool started = server_.start("exec python3 " + testsupport::shell_quote(ORBELINE_VIEWS_TEST_DIR "/watch_server.py") + " " +
                                                       std::to_string(free) + " " + testsupport::shell_quote(folder) + " " +
                                                       std::to_string(programmeStart),
                                                   (folder / "server.log").string());
                return started ? server_.pid() : -1;
            },
            [&] { return server_.running(); }, [&] { server_.stop(); }, 60000);
        if (port == 0) return "the peer did not start";
        return {};
    }
    void stop() { server_.stop(); }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }

    // The catch-up times the peer was asked for, in order.
    std::vector<int64_t> asked() const {
        std::vector<int64_t> times;
        for (const auto& entry : log("asked")) times.push_back(entry.value("utc", int64_t(0)));
        return times;
    }
    // The catch-up requests, in order: each one's path and its whole query.
    std::vector<std::pair<std::string, std::string>> replays() const {
        std::vector<std::pair<std::string, std::string>> requests;
        for (const auto& entry : log("asked")) requests.emplace_back(entry.value("path", ""), entry.value("query", ""));
        return requests;
    }
    // How many connections for the path the peer has had opened, and how many of them it saw
    // closed by the client.
    std::pair<int, int> connections(const std::string& path) const {
        std::pair<int, int> counts;
        for (const auto& entry : log("connections")) {
            if (entry.value("path", "") != path) continue;
            const std::string event = entry.value("event", "");
            if (event == "open") ++counts.first;
            if (event == "closed") ++counts.second;
        }
        return counts;
    }

private:
    nlohmann::json log(const std::string& which) const {
        std::string out;
        testsupport::run("curl -s " + testsupport::shell_quote(url(which)), &out);
        const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
        return parsed.is_array() ? parsed : nlohmann::json::array();
    }

    testsupport::ChildProcess server_;
};

}  // namespace obtest
