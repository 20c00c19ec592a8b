// What a stream carries: codec kinds from stream types and descriptors, container sniffing,
// and the text description of the current programme.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/json.h"
#include "demux/ts.h"

namespace ts {
namespace {

// Display name and externalCode of one codec kind. The value of externalCode is used only by
// external_codec_code.
struct CodecInfo {
    std::string_view name;
    uint32_t externalCode;
};

// codec_name and external_codec_code index this table by CodecKind's numeric value, so the entry
// order must follow that enum. Values above 12 are clamped onto the final empty entry.
constexpr std::array<CodecInfo, 13> kCodecs{{
    {"H.264", 1},
    {"H.265", 2},
    {"AAC", 10},
    {"MP2", 11},
    {"MP3", 12},
    {"AC-3", 13},
    {"E-AC-3", 14},
    {"PCM", 20},
    {"AAC（LATM）", 15},
    {"MPEG-2", 3},
    {"AVS+", 4},
    {"AVS2", 5},
    {"", 0},
}};

// Compares exactly four bytes, so a tag shorter than four characters would read past its end.
bool body_starts(Bytes body, const char* tag) { return body.size() >= 4 && std::memcmp(body.data(), tag, 4) == 0; }

// Walks descriptors (tag, length, body) and calls visit with tag and the declared body clipped to the loop,
// plus whether the whole body lies inside the loop. Stops when visit answers true.
template <typename Visit>
void walk_descriptors(Bytes descriptors, Visit visit) {
    // A declared length that overruns the loop is clipped and flagged as not whole. For example, 5
    // bytes left with length 10 gives 3 available bytes and whole = false. Advancing by the full
    // declared length then ends the walk.
    size_t at = 0;
    while (at + 2 <= descriptors.size()) {
        const uint8_t tag = descriptors[at];
        const size_t length = descriptors[at + 1];
        const bool whole = at + 2 + length <= descriptors.size();
        const size_t available = std::min(length, descriptors.size() - at - 2);
        if (visit(tag, descriptors.subspan(at + 2, available), whole)) return;
        at += 2 + length;
    }
}

// Only the low four bits are used, so callers can pass a whole byte shifted.
char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0x0F]; }

void append_hex(std::string& out, uint8_t v) {
    out.push_back(hex_digit(v >> 4));
    out.push_back(hex_digit(v));
}

}  // namespace

// Out-of-range values fall onto the empty last entry instead of reading past the table.
std::string_view codec_name(CodecKind codec) { return kCodecs[std::min<size_t>(size_t(codec), 12)].name; }

uint32_t external_codec_code(CodecKind codec) {
    return kCodecs[std::min<size_t>(size_t(codec), 12)].externalCode;
}

bool is_video_codec(CodecKind codec) {
    switch (codec) {
        case CodecKind::H264:
        case CodecKind::H265:
        case CodecKind::Mpeg2:
        case CodecKind::AvsPlus:
        case CodecKind::Avs2:
            return true;
        default:
            return false;
    }
}

// Relies on the audio kinds occupying the contiguous values 2–8 of CodecKind.
bool is_audio_codec(CodecKind codec) { return uint8_t(codec) >= 2 && uint8_t(codec) <= 8; }

// Fixed stream types map directly. Type 0x06 (private data) is identified from its descriptors, in
// order: a complete registration descriptor (0x05) with a known format tag, then the AC-3 (0x6A)
// or E-AC-3 (0x7A) descriptor. The first match ends the walk, and with no match the result is
// None.
CodecKind codec_kind(uint8_t streamType, Bytes descriptors) {
    switch (streamType) {
        case 0x02: return CodecKind::Mpeg2;
        case 0x03:
        case 0x04: return CodecKind::Mp2;
        case 0x0F: return CodecKind::Aac;
        case 0x11: return CodecKind::AacLatm;
        case 0x1B: return CodecKind::H264;
        case 0x24: return CodecKind::H265;
        case 0x42: return CodecKind::AvsPlus;
        case 0x81: return CodecKind::Ac3;
        case 0x87: return CodecKind::Eac3;
        case 0xD2: return CodecKind::Avs2;
        case 0x06: break;
        default: return CodecKind::None;
    }
    CodecKind found = CodecKind::None;
    walk_descriptors(descriptors, [&](uint8_t tag, Bytes body, bool whole) {
        if (tag == 0x05 && whole && body.size() >= 4) {
            if (body_starts(body, "AC-3")) found = CodecKind::Ac3;
            else if (body_starts(body, "EAC3") || body_starts(body, "EC-3")) found = CodecKind::Eac3;
            else if (body_starts(body, "HEVC")) found = CodecKind::H265;
        } else if (tag == 0x6A) {
            found = CodecKind::Ac3;
        } else if (tag == 0x7A) {
            found = CodecKind::Eac3;
        }
        return found != CodecKind::None;
    });
    return found;
}

