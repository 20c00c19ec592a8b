// Reading HLS playlists into records; addresses, timelines, live start and the variant choice.
#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <map>

#include "adaptive/hls.h"
#include "base/textutil.h"

namespace hls {
namespace {

// Reads an unsigned decimal with an optional leading '+', rejecting empty text, any non-digit and
// values past 2^64−1. The overflow test is exact: after "1844674407370955161" a final 5 still
// fits, giving the maximum, while a final 6 fails, since the value must not exceed (max − digit) /
// 10 before it is multiplied.
std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!textutil::is_digit(c)) return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Parsed as 64-bit first so that an out-of-range number such as 4294967296 is rejected rather than
// wrapped.
std::optional<uint32_t> parse_u32(std::string_view text) {
    const std::optional<uint64_t> v = parse_u64(text);
    if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uint32_t(*v);
}

// Truncating conversion that saturates and reads NaN as 0.
int64_t to_i64(double value) {
    if (std::isnan(value)) return 0;
    // 9.2233720368547758e18 is 2^63, the first double past int64_t's range; casting such a value
    // directly would be undefined, so both ends are clamped before the cast.
    if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

// Keeps the largest live-edge distance seen, so a negative EXT-X-START offset and a HOLD-BACK feed
// one value whatever their order: TIME-OFFSET=-12 gives 12000 ms, and a later HOLD-BACK=9 (9000
// ms) leaves it at 12000.
void merge_live_edge(MediaPlaylist& media, double ms) {
    const int64_t value = to_i64(ms);
    if (!media.liveEdgeMs || value > *media.liveEdgeMs) media.liveEdgeMs = value;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An absent attribute and an empty one both give an empty string; the result owns its text, unlike
// the view from attribute().
std::string attr_or_empty(std::string_view list, std::string_view name) {
    return std::string(attribute(list, name).value_or(std::string_view{}));
}

// Decides an audio group's codec from a variant's CODECS list: pieces are taken in order,
// lower-cased and compared by the part before the first dot, and the first recognised piece
// decides. For "avc1.64001f,mp4a.40.2" the video piece matches nothing and mp4a gives Aac; for
// "mp4a.40.2,ec-3" Aac wins as it comes first. A list naming no recognised audio codec, the empty
// list included, falls back to Aac.
CodecKind group_codec(std::string_view codecs) {
    size_t at = 0;
    // After the last piece `at` becomes size + 1, which ends the loop; the <= lets a trailing
    // empty piece be visited.
    while (at <= codecs.size()) {
        size_t comma = codecs.find(',', at);
        if (comma == std::string_view::npos) comma = codecs.size();
        const std::string piece = textutil::lower(textutil::trim(codecs.substr(at, comma - at)));
        const std::string head = piece.substr(0, piece.find('.'));
        if (head == "ac-3") return CodecKind::Ac3;
        if (head == "ec-3") return CodecKind::Eac3;
        if (head == "mp4a") {
            // An mp4a entry carrying .6b or .69 is read as MP3, any other mp4a as AAC.
            return piece.find(".6b") != std::string::npos || piece.find(".69") != std::string::npos ? CodecKind::Mp3
                                                                                                   : CodecKind::Aac;
        }
        // A listed codec the player cannot decode makes the group None, so its renditions are left
        // out of every variant naming it.
        for (const char* unsupported : {"opus", "flac", "ac-4", "alac", "dtsc", "dtse", "dtsh", "dtsl", "dtsx"}) {
            if (head == unsupported) return CodecKind::None;
        }
        at = comma + 1;
    }
    return CodecKind::Aac;
}

// An audio rendition held with its GROUP-ID until all lines are read, so EXT-X-MEDIA tags may come
// before or after the variants naming their group.
struct PendingAudio {
    std::string group;
    AudioRendition rendition;
};

struct PendingSubtitle {
    std::string group;
    SubtitleRendition rendition;
};

}  // namespace

// Only these four fields reach the video menu's ordering, labels and keys.
vtrack::VideoRendition rendition_of(const Variant& v) { return {v.bandwidth, v.width, v.height, v.codecs}; }

// Finds a KEY=VALUE entry in an HLS attribute list and returns a view into `list` itself, valid
// only while that text lives. A quoted value runs to the next quote, commas included, and an
// unclosed quote runs to the end; an unquoted value stops at the next comma. In
// BANDWIDTH=800000,CODECS="avc1.4d401f,mp4a.40.2" the CODECS value is avc1.4d401f,mp4a.40.2. Keys
// are compared exactly after trimming, and text with no further '=' ends the search.
std::optional<std::string_view> attribute(std::string_view list, std::string_view name) {
    std::string_view rest = list;
    while (!rest.empty()) {
        const size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = textutil::trim(rest.substr(0, eq));
        std::string_view value;
        size_t next;
        if (eq + 1 < rest.size() && rest[eq + 1] == '"') {
            const size_t close = rest.find('"', eq + 2);
            if (close == std::string_view::npos) {
                value = rest.substr(eq + 2);
                next = rest.size();
            } else {
                value = rest.substr(eq + 2, close - eq - 2);
                next = close + 1;
            }
        } else {
            size_t comma = rest.find(',', eq + 1);
            if (comma == std::string_view::npos) comma = rest.size();
            value = rest.substr(eq + 1, comma - eq - 1);
            next = comma;
        }
        // The first entry with the name wins; later duplicates are never looked at.
        if (key == name) return value;
        rest.remove_prefix(next);
        while (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
        rest = textutil::trim_start(rest);
    }
    return std::nullopt;
}

// Reads "length[@offset]" as used by EXT-X-MAP: "1000@500" is 1000 bytes from offset 500, and a
// missing offset means 0, unlike segment ranges, which continue from the previous one.
std::optional<ByteRange> parse_byte_range(std::string_view value) {
    const size_t at = value.find('@');
    const std::optional<uint64_t> length = parse_u64(textutil::trim(value.substr(0, at)));
    const std::optional<uint64_t> offset =
        at == std::string_view::npos ? std::optional<uint64_t>(0) : parse_u64(textutil::trim(value.substr(at + 1)));
    if (!length || !offset) return std::nullopt;
    // A range whose end does not fit cannot be asked for.
    if (*length > std::numeric_limits<uint64_t>::max() - *offset) return std::nullopt;
    return ByteRange{*offset, *length};
}

namespace {

// Returns the trimmed line starting at `at` and moves `at` past its newline; after the last line
// `at` becomes size + 1, which the caller's `at < size` test stops on.
std::string_view next_line(std::string_view text, size_t& at) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = textutil::trim(text.substr(at, end - at));
    at = end + 1;
    return line;
}

}  // namespace

// Consumes one line of a media playlist, gathering EXTINF, DISCONTINUITY and BYTERANGE state until
// an address line closes a segment into `out`. The state lives in the object between calls, so
// lines must pass through one instance in file order. The caller must skip empty lines, as line[0]
// is read unchecked.
SegmentLines::Taken SegmentLines::take(std::string_view line, SegmentView& out) {
    if (line[0] != '#') {
        // An address with neither a duration nor a range before it is swallowed without making a
        // segment.
        if (!sawExtinf && !hasPendingLength) return Taken::Line;
        out = SegmentView{};
        out.uri = line;
        out.duration = sawExtinf ? extinf : 0.0f;
        out.discontinuity = pendingDiscontinuity;
        if (hasPendingLength) {
            // A range without @offset continues where the previous range ended: BYTERANGE:1000@0
            // then BYTERANGE:500 give bytes 0–999 and 1000–1499.
            const uint64_t offset = hasPendingOffset ? pendingOffset : runningEnd;
            if (pendingLength > std::numeric_limits<uint64_t>::max() - offset) {
                // An end past 2^64−1 marks the segment unreadable and leaves runningEnd as it was,
                // so a later offset-less range continues from the last good one.
                out.rangeUnreadable = true;
            } else {
                out.range = ByteRange{offset, pendingLength};
                runningEnd = offset + pendingLength;
            }
        }
        // Only per-segment state is reset; runningEnd carries on to the next segment's range.
        sawExtinf = false;
        extinf = 0;
        hasPendingLength = false;
        hasPendingOffset = false;
        pendingDiscontinuity = false;
        return Taken::Segment;
    }
    if (starts_with(line, "#EXTINF:")) {
        std::string_view value = line.substr(8);
        // The duration is the text before the first comma and the title after it is dropped; an
        // unparsable number still counts as an EXTINF, giving a 0-second segment.
        value = textutil::trim(value.substr(0, value.find(',')));
        const std::optional<double> seconds = textutil::parse_decimal(value);
        extinf = seconds ? float(*seconds) : 0.0f;
        sawExtinf = true;
        return Taken::Line;
    }
    if (starts_with(line, "#EXT-X-DISCONTINUITY")) {
        // #EXT-X-DISCONTINUITY-SEQUENCE shares the prefix; it is consumed but marks no
        // discontinuity.
        if (!starts_with(line, "#EXT-X-DISCONTINUITY-")) pendingDiscontinuity = true;
        return Taken::Line;
    }
    if (starts_with(line, "#EXT-X-BYTERANGE:")) {
        const std::string_view value = line.substr(17);
        const size_t atSign = value.find('@');
        const std::optional<uint64_t> length = parse_u64(textutil::trim(value.substr(0, atSign)));
        // A bad length ignores the whole tag, leaving any earlier pending range in place.
        if (!length) return Taken::Line;
        hasPendingLength = true;
        pendingLength = *length;
        const std::optional<uint64_t> offset =
            atSign == std::string_view::npos ? std::nullopt : parse_u64(textutil::trim(value.substr(atSign + 1)));
        hasPendingOffset = offset.has_value();
        pendingOffset = offset.value_or(0);
        return Taken::Line;
    }
    // Any other line is left for the caller's own tag handling.
    return Taken::No;
}

// Builds a full Playlist with owned segment copies by running scan_playlist with a collector;
// segments gathered from a master playlist are dropped, since only the media form keeps them.
Playlist parse_playlist(std::string_view text) {
    // A long on-demand list has one segment per "#EXTINF:": room for them all up front spares
    // the copies and fresh pages of a growing vector.
    size_t extinfCount = 0;
    // Occurrences are counted anywhere in the text, so this only sizes the reservation and never
    // changes the result.
    for (size_t from = text.find("#EXTINF:"); from != std::string_view::npos; from = text.find("#EXTINF:", from + 8))
        ++extinfCount;
    std::vector<Segment> segments;
    segments.reserve(extinfCount);
    Playlist result = scan_playlist(text, [&segments](const SegmentView& view) {
        Segment& segment = segments.emplace_back();
        segment.range = view.range;
        segment.uri = std::string(view.uri);
        segment.duration = view.duration;
        segment.discontinuity = view.discontinuity;
        segment.rangeUnreadable = view.rangeUnreadable;
    });
    if (result.form == Playlist::Form::Media) result.media.segments = std::move(segments);
    return result;
}

// Reads the playlist in one pass, streaming each finished segment to `each` instead of storing it,
// and only after the last line joins variants to their audio and subtitle groups. Media-level tags
// are collected all along and discarded if the text turns out to hold variants.
Playlist scan_playlist(std::string_view text, const std::function<void(const SegmentView&)>& each) {
    Playlist result;
    if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);

    std::vector<Variant> variants;
    std::vector<std::pair<std::string, std::string>> variantGroups;  // AUDIO, SUBTITLES per variant
    std::vector<PendingAudio> audioRenditions;
    std::vector<PendingSubtitle> subtitleRenditions;
    // Audio groups having at least one rendition with a URI, each named once; only such groups
    // make a variant's audio separate.
    std::vector<std::string> groupsWithUri;
    MediaPlaylist& media = result.media;

    // A STREAM-INF waits here for its address line; a second STREAM-INF before that replaces it.
    std::optional<Variant> pendingVariant;
    std::pair<std::string, std::string> pendingGroups;
    SegmentLines segmentLines;
    SegmentView segment;
    bool first = true;

    size_t at = 0;
    while (at < text.size()) {
        const std::string_view line = next_line(text, at);
        if (line.empty()) continue;
        if (first) {
            first = false;
            // A first non-empty line other than #EXTM3U ends parsing at once, with the result's
            // form left at its default.
            if (line.size() < 7 || !starts_with(line, "#EXTM3U")) return result;
            continue;
        }
        // Checked before segment lines, so a variant's address is never read as a segment; the
        // groups are pushed alongside so variantGroups[i] always belongs to variants[i].
        if (line[0] != '#' && pendingVariant) {
            pendingVariant->uri = std::string(line);
            variants.push_back(std::move(*pendingVariant));
            variantGroups.push_back(std::move(pendingGroups));
            pendingVariant.reset();
            continue;
        }
        // Address lines and segment durations make up nearly all of a long playlist: they are
        // taken before the other tags are tried.
        switch (segmentLines.take(line, segment)) {
            case SegmentLines::Taken::Segment:
                each(segment);
                continue;
            case SegmentLines::Taken::Line:
                continue;
            case SegmentLines::Taken::No:
                break;
        }
        if (starts_with(line, "#EXT-X-STREAM-INF:")) {
            const std::string_view attrs = line.substr(18);
            Variant v;
            // Missing or malformed BANDWIDTH becomes 0.
            v.bandwidth = parse_u64(attribute(attrs, "BANDWIDTH").value_or("")).value_or(0);
            // RESOLUTION such as 1280x720 is split at the 'x'; a half that fails to parse gives 0
            // for that half.
            if (const auto resolution = attribute(attrs, "RESOLUTION")) {
                const size_t x = resolution->find('x');
                if (x != std::string_view::npos) {
                    v.width = parse_u32(resolution->substr(0, x)).value_or(0);
                    v.height = parse_u32(resolution->substr(x + 1)).value_or(0);
                }
            }
            v.codecs = attr_or_empty(attrs, "CODECS");
            pendingVariant = std::move(v);
            pendingGroups = {attr_or_empty(attrs, "AUDIO"), attr_or_empty(attrs, "SUBTITLES")};
        } else if (starts_with(line, "#EXT-X-MEDIA:")) {
            const std::string_view attrs = line.substr(13);
            const auto type = attribute(attrs, "TYPE");
            const auto uri = attribute(attrs, "URI");
            const auto group = attribute(attrs, "GROUP-ID");
            // Only audio renditions with both URI and GROUP-ID are kept; the others give their
            // group no separate audio.
            if (type == "AUDIO" && uri && group) {
                PendingAudio a;
                a.group = std::string(*group);
                a.rendition.uri = std::string(*uri);
                a.rendition.name = attr_or_empty(attrs, "NAME");
                a.rendition.language = attr_or_empty(attrs, "LANGUAGE");
                if (const auto channels = attribute(attrs, "CHANNELS")) {
                    // CHANNELS may carry more after a slash, as in "6/JOC"; only the leading count
                    // is read, and a bad count gives 0.
                    a.rendition.channels =
                        parse_u32(textutil::trim(channels->substr(0, channels->find('/')))).value_or(0);
                }
                a.rendition.isDefault = attribute(attrs, "DEFAULT") == "YES";
                if (std::find(groupsWithUri.begin(), groupsWithUri.end(), a.group) == groupsWithUri.end()) {
                    groupsWithUri.push_back(a.group);
                }
                audioRenditions.push_back(std::move(a));
            } else if (type == "SUBTITLES") {
                // Forced subtitles, and any without GROUP-ID or URI, are left out; continue moves
                // on to the next line.
                if (attribute(attrs, "FORCED") == "YES" || !group || !uri) continue;
                PendingSubtitle s;
                s.group = std::string(*group);
                s.rendition.uri = std::string(*uri);
                s.rendition.name = attr_or_empty(attrs, "NAME");
                s.rendition.language = attr_or_empty(attrs, "LANGUAGE");
                const std::string_view traits = attribute(attrs, "CHARACTERISTICS").value_or("");
                // Either trait anywhere in CHARACTERISTICS marks the track as hearing-impaired.
                s.rendition.hearingImpaired = traits.find("transcribes-spoken-dialog") != std::string_view::npos ||
                                              traits.find("describes-music-and-sound") != std::string_view::npos;
                subtitleRenditions.push_back(std::move(s));
            }
        } else if (starts_with(line, "#EXT-X-START:")) {
            const auto offset = attribute(line.substr(13), "TIME-OFFSET");
            const std::optional<double> seconds = offset ? textutil::parse_decimal(*offset) : std::nullopt;
            // Only a negative TIME-OFFSET, measured back from the end, is used: -18.5 becomes a
            // live-edge distance of 18500 ms.
            if (seconds && *seconds < 0) merge_live_edge(media, -*seconds * 1000.0);
        } else if (starts_with(line, "#EXT-X-SERVER-CONTROL:")) {
            const auto holdBack = attribute(line.substr(22), "HOLD-BACK");
            const std::optional<double> seconds = holdBack ? textutil::parse_decimal(*holdBack) : std::nullopt;
            if (seconds) merge_live_edge(media, *seconds * 1000.0);
        } else if (starts_with(line, "#EXT-X-MAP:")) {
            // Set by any EXT-X-MAP, even one without a URI, so such a playlist still counts as
            // having an init section.
            media.hasInitSection = true;
            const std::string_view attrs = line.substr(11);
            if (const auto uri = attribute(attrs, "URI")) {
                InitSection init;
                init.uri = std::string(*uri);
                if (const auto range = attribute(attrs, "BYTERANGE")) init.range = parse_byte_range(*range);
                media.initSection = std::move(init);
            }
        } else if (starts_with(line, "#EXT-X-KEY:")) {
            const auto method = attribute(line.substr(11), "METHOD");
            // The last EXT-X-KEY decides; METHOD=NONE, or no METHOD at all, clears the flag.
            media.encrypted = method && *method != "NONE";
        } else if (starts_with(line, "#EXT-X-ENDLIST")) {
            media.ended = true;
        } else if (starts_with(line, "#EXT-X-TARGETDURATION:")) {
            media.targetDuration = parse_u32(textutil::trim(line.substr(22))).value_or(0);
        } else if (starts_with(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            media.mediaSequence = parse_u64(textutil::trim(line.substr(22))).value_or(0);
        }
    }
    // Text with no non-empty line never reached #EXTM3U and is returned untouched.
    if (first) return result;

    if (variants.empty()) {
        result.form = Playlist::Form::Media;
        return result;
    }
    result.form = Playlist::Form::Master;
    // A master playlist carries no media-level data: anything the tag loop put into media is
    // cleared.
    result.media = MediaPlaylist{};

    // An audio group's codec comes from the CODECS of the first variant naming it; later variants
    // of the same group do not change it.
    std::map<std::string, CodecKind> groupCodecs;
    for (size_t i = 0; i < variants.size(); ++i) {
        const std::string& group = variantGroups[i].first;
        if (group.empty() || groupCodecs.count(group)) continue;
        groupCodecs[group] = group_codec(variants[i].codecs);
    }
    for (size_t i = 0; i < variants.size(); ++i) {
        Variant& v = variants[i];
        const auto& [audioGroup, subtitleGroup] = variantGroups[i];
        // Audio counts as separate only when the variant names a group that has renditions with
        // URIs.
        v.separateAudio = !audioGroup.empty() &&
                          std::find(groupsWithUri.begin(), groupsWithUri.end(), audioGroup) != groupsWithUri.end();
        if (v.separateAudio) {
            const auto codec = groupCodecs.find(audioGroup);
            const CodecKind kind = codec == groupCodecs.end() ? CodecKind::Aac : codec->second;
            // With an unsupported codec the variant keeps separateAudio but gets no audio
            // renditions.
            if (kind != CodecKind::None) {
                for (const PendingAudio& a : audioRenditions) {
                    if (a.group != audioGroup) continue;
                    // A rendition repeating one already listed, by URI or by non-empty name, is
                    // skipped, so the first of them is kept.
                    const bool repeated = std::any_of(v.audio.begin(), v.audio.end(), [&](const AudioRendition& r) {
                        return r.uri == a.rendition.uri || (!a.rendition.name.empty() && r.name == a.rendition.name);
                    });
                    if (repeated) continue;
                    v.audio.push_back(a.rendition);
                    v.audio.back().codec = kind;
                }
            }
        }
        if (!subtitleGroup.empty()) {
            for (const PendingSubtitle& s : subtitleRenditions) {
                // Subtitles are copied in declaration order, duplicates kept.
                if (s.group == subtitleGroup) v.subtitles.push_back(s.rendition);
            }
        }
    }
    result.variants = std::move(variants);
    return result;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
    const size_t refScheme = reference.find("://");
    // A scheme must start with a letter and hold only letters, digits, '+', '-' or '.'; anything
    // else before "://" is treated as relative.
    if (refScheme != std::string_view::npos && refScheme > 0 && textutil::is_alpha(reference[0])) {
        const std::string_view scheme = reference.substr(0, refScheme);
        if (std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return textutil::is_alnum(c) || c == '+' || c == '-' || c == '.';
            })) {
            return std::string(reference);
        }
    }
    const size_t baseScheme = base.find("://");
    if (baseScheme == std::string_view::npos) return std::string(reference);
    const std::string_view scheme = base.substr(0, baseScheme);
    if (starts_with(reference, "//")) return std::string(scheme) + "://" + std::string(reference.substr(2));

