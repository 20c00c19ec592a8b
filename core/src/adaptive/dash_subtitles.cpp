#include "adaptive/dash_subtitles.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "base/utf8.h"
#include "demux/png.h"
#include "demux/subs.h"

namespace subs {
namespace {

constexpr double kMaxCanvasSide = 8192;

struct Box {
    std::string_view type;
    std::span<const uint8_t> payload;
};

// The boxes of a run; a size below 8 or past the end stops the walk.
std::vector<Box> boxes_of(std::span<const uint8_t> bytes) {
    std::vector<Box> out;
    size_t at = 0;
    while (bytes.size() - at >= 8) {
        const uint32_t size = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
                              bytes[at + 3];
        if (size < 8 || size > bytes.size() - at) break;
        out.push_back({std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4), bytes.subspan(at + 8, size - 8)});
        at += size;
    }
    return out;
}

bool percent(const LengthPair& p) { return p.first_unit == LengthUnit::Percent && p.second_unit == LengthUnit::Percent; }
bool pixels(const LengthPair& p) { return p.first_unit == LengthUnit::Pixels && p.second_unit == LengthUnit::Pixels; }

uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 4294967295u : uint32_t(v);
}

uint32_t saturating_u32(uint32_t a, uint64_t b) { return uint32_t(std::min<uint64_t>(uint64_t(a) + b, 4294967295u)); }

// Cue times on the lane's timeline, or none when the lane has no timescale.
std::optional<std::pair<int64_t, int64_t>> media_span(const dash::Lane& lane, int64_t begin, int64_t end,
                                                      int64_t sampleEnd) {
    if (lane.reader.timescale == 0) return std::nullopt;
    if (end == kOpenEnd) end = sampleEnd;
    return std::pair{media_time_90k(begin, lane.reader.timescale, lane.reader.origin_units),
                     media_time_90k(end, lane.reader.timescale, lane.reader.origin_units)};
}

void output_text(dash::Session& s, const dash::Lane& lane, TtmlTextCue cue, int64_t sampleEnd) {
    const auto span = media_span(lane, cue.begin, cue.end, sampleEnd);
    if (!span || span->first >= span->second) return;
    add_text_cue(s.subtitle_output, std::move(cue.text), span->first, span->second);
}

void output_image(dash::Session& s, const dash::Lane& lane, const TtmlImageCue& cue, int64_t sampleEnd) {
    const auto span = media_span(lane, cue.begin, cue.end, sampleEnd);
    if (!span || span->first >= span->second) return;
    std::string key = image_key(cue.png);
    if (seen_recently(s.subtitle_output, span->first, key)) return;
    const std::optional<png::PngImage> picture = png::decode(cue.png);
    if (!picture) return;
    const Placement place = place_picture(cue, picture->width, picture->height);
    if (!(place.canvas_width >= 1 && place.canvas_width <= kMaxCanvasSide && place.canvas_height >= 1 &&
          place.canvas_height <= kMaxCanvasSide))
        return;
    // Only the visible rectangle is kept: subtitle pictures are mostly transparent canvas.
    const uint32_t w = picture->width, h = picture->height;
    uint32_t left = w, right = 0, top = h, bottom = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = picture->pixels.data() + size_t(y) * w * 4;
        for (uint32_t x = 0; x < w; ++x) {
            if (row[size_t(x) * 4 + 3] == 0) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (left > right) return;
    pgs::SubtitleImage image;
    image.width = right - left + 1;
    image.height = bottom - top + 1;
    image.pixels.resize(size_t(image.width) * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* from = picture->pixels.data() + (size_t(top + y) * w + left) * 4;
        std::copy(from, from + size_t(image.width) * 4, image.pixels.data() + size_t(y) * image.width * 4);
    }
    image.pts = span->first;
    image.x = saturating_u32(clamp_u32(place.x), left);
    image.y = saturating_u32(clamp_u32(place.y), top);
    image.displayWidth = clamp_u32(std::round(place.canvas_width));
    image.displayHeight = clamp_u32(std::round(place.canvas_height));
    remember(s.subtitle_output, span->first, std::move(key));
    add_picture(s.subtitle_output, std::move(image), span->second);
}

void ttml_sample(dash::Session& s, const dash::Lane& lane, const mp4::TextSample& sample) {
    std::optional<TtmlContext> ctx = ttml_document(sample.bytes);
    if (!ctx) return;
    const int64_t start = sample.start_ms;
    const int64_t duration = int64_t(std::min<uint64_t>(sample.duration_ms, uint64_t(std::numeric_limits<int64_t>::max())));
    const int64_t sampleEnd = numeric::saturating_add(start, duration);
    // Documents that time their cues from the sample start rather than from the media start.
    const int64_t window = std::max<int64_t>(duration, 1000);
    const bool any = !ctx->text_cues.empty() || !ctx->image_cues.empty();
    const auto reaches = [&](int64_t begin) { return numeric::saturating_add(begin, window) >= start; };
    const bool relative = start > 0 && any &&
                          std::none_of(ctx->text_cues.begin(), ctx->text_cues.end(), [&](const auto& c) { return reaches(c.begin); }) &&
                          std::none_of(ctx->image_cues.begin(), ctx->image_cues.end(), [&](const auto& c) { return reaches(c.begin); });
    const auto shift = [&](int64_t& begin, int64_t& end) {
        begin = numeric::saturating_add(begin, start);
        if (end != kOpenEnd) end = numeric::saturating_add(end, start);
    };
    if (relative) {
        for (TtmlTextCue& c : ctx->text_cues) shift(c.begin, c.end);
        for (TtmlImageCue& c : ctx->image_cues) shift(c.begin, c.end);
    }
    for (const TtmlImageCue& c : ctx->image_cues) output_image(s, lane, c, sampleEnd);
    for (TtmlTextCue& c : ctx->text_cues) output_text(s, lane, std::move(c), sampleEnd);
}

}  // namespace

