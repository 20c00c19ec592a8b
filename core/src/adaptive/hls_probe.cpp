// The preview probe: which playlist or which piece of which segment to fetch for one picture.
#include <algorithm>

#include "adaptive/hls.h"
#include "base/json.h"

namespace hls {
namespace {

constexpr uint64_t kPreviewBytes = 2 * 1024 * 1024;

}  // namespace

// Answers with JSON naming what to fetch: for a master playlist the chosen variant's playlist
// address, for a media playlist one segment with a byte offset and length, or else an error
// object.
std::string probe_preview(std::string_view text, std::string_view address) {
    const Playlist pl = parse_playlist(text);
    if (pl.form == Playlist::Form::NotPlaylist) return json::error_object("非 HLS 清单");
    if (pl.form == Playlist::Form::Master) {
        std::optional<size_t> pick;
        for (size_t i = 0; i < pl.variants.size(); ++i) {
            const Variant& v = pl.variants[i];
            if (!codecs_playable(v.codecs)) continue;
            if (!pick) {
                pick = i;
                continue;
            }
            const uint64_t best = pl.variants[*pick].bandwidth;
            // Keeps the playable variant with the lowest non-zero bandwidth, a first pick of 0
            // yielding to any later one: 0, 800000, 500000 ends on 500000.
            if (v.bandwidth != 0 && (best == 0 || v.bandwidth < best)) pick = i;
        }
        // With no playable variant the first is used; a master playlist always has at least one.
        const size_t chosen = pick.value_or(0);
        std::string out = "{\"playlist\":";
        json::escape_into(out, resolve_url(address, pl.variants[chosen].uri));
        out += '}';
        return out;
    }
    const MediaPlaylist& media = pl.media;
    if (media.hasInitSection) return json::error_object("预览不支持 fMP4 分片");
    if (media.encrypted) return json::error_object("预览不支持加密 HLS");
    std::vector<const Segment*> usable;
    for (const Segment& s : media.segments) {
        if (!s.rangeUnreadable) usable.push_back(&s);
    }
    if (usable.empty()) return json::error_object("清单中没有分片");
    // A finished list previews its first segment, a live one its newest.
    const Segment& segment = media.ended ? *usable.front() : *usable.back();
    const uint64_t offset = segment.range ? segment.range->offset : 0;
    // At most 2 MiB is read, from the range's offset or from 0.
    const uint64_t length = segment.range ? std::min(segment.range->length, kPreviewBytes) : kPreviewBytes;
    std::string out = "{\"segment\":";
    json::escape_into(out, resolve_url(address, segment.uri));
    out += ",\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) + '}';
    return out;
}

}  // namespace hls
