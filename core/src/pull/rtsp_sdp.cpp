// Reading the SDP of a DESCRIBE answer into the session's tracks.
#include <algorithm>

#include "base/textutil.h"
#include "demux/es_audio.h"
#include "pull/rtsp.h"

namespace rtsp {
namespace {

// One SDP media description: the text after "m=" and, in order, every "a=" line that followed it
// up to the next "m=" line, each stored without its two-character prefix.
struct MediaSection {
    std::string mLine;
    std::vector<std::string> attributes;
};

// Only ASCII a–z change, so encoding names such as "h264" or "mpeg4-generic" compare against
// upper-case constants however the server cased them.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

// Splits on any run of whitespace and drops empty tokens. The views point into text, so text must
// outlive the result. "video 0 RTP/AVP 96" gives four tokens, with the first payload type at index
// 3.
std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    while (pos < text.size()) {
        pos = text.find_first_not_of(kSpace, pos);
        if (pos == std::string_view::npos) break;
        const size_t end = text.find_first_of(kSpace, pos);
        tokens.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return tokens;
}

// Returns the trimmed remainder of the first attribute beginning with prefix, or an empty string
// when none does. Callers end the prefix with a space ("rtpmap:96 ") so that payload type 96 does
// not also match "rtpmap:960".
std::string attribute(const MediaSection& section, std::string_view prefix) {
    for (const auto& a : section.attributes)
        if (std::string_view(a).starts_with(prefix)) return std::string(trim(std::string_view(a).substr(prefix.size())));
    return {};
}

// Splits a comma list of base64 units. Pieces that fail to decode or decode to nothing are dropped
// rather than failing the whole list, so "Z0IA,,aM4=" yields two units.
std::vector<std::vector<uint8_t>> decode_sets(std::string_view list) {
    std::vector<std::vector<uint8_t>> sets;
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(',', start);
        auto unit = base64_decode(list.substr(start, end - start));
        if (unit && !unit->empty()) sets.push_back(std::move(*unit));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return sets;
}

// The AudioSpecificConfig inside an LATM StreamMuxConfig given out of band.
std::vector<uint8_t> latm_config(const std::vector<uint8_t>& mux) {
    // With audioMuxVersion 0 the config starts 15 bits in, so shift is 7 for every i and each
    // output byte takes the low 7 bits of one input byte and the top bit of the next. A set first
    // bit means another layout and yields nothing. Six input bytes give (48 - 15) / 8 = 4 output
    // bytes.
    if (mux.size() < 2 || (mux[0] & 0x80)) return {};
    const size_t count = (8 * mux.size() - 15) / 8;
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = 15 + 8 * i;
        const size_t byte = bit / 8, shift = bit % 8;
        const unsigned hi = mux[byte], lo = byte + 1 < mux.size() ? mux[byte + 1] : 0;
        out[i] = static_cast<uint8_t>(((hi << 8) | lo) >> (8 - shift));
    }
    return out;
}

}  // namespace

