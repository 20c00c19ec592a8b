/*
 * Builds subtitle menu labels, one per rendition in input order; master-playlist renditions are
 * reduced to name, language and hearing-impaired flag before the shared subpick labelling.
 */
#include "adaptive/hls_labels.h"

namespace hls {

std::vector<std::string> subtitle_track_labels(std::span<const subpick::RenditionInfo> renditions) {
    return subpick::rendition_labels(renditions);
}

std::vector<std::string> rendition_menu_labels(const std::vector<SubtitleRendition>& renditions) {
    std::vector<subpick::RenditionInfo> infos;
    for (const SubtitleRendition& r : renditions) infos.push_back({r.name, r.language, r.hearingImpaired});
    return subtitle_track_labels(infos);
}

}  // namespace hls
