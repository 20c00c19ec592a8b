// The pieces of the device report that depend on nothing but their inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ob::Diag {

struct ScreenFacts {
    int pixelWidth = 0, pixelHeight = 0;  // the main screen's size times its scale, truncated
    int framesPerSecond = 0;
    double scale = 1;
    int screens = 1;
};

// "2560×1440@60 Hz，缩放 2.0，共 2 块", or "没有" without a main screen.
std::string screenText(const std::optional<ScreenFacts>& screen);
// The scale in the shortest decimal form that keeps one fractional digit: 2.0, 1.25.
std::string scaleText(double scale);
// "Asia/Kolkata（UTC+05:30）"; offsets from −59 s up are written with "+".
std::string timeZoneText(std::string_view identifier, long offsetSeconds);
// The six report lines from their facts.
struct ReportFacts {
    std::string appVersion, bundleVersion, coreVersion;
    std::string model, systemName;
    long processors = 0;
    unsigned long long memoryBytes = 0;
    std::optional<ScreenFacts> screen;
    std::string engine;
    bool deinterlace = false, zapFreeze = false;
    std::string timeZone;
};
std::string reportText(const ReportFacts& facts);

}  // namespace ob::Diag