int64_t media_time_90k(int64_t ms, uint32_t timescale, int64_t originUnits) {
    const __int128 units = (__int128)ms * timescale / 1000;
    const __int128 ticks = (units - originUnits) * 90000 / timescale;
    if (ticks > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (ticks < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(ticks);
}

Placement place_picture(const TtmlImageCue& cue, uint32_t width, uint32_t height) {
    const double w = width, h = height;
    Placement p;
    const LengthPair& o = cue.origin;
    if (cue.root_extent.present) {
        p.canvas_width = cue.root_extent.width;
        p.canvas_height = cue.root_extent.height;
        if (!o.present()) {
            p.y = p.canvas_height - h;
        } else {
            p.x = o.first_unit == LengthUnit::Percent ? o.first * p.canvas_width / 100 : o.first;
            p.y = o.second_unit == LengthUnit::Percent ? o.second * p.canvas_height / 100 : o.second;
        }
    } else if (pixels(o)) {
        p.canvas_width = std::fmax(w, o.first + w);
        p.canvas_height = std::fmax(p.canvas_width * 9 / 16, o.second + h);
        p.x = o.first;
        p.y = o.second;
    } else if (percent(o) && percent(cue.extent) && cue.extent.first > 0.5 && cue.extent.second > 0.5) {
        p.canvas_width = w * 100 / cue.extent.first;
        p.canvas_height = h * 100 / cue.extent.second;
        p.x = o.first * p.canvas_width / 100;
        p.y = o.second * p.canvas_height / 100;
    } else {
        // Near the bottom of a canvas at least 16:9 in shape.
        p.canvas_width = w;
        p.canvas_height = std::fmax(h / 0.9, w * 9 / 16);
        p.y = 0.95 * p.canvas_height - h;
    }
    return p;
}

std::vector<TtmlTextCue> wvtt_sample_cues(std::span<const uint8_t> sample, int64_t startMs, int64_t durationMs) {
    std::vector<TtmlTextCue> cues;
    for (const Box& box : boxes_of(sample)) {
        if (box.type != "vttc") continue;
        std::optional<std::span<const uint8_t>> payload;
        for (const Box& child : boxes_of(box.payload)) {
            if (child.type == "payl") {
                payload = child.payload;
                break;
            }
        }
        if (!payload) continue;
        const std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
        std::string joined;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            const size_t next = end == std::string::npos ? text.size() : end + 1;
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + at, end - at);
            if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
            const std::string clean = join_cue_lines(line);
            if (!clean.empty()) joined += (joined.empty() ? "" : "\n") + clean;
            at = next;
        }
        if (!joined.empty())
            cues.push_back({std::move(joined), startMs, numeric::saturating_add(startMs, durationMs)});
    }
    return cues;
}

void parse_ttml(dash::Session& s) {
    if (!s.subtitles) return;
    dash::Lane& lane = *s.subtitles;
    while (!lane.text_samples.empty()) {
        const mp4::TextSample sample = std::move(lane.text_samples.front());
        lane.text_samples.pop_front();
        if (lane.reader.text_format == 0) {
            ttml_sample(s, lane, sample);
        } else if (lane.reader.text_format == 1) {
            const int64_t duration = int64_t(std::min<uint64_t>(sample.duration_ms, uint64_t(std::numeric_limits<int64_t>::max())));
            const int64_t sampleEnd = numeric::saturating_add(sample.start_ms, duration);
            for (TtmlTextCue& c : wvtt_sample_cues(sample.bytes, sample.start_ms, duration))
                output_text(s, lane, std::move(c), sampleEnd);
        }
    }
}

}  // namespace subs
