#include "adaptive/hls_labels.h"

namespace hls {

std::vector<std::string> subtitle_track_labels(std::span<const subpick::RenditionInfo> renditions) {
    return subpick::rendition_labels(renditions);
}

}  // namespace hls
