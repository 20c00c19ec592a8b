// Hand-over of the selected subtitle track's PES to its bitmap decoder, and the language lookup.
#include "demux/subpick.h"
#include "demux/ts.h"

namespace ts {

void decode_subtitle_pes(TsDemuxer& demuxer) {
    if (!demuxer.subtitleDecoder) return;
    ++demuxer.subtitleDecoder->decodedPesCount;
    demuxer.subtitleDecoder->pes.clear();
}

std::optional<size_t> find_subtitle_by_language(const TsDemuxer& demuxer) {
    if (!demuxer.preferredSubtitleLanguage) return std::nullopt;
    std::vector<std::string> labels;
    labels.reserve(demuxer.subtitleTracks.size());
    for (size_t i = 0; i < demuxer.subtitleTracks.size(); ++i)
        labels.push_back(subtitle_track_label(demuxer.subtitleTracks, i));
    return subpick::pick_owned_label(labels, *demuxer.preferredSubtitleLanguage);
}

}  // namespace ts