    const std::string_view afterScheme = base.substr(baseScheme + 3);
    const size_t authorityEnd = std::min(afterScheme.find_first_of("/?#"), afterScheme.size());
    const std::string_view authority = afterScheme.substr(0, authorityEnd);
    const std::string_view rest = afterScheme.substr(authorityEnd);
    const size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
    const std::string_view basePath = rest.substr(0, pathEnd);
    const std::string_view afterPath = rest.substr(pathEnd);
    const std::string_view baseQuery = afterPath.substr(0, std::min(afterPath.find('#'), afterPath.size()));

    const size_t refSplit = std::min(reference.find_first_of("?#"), reference.size());
    const std::string_view refPath = reference.substr(0, refSplit);
    const std::string_view tail = reference.substr(refSplit);
    const std::string prefix = std::string(scheme) + "://" + std::string(authority);

    // A reference of only a query or fragment keeps the base path; an empty reference keeps the
    // base path and query but drops the base fragment.
    if (refPath.empty()) {
        if (!tail.empty()) return prefix + std::string(basePath) + std::string(tail);
        return prefix + std::string(basePath) + std::string(baseQuery);
    }
    std::string merged;
    if (refPath[0] == '/') {
        merged = std::string(refPath);
    } else {
        const size_t slash = basePath.rfind('/');
        merged = (slash == std::string_view::npos ? std::string("/") : std::string(basePath.substr(0, slash + 1))) +
                 std::string(refPath);
    }
    std::vector<std::string_view> segments;
    std::vector<std::string_view> kept;
    const std::string_view m = merged;
    for (size_t from = 0;;) {
        const size_t slash = m.find('/', from);
        segments.push_back(m.substr(from, (slash == std::string_view::npos ? m.size() : slash) - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string_view s = segments[i];
        const bool last = i + 1 == segments.size();
        if (s == "." || s == "..") {
            // kept[0] is the empty segment before the leading slash, so .. never climbs above the
            // root: /../x resolves to /x.
            if (s == ".." && kept.size() >= 2) kept.pop_back();
            // A trailing . or .. leaves a trailing slash: /a/b/.. gives /a/.
            if (last) kept.push_back("");
            continue;
        }
        kept.push_back(s);
    }
    std::string path;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) path += '/';
        path += kept[i];
    }
    // A path of the root alone joins to an empty string and gets its slash back here.
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    return prefix + path + std::string(tail);
}