// Names formats that are recognised but not played. DTS and MPEG-H come from their stream types.
// Type 0x06 is resolved from the registration tags, the DTS descriptor 0x7B, or an extension
// descriptor 0x7F whose first body byte is 0x15, which is read as AC-4.
std::optional<std::string_view> unsupported_codec_name(uint8_t streamType, Bytes descriptors) {
    if (streamType == 0x8A) return "DTS";
    if (streamType == 0x2D) return "MPEG-H";
    if (streamType != 0x06 || descriptors.size() < 2) return std::nullopt;
    std::optional<std::string_view> name;
    walk_descriptors(descriptors, [&](uint8_t tag, Bytes body, bool whole) {
        if (tag == 0x05 && whole && body.size() >= 4) {
            if (body_starts(body, "DTS1") || body_starts(body, "DTS2") || body_starts(body, "DTS3")) name = "DTS";
            else if (body_starts(body, "Opus")) name = "Opus";
            else if (body_starts(body, "DRA1")) name = "DRA";
        } else if (tag == 0x7B) {
            name = "DTS";
        } else if (tag == 0x7F && !body.empty() && body[0] == 0x15) {
            name = "AC-4";
        }
        return name.has_value();
    });
    return name;
}

// Some of these types (0x02, 0x42, 0xD2) also map to codecs in codec_kind. read_pmt checks this
// list only after the fallback test fails, so they count as unplayable only while the matching
// mode is off.
bool is_unplayable_video_type(uint8_t streamType) {
    switch (streamType) {
        case 0x01: case 0x02: case 0x10: case 0x33: case 0x42:
        case 0x80: case 0xD2: case 0xD4: case 0xEA:
            return true;
        default:
            return false;
    }
}

std::string_view unplayable_video_name(uint8_t streamType) {
    switch (streamType) {
        case 0x01: return "MPEG-1";
        case 0x02:
        case 0x80: return "MPEG-2";
        case 0x10: return "MPEG-4 Part 2";
        case 0x33: return "H.266";
        case 0x42: return "AVS+";
        case 0xD2: return "AVS2";
        case 0xD4: return "AVS3";
        case 0xEA: return "VC-1";
        // Fallback name for any type outside the list above.
        default: return "未知";
    }
}

