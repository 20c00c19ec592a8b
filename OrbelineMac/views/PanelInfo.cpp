/*
 * Turns the engine's playback report into the information page's (title, value) rows and finds
 * which rows differ between two such lists. Rows follow a fixed order. The deinterlace and note
 * rows are inserted only when their value exists, and the engine's extra rows come last, so two
 * reports can give lists of different lengths.
 */
#include "views/PanelInfo.h"

#include <cmath>

#include "bridge/I18n.h"
#include "platform/text/NumberText.h"
#include "player/PlayerFormat.h"

namespace ob {

namespace {

constexpr const char* kMissing = "—";

}  // namespace

std::string fpsText(double fps) {
    const double whole = std::round(fps);
    // Example: 25.004 is within 0.01 of 25 and prints with no decimals; 29.97 is 0.03 off and
    // prints with two.
    if (std::fabs(fps - whole) < 0.01) return plat::fixedText(whole, 0) + " fps";
    return plat::fixedText(fps, 2) + " fps";
}

std::vector<InfoRow> infoRows(const PlaybackInfo& info) {
    std::vector<InfoRow> rows;
    rows.emplace_back(tr("分辨率"), info.height >= 1
                                        ? std::to_string(info.width) + " × " + std::to_string(info.height)
                                        : kMissing);
    rows.emplace_back(tr("编码"), info.videoCodec.value_or(kMissing));
    // interlaced is an optional bool: empty gives the dash, true the interlaced word, false the
    // progressive word.
    rows.emplace_back(tr("扫描"), !info.interlaced ? std::string(kMissing) : *info.interlaced ? tr("隔行") : tr("逐行"));
    rows.emplace_back(tr("帧率"), info.fps ? fpsText(*info.fps) : kMissing);
    if (info.deinterlaceRate) rows.emplace_back(tr("去隔行"), std::to_string(*info.deinterlaceRate) + " fps");
    rows.emplace_back(tr("码率"), info.bitrate ? formatBitrate(*info.bitrate) : kMissing);
    // A software reason wins; the hardware word shows only when the engine reports exactly true,
    // otherwise the dash.
    rows.emplace_back(tr("解码"), info.softwareReason ? tr("软解") : info.hardwareCapable == true ? tr("硬解") : kMissing);
    std::vector<std::string> audio;
    if (info.audioCodec) audio.push_back(I18n::translate(*info.audioCodec));
    if (info.audioChannels) audio.push_back(std::to_string(*info.audioChannels) + " ch");
    // The sample rate in Hz is shown in kHz: 48000 gives 48 kHz.
    if (info.sampleRate) audio.push_back(plat::generalText(double(*info.sampleRate) / 1000.0) + " kHz");
    std::string audioText;
    // The present audio parts are joined with " · ", with no separator before the first; with none
    // the row shows the dash.
    for (const std::string& part : audio) audioText += (audioText.empty() ? "" : " · ") + part;
    rows.emplace_back(tr("音频"), audioText.empty() ? kMissing : audioText);
    rows.emplace_back(tr("播放方式"), info.engine.empty() ? kMissing : info.engine);
    if (info.softwareReason) rows.emplace_back(tr("说明"), I18n::translate(*info.softwareReason));
    for (const PlaybackInfoRow& extra : info.extra)
        rows.emplace_back(I18n::translate(extra.title), I18n::translate(extra.value));
    return rows;
}

std::vector<int> changedRows(const std::vector<InfoRow>& before, const std::vector<InfoRow>& after) {
    std::vector<int> changed;
    // Only the common prefix is compared, so rows past the end of the shorter list are never
    // reported.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        if (before[i] != after[i]) changed.push_back(int(i));
    return changed;
}

}  // namespace ob
