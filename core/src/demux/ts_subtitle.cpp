// Hand-over of the selected subtitle track's PES to its bitmap decoder, and the language lookup.
#include "demux/subpick.h"
#include "demux/ts.h"

namespace ts {

namespace {

constexpr size_t kPesHeaderBytes = 9;

// The PES header both bitmap variants share; the payload goes to the variant's decoder with the
// packet's unwrapped PTS, or -1 when it has none.
void decode_pes(SubtitleDecoder& s) {
    const std::vector<uint8_t>& pes = s.pes;
    if (pes.size() < kPesHeaderBytes || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
    const size_t declared = size_t(pes[4]) << 8 | pes[5];
    const size_t end = declared != 0 && pes.size() >= declared + 6 ? declared + 6 : pes.size();
    const size_t headerLength = pes[8];
    const size_t payloadStart = kPesHeaderBytes + headerLength;
    if (payloadStart > end) return;
    int64_t pts = -1;
    if ((pes[7] & 0x80) && headerLength >= 5) pts = unwrap_timestamp(s.ptsWrap, read_pts(pes.data()));
    const Bytes payload(pes.data() + payloadStart, end - payloadStart);
    if (auto* pgsDecoder = std::get_if<pgs::PgsDecoder>(&s.state)) {
        pgs::decode_payload(*pgsDecoder, payload, pts);
    } else {
        dvbsub::decode_payload(std::get<dvbsub::DvbDecoder>(s.state), payload, pts);
    }
}

}  // namespace

void decode_subtitle_pes(TsDemuxer& demuxer) {
    if (!demuxer.subtitleDecoder) return;
    decode_pes(*demuxer.subtitleDecoder);
    demuxer.subtitleDecoder->pes.clear();
}

std::deque<pgs::SubtitleImage>& subtitle_images(SubtitleDecoder& decoder) {
    return std::visit([](auto& state) -> std::deque<pgs::SubtitleImage>& { return state.images; }, decoder.state);
}

const std::deque<pgs::SubtitleImage>& subtitle_images(const SubtitleDecoder& decoder) {
    return std::visit([](const auto& state) -> const std::deque<pgs::SubtitleImage>& { return state.images; },
                      decoder.state);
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