// Rebuilds s.tracks in two passes: lines are first grouped into media sections, then each section
// is matched against the supported codecs. At most one video and one audio track are kept, in
// section order. An MP2T section instead replaces everything with a single transport-stream track.
void read_sdp(Session& s, std::string_view sdp) {
    std::vector<MediaSection> sections;
    size_t start = 0;
    for (;;) {
        const size_t end = sdp.find('\n', start);
        // Lines end at '\n'. Trimming strips a trailing '\r', and lines shorter than two
        // characters cannot hold a prefix, so they are skipped.
        const std::string_view line = trim(sdp.substr(start, end - start));
        if (line.size() >= 2) {
            // "a=" lines before the first "m=" are session-level and are dropped, so only
            // media-level attributes are searched later.
            if (line.starts_with("m="))
                sections.push_back({std::string(line.substr(2)), {}});
            else if (line.starts_with("a=") && !sections.empty())
                sections.back().attributes.emplace_back(line.substr(2));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    s.tracks.clear();
    bool haveVideo = false, haveAudio = false;
    for (const auto& section : sections) {
        const auto tokens = split_space(section.mLine);
        // Sections with fewer than four m-line tokens have no payload type and are ignored.
        if (tokens.size() < 4) continue;
        const std::string_view media = tokens[0];
        // Only the first payload type of the m-line is used. One that does not parse becomes 999,
        // which matches no rtpmap and falls to the default clock rate below.
        const uint64_t payloadType = parse_unsigned(tokens[3], 0xFFFFFFFF).value_or(999);
        const std::string pt = std::to_string(payloadType);
        const std::string rtpmap = attribute(section, "rtpmap:" + pt + " ");
        const std::string fmtp = attribute(section, "fmtp:" + pt + " ");
        Track track;
        track.control = attribute(section, "control:");
        std::string name;
        std::string_view afterClock;
        if (const size_t slash = rtpmap.find('/'); slash != std::string::npos) {
            name = upper(std::string_view(rtpmap).substr(0, slash));
            const std::string_view rest = std::string_view(rtpmap).substr(slash + 1);
            const size_t slash2 = rest.find('/');
            const auto clock = parse_unsigned(rest.substr(0, slash2), 0xFFFFFFFF);
            // A missing or unparsable clock rate becomes 90000, and a zero one becomes 1.
            // "H264/90000" sets 90000 and leaves afterClock empty, while "PCMU/8000/2" leaves
            // afterClock at "2".
            track.clockRate = clock ? (*clock == 0 ? 1 : static_cast<uint32_t>(*clock)) : 90000;
            if (slash2 != std::string_view::npos) afterClock = rest.substr(slash2 + 1);
        } else {
            // Without an rtpmap, only the static payload types 0, 8, 14 and 33 supply a name and
            // clock.
            switch (payloadType) {
                case 0: name = "PCMU"; track.clockRate = 8000; break;
                case 8: name = "PCMA"; track.clockRate = 8000; break;
                case 14: name = "MPA"; track.clockRate = 90000; break;
                case 33: name = "MP2T"; track.clockRate = 90000; break;
                default: track.clockRate = 90000; break;
            }
        }
        // An MP2T section discards tracks already accepted and returns at once, so later sections
        // are ignored and videoPid and audioPid are left untouched. The inner demuxer copies the
        // session's mpeg2Playable, avsMode and builderOption.
        if (name == "MP2T") {
            track.codec = Codec::Mp2t;
            track.interleavedChannel = 0;
            s.tracks.clear();
            s.tracks.push_back(std::move(track));
            s.innerTs = std::make_unique<ts::TsDemuxer>(ts::new_demuxer());
            s.innerTs->mpeg2Playable = s.mpeg2Playable;
            s.innerTs->avsMode = s.avsMode;
            ts::set_picture_split(*s.innerTs, s.builderOption);
            return;
        }
        bool video = false;
        // The haveVideo and haveAudio checks send later sections of a kind already filled to the
        // final continue.
        if (media == "video" && !haveVideo && name == "H264") {
            track.codec = Codec::H264;
            track.parameterSets = decode_sets(param_value(fmtp, "sprop-parameter-sets", ';').value_or(""));
            video = true;
        } else if (media == "video" && !haveVideo && name == "H265") {
            const auto donDiff = parse_unsigned(param_value(fmtp, "sprop-max-don-diff", ';').value_or(""), 0xFFFFFFFF);
            // A positive sprop-max-don-diff means the stream carries DONL fields, so the H265Donl
            // variant is chosen.
            track.codec = donDiff && *donDiff > 0 ? Codec::H265Donl : Codec::H265;
            track.parameterSets = h265_sprop_units(fmtp);
            video = true;
        } else if (media == "audio" && !haveAudio && name == "MPA") {
            track.codec = Codec::Mpa;
        } else if (media == "audio" && !haveAudio && (name == "PCMA" || name == "PCMU")) {
            track.codec = Codec::G711;
            track.aLaw = name == "PCMA";
            const auto channels = parse_unsigned(afterClock.substr(0, afterClock.find('/')), 0xFFFFFFFF);
            // For G.711, sizeLength holds the channel count from the third rtpmap field, clamped
            // to 1–8, or 1 when no count parses.
            track.sizeLength = channels ? static_cast<uint32_t>(std::clamp<uint64_t>(*channels, 1, 8)) : 1;
        } else if (media == "audio" && !haveAudio && name == "MP4A-LATM") {
            track.codec = Codec::AacLatm;
            const auto mux = parse_hex(param_value(fmtp, "config", ';').value_or(""));
            if (mux) track.codecConfig = latm_config(*mux);
            // A config that does not parse skips the section before haveAudio is set, so a later
            // audio section can still be taken.
            if (!es::parse_audio_specific_config(track.codecConfig).ok) continue;
        } else if (media == "audio" && !haveAudio && name == "MPEG4-GENERIC") {
            track.codec = Codec::AacGeneric;
            const std::string mode = textutil::lower(param_value(fmtp, "mode", ';').value_or(""));
            const bool lbr = mode == "aac-lbr";
            const auto sizeLength = parse_unsigned(param_value(fmtp, "sizelength", ';').value_or(""), 0xFFFFFFFF);
            const auto indexLength = parse_unsigned(param_value(fmtp, "indexlength", ';').value_or(""), 0xFFFFFFFF);
            // Absent sizelength and indexlength default to 6 and 2 for aac-lbr, and to 13 and 3
            // otherwise; mode is compared lower-cased.
            track.sizeLength = sizeLength ? static_cast<uint32_t>(*sizeLength) : lbr ? 6 : 13;
            track.indexLength = indexLength ? static_cast<uint32_t>(*indexLength) : lbr ? 2 : 3;
            track.codecConfig = parse_hex(param_value(fmtp, "config", ';').value_or("")).value_or(std::vector<uint8_t>{});
            if (!es::parse_audio_specific_config(track.codecConfig).ok) continue;
        } else {
            continue;
        }
        // Interleaved channels step by two with track position, leaving the odd channel of each
        // pair for RTCP. Video then audio gives 0 and 2.
        track.interleavedChannel = static_cast<uint8_t>(2 * s.tracks.size());
        (video ? haveVideo : haveAudio) = true;
        s.tracks.push_back(std::move(track));
    }
    // videoPid and audioPid are set only for kinds that produced a track.
    if (haveVideo) s.videoPid = 1;
    if (haveAudio) {
        s.audioPid = 2;
        s.audioTracks = 1;
    }
}

}  // namespace rtsp
