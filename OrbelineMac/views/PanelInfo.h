// The information page's rows: what the engine reports about the running stream, one
// (title, value) pair a row, "—" where a value is missing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "enginecontract/PlayerEngine.h"

namespace ob {

using InfoRow = std::pair<std::string, std::string>;

// "25 fps" within 0.01 of a whole rate, else "29.97 fps".
std::string fpsText(double fps);
std::vector<InfoRow> infoRows(const PlaybackInfo& info);
// Indices whose title or value differ; only meaningful for lists of equal length.
std::vector<int> changedRows(const std::vector<InfoRow>& before, const std::vector<InfoRow>& after);

}  // namespace ob