// Checks run in this order: skip a UTF-8 BOM, then three sync bytes at 0/188/376, then the text
// signatures, then two sync bytes, then a scan for three sync bytes spaced 188 apart, and finally
// markup. The scan tries at most 8192 offsets; for example, n = 1000 gives limit 624, so p + 376
// stays below n.
ContainerKind sniff_container(Bytes bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes = bytes.subspan(3);
    const size_t n = bytes.size();
    auto starts = [&](std::string_view text) {
        return n >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
    };
    if (n > 376 && bytes[0] == kSyncByte && bytes[188] == kSyncByte && bytes[376] == kSyncByte) {
        return ContainerKind::TransportStream;
    }
    if (starts("#EXTM3U")) return ContainerKind::HlsPlaylist;
    if (starts("FLV")) return ContainerKind::Flv;
    if (n >= 8 && std::memcmp(bytes.data() + 4, "ftyp", 4) == 0) return ContainerKind::Mp4;
    if (n > 188 && bytes[0] == kSyncByte && bytes[188] == kSyncByte) return ContainerKind::TransportStream;
    if (n > 376) {
        const size_t limit = std::min<size_t>(n - 376, 8192);
        for (size_t p = 0; p < limit; ++p) {
            if (bytes[p] == kSyncByte && bytes[p + 188] == kSyncByte && bytes[p + 376] == kSyncByte) {
                return ContainerKind::TransportStream;
            }
        }
    }
    size_t at = 0;
    while (at < n && (bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r' || bytes[at] == ' ')) ++at;
    // Only input whose first non-whitespace byte is '<' is inspected as markup.
    if (at == n || bytes[at] != '<') return ContainerKind::Unknown;
    // At most 1024 bytes are lowercased, so tags are matched case-insensitively only near the
    // start.
    std::string window(reinterpret_cast<const char*>(bytes.data() + at), std::min<size_t>(n - at, 1024));
    for (char& c : window) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    if (window.find("<mpd") != std::string::npos) return ContainerKind::DashMpd;
    for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script"}) {
        if (window.find(tag) != std::string::npos) return ContainerKind::Html;
    }
    return ContainerKind::Unknown;
}

// Re-walks the saved PMT's stream loop up to the 4-byte CRC. Each stream becomes its type in hex,
// followed by its name and language, or by its descriptor tags when it has no name.
// unplayable_audio holds the first unsupported name, and only when the programme has no playable
// audio track.
std::string streams_json(const TsDemuxer& d) {
    const Bytes pmt = d.pmtCopy;
    std::string items;
    std::string unplayableAudio;
    bool first = true;
    if (pmt.size() > 15) {
        const size_t programInfoLength = size_t(pmt[10] & 0x0F) << 8 | pmt[11];
        const size_t crcStart = pmt.size() - 4;
        // Descriptor ends are clipped to the CRC start. An entry whose info length overruns the
        // loop pushes entry past crcStart, which ends the loop.
        for (size_t entry = 12 + programInfoLength; entry + 5 <= crcStart;) {
            const uint8_t streamType = pmt[entry];
            const size_t infoLength = size_t(pmt[entry + 3] & 0x0F) << 8 | pmt[entry + 4];
            const size_t descStart = entry + 5;
            const size_t descEnd = std::min(descStart + infoLength, crcStart);
            const Bytes descriptors = pmt.subspan(descStart, descEnd - descStart);
            entry = descStart + infoLength;

            const CodecKind codec = codec_kind(streamType, descriptors);
            std::string_view unsupported;  // empty: none
            // The unsupported name is looked up only for streams with no known codec.
            if (codec == CodecKind::None) {
                unsupported = unsupported_codec_name(streamType, descriptors).value_or(std::string_view{});
            }
            std::string_view name = codec_name(codec);
            if (codec == CodecKind::None) {
                // Unplayable video names take priority over unsupported audio names. Both may be
                // empty, which leads to the tag-list branch below.
                name = is_unplayable_video_type(streamType) ? unplayable_video_name(streamType) : unsupported;
            }
            if (!unsupported.empty() && unplayableAudio.empty() && d.audioTracks.empty()) {
                unplayableAudio = std::string(unsupported);
            }

            if (!first) items += "、";
            first = false;
            items += "0x";
            append_hex(items, streamType);
            if (!name.empty()) {
                items += ' ';
                items += name;
                const std::string language = iso639_language(descriptors);
                if (!language.empty()) {
                    items += ' ';
                    items += language;
                }
            } else if (descriptors.size() >= 2) {
                items += "（描述符 ";
                bool firstTag = true;
                // Every tag is listed; returning false keeps the walk going to the loop's end.
                walk_descriptors(descriptors, [&](uint8_t tag, Bytes, bool) {
                    if (!firstTag) items += ' ';
                    firstTag = false;
                    append_hex(items, tag);
                    return false;
                });
                items += "）";
            }
        }
    }
    std::string out = "{\"pmt\":";
    json::escape_into(out, items);
    out += ",\"unplayable_audio\":";
    json::escape_into(out, unplayableAudio);
    out += '}';
    return out;
}

}  // namespace ts
