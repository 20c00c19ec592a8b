// The application's fixed number texts under a decimal-comma process locale, which Qt takes from
// the environment at start-up: the panel's rates, the player's bit rate, the diagnostics status
// line and the device report's screen scale come out as in the C locale.
#include <gtest/gtest.h>


#include "bridge/I18n.h"
#include "decimal_comma_locale.h"
#include "diag/DiagReport.h"
#include "player/PlayerDiag.h"
#include "player/PlayerFormat.h"
#include "views/PanelInfo.h"

namespace ob {
namespace {

std::string panelRow(const PlaybackInfo& info, const std::string& title) {
    for (const auto& [rowTitle, value] : infoRows(info))
        if (rowTitle == title) return value;
    return "?";
}

PlaybackInfo playing() {
    PlaybackInfo info;
    info.engine = "内核";
    info.width = 1920;
    info.height = 1080;
    info.interlaced = true;
    info.fps = 29.97;
    info.bitrate = 2'500'000;
    info.sampleRate = 44100;
    return info;
}

TEST(DecimalComma, NumberTextsAreTheCLocales) {
    testsupport::expect_c_locale_answers({
        {"bit rate with a decimal", [] { return formatBitrate(2'500'000); }, "2.5 Mbps"},
        {"whole bit rate", [] { return formatBitrate(12'345'678); }, "12 Mbps"},
        {"kilobits", [] { return formatBitrate(640'000); }, "640 kbps"},
        {"frame rate", [] { return fpsText(29.97); }, "29.97 fps"},
        {"whole frame rate", [] { return fpsText(59.994); }, "60 fps"},
        {"panel bit rate", [] { return panelRow(playing(), tr("码率")); }, "2.5 Mbps"},
        {"panel sample rate", [] { return panelRow(playing(), tr("音频")); }, "44.1 kHz"},
        {"status line", [] { return Diag::statusText(playing(), Diag::AppPresence::active); },
         "内核 · 1920×1080i 29.97 帧 · 解码未知 · 2.5 Mbps · 温度 ?"},
        {"fractional scale", [] { return Diag::scaleText(1.25); }, "1.25"},
        {"whole scale", [] { return Diag::scaleText(2); }, "2.0"},
        {"screen", [] { return Diag::screenText(Diag::ScreenFacts{2880, 1620, 60, 1.5, 1}); },
         "2880×1620@60 Hz，缩放 1.5，共 1 块"},
    });
}

}  // namespace
}  // namespace ob
