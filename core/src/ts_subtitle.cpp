// Hand-over of the selected subtitle track's PES to its bitmap decoder, and the language lookup.
#include "ts.h"

namespace ts {

void decode_subtitle_pes(TsDemuxer& demuxer) {
    if (!demuxer.subtitleDecoder) return;
    ++demuxer.subtitleDecoder->decodedPesCount;
    demuxer.subtitleDecoder->pes.clear();
}

std::optional<size_t> find_subtitle_by_language(const TsDemuxer& demuxer) {
    if (!demuxer.preferredSubtitleLanguage) return std::nullopt;
    // Until track labels exist, a preference matches a track's language code exactly.
    for (size_t i = 0; i < demuxer.subtitleTracks.size(); ++i) {
        if (demuxer.subtitleTracks[i].language == *demuxer.preferredSubtitleLanguage) return i;
    }
    return std::nullopt;
}

}  // namespace ts