// True when the list is empty or any four consecutive characters equal avc1, avc3, hvc1 or hev1
// ignoring case; an audio-only "mp4a.40.2" is therefore unplayable.
bool codecs_playable(std::string_view codecs) {
    if (codecs.empty()) return true;
    for (size_t i = 0; i + 4 <= codecs.size(); ++i) {
        const std::string_view four = codecs.substr(i, 4);
        for (const char* video : {"avc1", "avc3", "hvc1", "hev1"}) {
            if (textutil::equals_ci(four, video)) return true;
        }
    }
    return false;
}

int64_t segment_duration_ms(float seconds) {
    // Multiplied in single precision, as the duration was read.
    const float ms = (seconds < 0 ? 0.0f : seconds) * 1000.0f;
    return to_i64(double(ms));
}

// Adds with saturation at the int64_t maximum; durationMs is never negative here, so only the
// upper bound can overflow.
int64_t timeline_after(int64_t startMs, int64_t durationMs) {
    return startMs > std::numeric_limits<int64_t>::max() - durationMs ? std::numeric_limits<int64_t>::max()
                                                                       : startMs + durationMs;
}

// Each start is the sum of the durations before it and remainingMs what follows it: 4000, 4000 and
// 2000 ms give starts 0, 4000 and 8000 and remaining 6000, 2000 and 0.
std::vector<TimelineEntry> segment_timeline(const std::vector<Segment>& segments) {
    std::vector<TimelineEntry> timeline(segments.size());
    int64_t total = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        timeline[i].durationMs = segment_duration_ms(segments[i].duration);
        timeline[i].startMs = total;
        total = timeline_after(total, timeline[i].durationMs);
    }
    for (TimelineEntry& e : timeline) e.remainingMs = total - e.startMs - e.durationMs;
    return timeline;
}

