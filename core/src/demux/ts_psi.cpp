// Programme tables: section assembly, PAT, PMT and the replay of packets that came before the PMT.
#include <algorithm>
#include <cctype>

#include "demux/ts.h"

namespace ts {
namespace {

// Bits of decodableCodecMask that read_pmt checks when choosing a default audio track.
constexpr uint32_t kEac3Bit = 1u << 14;
constexpr uint32_t kAc3Bit = 1u << 13;

// The 12-bit length of the bytes after the 3-byte header, so a whole section is this value plus 3.
size_t section_length(Bytes section) { return size_t(section[1] & 0x0F) << 8 | section[2]; }

bool is_ascii_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(uint8_t c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Reads the first program of a PAT; only one programme is played.
void read_pat(TsDemuxer& d, Bytes section) {
    // Entries start at byte 8 and are 4 bytes each. The bound entry + 5 <= length keeps them clear
    // of the CRC. Program number 0 is skipped. A new PMT PID clears the known version so the next
    // PMT is parsed in full.
    const size_t length = section_length(section);
    for (size_t entry = 8; entry + 4 + 1 <= length; entry += 4) {
        const uint16_t programNumber = uint16_t(section[entry] << 8 | section[entry + 1]);
        if (programNumber == 0) continue;
        const uint16_t pid = uint16_t((section[entry + 2] & 0x1F) << 8 | section[entry + 3]);
        if (d.pmtPidKnown && d.pmtPid == pid) return;
        d.pmtPidKnown = true;
        d.pmtPid = pid;
        d.pmtVersionKnown = false;
        d.tracksSettled = false;
        return;
    }
}

// Packets that arrived before the PMT go through routing again now that the streams are known.
void replay_pending(TsDemuxer& d) {
    // The queue is always emptied. When neither video nor audio was chosen, the packets are
    // dropped rather than routed.
    if (d.pendingPackets.empty()) return;
    std::vector<uint8_t> pending;
    pending.swap(d.pendingPackets);
    if (!d.video && !d.audio) return;
    for (size_t at = 0; at + kPacketSize <= pending.size(); at += kPacketSize) {
        process_packet(d, pending.data() + at);
    }
}

// Reads only complete 0x59 descriptors and stops at the first truncated one. Each 8-byte entry
// holds a 3-letter language, a type, a composition page and an ancillary page. Only types
// 0x10–0x15 and the hard-of-hearing range 0x20–0x25 become tracks; the language stays empty unless
// all three bytes are ASCII letters.
void add_dvb_subtitle_tracks(std::vector<SubtitleTrack>& tracks, uint16_t pid, Bytes descriptors) {
    size_t at = 0;
    while (at + 2 <= descriptors.size()) {
        const uint8_t tag = descriptors[at];
        const size_t length = descriptors[at + 1];
        if (at + 2 + length > descriptors.size()) break;
        if (tag == 0x59) {
            const Bytes body = descriptors.subspan(at + 2, length);
            for (size_t e = 0; e + 8 <= body.size(); e += 8) {
                const uint8_t type = body[e + 3];
                const bool hardOfHearing = type >= 0x20 && type <= 0x25;
                if (!(type >= 0x10 && type <= 0x15) && !hardOfHearing) continue;
                SubtitleTrack track;
                if (is_ascii_letter(body[e]) && is_ascii_letter(body[e + 1]) && is_ascii_letter(body[e + 2])) {
                    track.language = {ascii_lower(body[e]), ascii_lower(body[e + 1]), ascii_lower(body[e + 2])};
                }
                track.kind = SubtitleKind::Dvb;
                track.compositionPage = uint16_t(body[e + 4] << 8 | body[e + 5]);
                track.ancillaryPage = uint16_t(body[e + 6] << 8 | body[e + 7]);
                track.pid = pid;
                track.hearingImpaired = hardOfHearing;
                tracks.push_back(std::move(track));
            }
        }
        at += 2 + length;
    }
}

// A DVB decoder survives only if the same PID and both pages are still listed. A decoder of any
// other kind survives if its PID still carries any non-DVB track.
bool decoder_track_present(const SubtitleDecoder& s, const std::vector<SubtitleTrack>& tracks) {
    return std::any_of(tracks.begin(), tracks.end(), [&](const SubtitleTrack& t) {
        if (t.pid != s.pid) return false;
        if (s.kind == SubtitleKind::Dvb) {
            return t.kind == SubtitleKind::Dvb && t.compositionPage == s.compositionPage &&
                   t.ancillaryPage == s.ancillaryPage;
        }
        return t.kind != SubtitleKind::Dvb;
    });
}

struct VideoChoice {
    uint16_t pid = 0;
    CodecKind codec = CodecKind::None;
    bool found = false;
};

}  // namespace

// Returns the first 0x0A descriptor whose first three bytes are ASCII letters, lowercased, or an
// empty string if there is none. Unlike walk_descriptors, it does not require the whole descriptor
// to lie inside the loop.
std::string iso639_language(Bytes descriptors) {
    size_t at = 0;
    while (at + 2 <= descriptors.size()) {
        const uint8_t tag = descriptors[at];
        const size_t length = descriptors[at + 1];
        if (tag == 0x0A && length >= 3 && at + 5 <= descriptors.size()) {
            const uint8_t* code = descriptors.data() + at + 2;
            if (is_ascii_letter(code[0]) && is_ascii_letter(code[1]) && is_ascii_letter(code[2])) {
                return {ascii_lower(code[0]), ascii_lower(code[1]), ascii_lower(code[2])};
            }
        }
        at += 2 + length;
    }
    return {};
}

void push_section_payload(TsDemuxer& d, uint16_t pid, bool unitStart, Bytes payload) {
    if (unitStart) {
        // The pointer field gives how many bytes precede the new section's start. The section is
        // taken from just after those bytes.
        const size_t pointer = payload[0];
        if (pointer >= payload.size()) return;
        d.section.assign(payload.begin() + 1 + pointer, payload.end());
        d.sectionPid = pid;
    } else {
        // Continuations are accepted only on the PID that began the section and only after a start
        // was seen.
        if (pid != d.sectionPid || d.section.empty()) return;
        d.section.insert(d.section.end(), payload.begin(), payload.end());
    }
    if (d.section.size() < 3) return;
    const size_t total = section_length(d.section) + 3;
    if (d.section.size() < total) return;

    std::vector<uint8_t> section;
    section.swap(d.section);
    // Bytes past the section's length, such as stuffing or a following section, are cut off and
    // lost.
    section.resize(total);
    switch (section[0]) {
        case 0x00:
            read_pat(d, section);
            break;
        case 0x02:
            read_pmt(d, section);
            // Pending packets are replayed only after the PMT has set up the video and audio
            // streams.
            replay_pending(d);
            break;
        default:
            break;
    }
}

// A section with the same version as the last one is ignored. Otherwise a copy is kept for
// streams_json, and the stream loop is classified in this order: H.264/H.265 first, then fallback
// video allowed by d.mpeg2Playable and d.avsMode, then audio, unplayable video, PGS (0x90) and DVB
// subtitles (0x06). Within each video class, the first stream wins.
void read_pmt(TsDemuxer& d, Bytes section) {
    const size_t length = section_length(section);
    if (length < 13) return;
    const uint8_t version = (section[5] >> 1) & 0x1F;
    if (d.pmtVersionKnown && d.pmtVersion == version) return;
    d.pmtVersionKnown = true;
    d.pmtVersion = version;
    d.pmtCopy.assign(section.begin(), section.begin() + length + 3);

    // length counts from byte 3, so the 4-byte CRC begins at length - 1.
    const size_t loopEnd = length - 1;  // the CRC follows
    const size_t programInfoLength = size_t(section[10] & 0x0F) << 8 | section[11];

    VideoChoice preferred, fallback;
    uint8_t unplayableType = 0;
    std::vector<TsAudioTrack> audioTracks;
    std::vector<SubtitleTrack> subtitleTracks;

    for (size_t entry = 12 + programInfoLength; entry + 5 <= loopEnd;) {
        const uint8_t streamType = section[entry];
        const uint16_t pid = uint16_t((section[entry + 1] & 0x1F) << 8 | section[entry + 2]);
        const size_t infoLength = size_t(section[entry + 3] & 0x0F) << 8 | section[entry + 4];
        const size_t descStart = entry + 5;
        const size_t descEnd = std::min(descStart + infoLength, loopEnd);
        const Bytes descriptors = section.subspan(descStart, descEnd - descStart);
        entry = descStart + infoLength;

        const CodecKind codec = codec_kind(streamType, descriptors);
        if (codec == CodecKind::H264 || codec == CodecKind::H265) {
            if (!preferred.found) preferred = {pid, codec, true};
            continue;
        }
        const bool fallbackAllowed = (codec == CodecKind::Mpeg2 && d.mpeg2Playable) ||
                                     (codec == CodecKind::AvsPlus && (d.avsMode & 1)) ||
                                     (codec == CodecKind::Avs2 && (d.avsMode & 2));
        if (fallbackAllowed) {
            if (!fallback.found) fallback = {pid, codec, true};
            continue;
        }
        if (is_audio_codec(codec)) {
            TsAudioTrack track;
            track.pid = pid;
            track.codec = codec;
            auto old = std::find_if(d.audioTracks.begin(), d.audioTracks.end(),
                                    [&](const TsAudioTrack& t) { return t.pid == pid && t.codec == codec; });
            // A track with the same PID and codec as before keeps its language and probe results,
            // so earlier probing is not repeated.
            if (old != d.audioTracks.end()) {
                track.language = old->language;
                track.channels = old->channels;
                track.dualChannel = old->dualChannel;
                track.probeCount = old->probeCount;
            } else {
                track.language = iso639_language(descriptors);
            }
            audioTracks.push_back(std::move(track));
            continue;
        }
        if (is_unplayable_video_type(streamType)) {
            if (unplayableType == 0) unplayableType = streamType;
        } else if (streamType == 0x90) {
            SubtitleTrack track;
            track.language = iso639_language(descriptors);
            track.kind = SubtitleKind::Pgs;
            track.pid = pid;
            subtitleTracks.push_back(std::move(track));
        } else if (streamType == 0x06) {
            add_dvb_subtitle_tracks(subtitleTracks, pid, descriptors);
        }
    }

    const VideoChoice chosen = preferred.found ? preferred : fallback;
    d.summary.audioTrackCount = uint32_t(audioTracks.size());
    d.summary.unplayableVideoStreamType = chosen.found ? 0 : unplayableType;

    d.subtitleTracks = std::move(subtitleTracks);
    // A running subtitle decoder whose track disappeared is dropped. A language-based pick then
    // runs only when no decoder remains.
    if (d.subtitleDecoder && !decoder_track_present(*d.subtitleDecoder, d.subtitleTracks)) {
        d.subtitleDecoder.reset();
    }
    if (!d.subtitleDecoder) {
        if (std::optional<size_t> index = find_subtitle_by_language(d)) select_subtitle_track(d, true, *index);
    }

    // A remembered choice wins when it is still in range. Otherwise the first E-AC-3 track is
    // picked, then the first AC-3 track (each only if decodable), then index 0. For example,
    // tracks [AAC, AC-3] with only the AC-3 bit set give index 1.
    std::optional<size_t> defaultTrack;
    if (!audioTracks.empty()) {
        if (d.chosenAudioTrack && *d.chosenAudioTrack < audioTracks.size()) {
            defaultTrack = *d.chosenAudioTrack;
        } else {
            auto first_of = [&](CodecKind codec) -> std::optional<size_t> {
                for (size_t i = 0; i < audioTracks.size(); ++i) {
                    if (audioTracks[i].codec == codec) return i;
                }
                return std::nullopt;
            };
            if (d.decodableCodecMask & kEac3Bit) defaultTrack = first_of(CodecKind::Eac3);
            if (!defaultTrack && (d.decodableCodecMask & kAc3Bit)) defaultTrack = first_of(CodecKind::Ac3);
            if (!defaultTrack) defaultTrack = 0;
        }
    }

    // Side streams exist only with at least two audio tracks. Existing ones are carried over by
    // PID so their queues survive, and those for PIDs that are gone are discarded.
    if (audioTracks.size() >= 2) {
        std::vector<SideStream> sides;
        sides.reserve(audioTracks.size());
        for (const TsAudioTrack& track : audioTracks) {
            auto old = std::find_if(d.sideStreams.begin(), d.sideStreams.end(),
                                    [&](const SideStream& s) { return s.pid == track.pid; });
            if (old != d.sideStreams.end()) {
                sides.push_back(std::move(*old));
            } else {
                SideStream side;
                side.pid = track.pid;
                sides.push_back(std::move(side));
            }
        }
        d.sideStreams = std::move(sides);
    } else {
        // A lone track is given the probe limit, since probing it serves no track choice.
        if (audioTracks.size() == 1) audioTracks[0].probeCount = 8;
        d.sideStreams.clear();
    }
    d.audioTracks = std::move(audioTracks);
    update_tracks_settled(d);

    if (chosen.found || d.video) {
        // The video assembler is rebuilt only when the chosen PID or codec changed, or when video
        // disappeared. An unchanged stream keeps its state.
        if (!(d.video && chosen.found && d.video->pid == chosen.pid && d.video->codec == chosen.codec)) {
            d.video.reset();
            d.heldVideo.reset();
            d.alternativeVideoParser = false;
            if (chosen.found) {
                PesAssembler video;
                video.pid = chosen.pid;
                video.codec = chosen.codec;
                d.video = std::move(video);
                d.alternativeVideoParser = chosen.codec == CodecKind::Mpeg2 || chosen.codec == CodecKind::AvsPlus ||
                                           chosen.codec == CodecKind::Avs2;
            }
            reset_video_builder(d);
            if (chosen.found && !d.alternativeVideoParser && d.sourceKey) preload_video_params(d);
        }
    }

    // Audio is switched only when the default track differs from the active one. With no audio
    // tracks, the active stream is dropped.
    if (defaultTrack) {
        const TsAudioTrack& track = d.audioTracks[*defaultTrack];
        if (!d.audio || d.audio->pid != track.pid || d.audio->codec != track.codec) {
            select_audio_pid(d, track.pid, track.codec);
        }
    } else {
        d.audio.reset();
    }

    d.summary.videoPid = chosen.found ? chosen.pid : 0;
    d.summary.audioPid = defaultTrack ? d.audioTracks[*defaultTrack].pid : 0;
}

}  // namespace ts
