// Menu labels of the demuxer's subtitle tracks.
#include "demux/subpick.h"
#include "demux/ts.h"

namespace ts {

std::string subtitle_track_label(std::span<const SubtitleTrack> tracks, size_t index) {
    std::vector<subpick::SubtitleTrackInfo> infos;
    infos.reserve(tracks.size());
    for (const SubtitleTrack& track : tracks) infos.push_back({track.language, track.hearingImpaired});
    return subpick::subtitle_label(infos, index);
}

}  // namespace ts