// Picks where live playback starts from segment durations `d` in ms: sums from the last segment
// back until the span from index j to the end reaches `target`, never starting before index 1 once
// there are three or more segments. For five 6000 ms segments and target 15000 the sums are 6000,
// 12000, then 18000 at j = 2, which is returned; a target never reached gives 1.
size_t live_start_index(const std::vector<int64_t>& d, int64_t target) {
    const size_t n = d.size();
    if (n < 3) return 0;
    if (n == 3) return 1;
    int64_t sum = d[n - 1];
    // n is at least 4 here, so j starts at 2 or more and the unsigned loop stops at 1 without
    // wrapping.
    for (size_t j = n - 2; j >= 2; --j) {
        sum += d[j];
        if (sum >= target) return j;
    }
    return 1;
}

// Chooses the starting video variant and builds the menu. Variants passing codecs_playable are
// candidates, or all variants if none pass. heightCaps holds two 16-bit height limits, the low
// half capping the default choice and the high half the menu, 0 meaning no cap: with (1080 << 16)
// | 720 the default is the highest-bandwidth variant at most 720 high, and the menu lists those up
// to 1080.
VariantChoice choose_variant(const std::vector<Variant>& variants, uint32_t heightCaps, std::string_view wantedKey) {
    VariantChoice choice;
    std::vector<size_t> candidates;
    for (size_t i = 0; i < variants.size(); ++i) {
        if (codecs_playable(variants[i].codecs)) candidates.push_back(i);
    }
    if (candidates.empty()) {
        for (size_t i = 0; i < variants.size(); ++i) candidates.push_back(i);
    }
    const uint32_t defaultCap = heightCaps & 0xFFFF;
    const uint32_t highCap = heightCaps >> 16;

    std::optional<size_t> byDefault;
    for (size_t i : candidates) {
        if (defaultCap && variants[i].height > defaultCap) continue;
        // Ties in bandwidth keep the earlier variant.
        if (!byDefault || variants[i].bandwidth > variants[*byDefault].bandwidth) byDefault = i;
    }
    // When no candidate fits the cap, the lowest variant is taken instead.
    if (!byDefault && defaultCap) {
        for (size_t i : candidates) {
            if (!byDefault || variants[i].height < variants[*byDefault].height) byDefault = i;
        }
    }

    // The menu cap can only widen the default cap: a high half below the low half falls back to
    // the low half, and with no low cap nothing is capped.
    const uint32_t listCap = (defaultCap && highCap >= defaultCap) ? highCap : defaultCap;
    std::vector<size_t> listedIndices;
    for (size_t i : candidates) {
        if (!listCap || variants[i].height <= listCap) listedIndices.push_back(i);
    }
    // An empty menu still shows the default choice.
    if (listedIndices.empty() && byDefault) listedIndices.push_back(*byDefault);

    std::vector<vtrack::VideoRendition> listed;
    for (size_t i : listedIndices) listed.push_back(rendition_of(variants[i]));
    std::vector<vtrack::VideoRendition> ordered;
    std::vector<size_t> orderedIndices;
    // order_video_tracks gives positions in `listed`; orderedIndices maps each menu entry back to
    // its variant.
    for (size_t i : vtrack::order_video_tracks(listed)) {
        ordered.push_back(listed[i]);
        orderedIndices.push_back(listedIndices[i]);
    }
    // Labelled in menu order: a variant without size or bit rate is numbered by its menu place.
    const std::vector<std::string> labels = vtrack::label_video_tracks(ordered);
    for (size_t i = 0; i < ordered.size(); ++i) choice.tracks.push_back({vtrack::rendition_key(ordered[i]), labels[i]});

    choice.chosen = byDefault;
    // A wanted key found in the menu overrides the default; otherwise the default stands.
    if (!wantedKey.empty()) {
        for (size_t i = 0; i < choice.tracks.size(); ++i) {
            if (choice.tracks[i].key == wantedKey) {
                choice.chosen = orderedIndices[i];
                break;
            }
        }
    }
    // selected is the first menu entry sharing the chosen variant's key, and stays empty when no
    // entry has that key.
    if (choice.chosen) {
        const std::string chosenKey = vtrack::rendition_key(rendition_of(variants[*choice.chosen]));
        for (size_t i = 0; i < choice.tracks.size(); ++i) {
            if (choice.tracks[i].key == chosenKey) {
                choice.selected = i;
                break;
            }
        }
    }
    return choice;
}

}  // namespace hls
