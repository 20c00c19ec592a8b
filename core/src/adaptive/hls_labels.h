// Subtitle menu labels of HLS (and HLS-with-renditions) presentations.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "adaptive/hls.h"
#include "demux/subpick.h"

namespace hls {

// One label per rendition, in rendition order; the readers describe each rendition by
// its name, language and hearing-impaired flag.
std::vector<std::string> subtitle_track_labels(std::span<const subpick::RenditionInfo> renditions);
// The same for the subtitle renditions of a master playlist.
std::vector<std::string> rendition_menu_labels(const std::vector<SubtitleRendition>& renditions);

}  // namespace hls
