/*
 * Turns the bytes of one TTML document into text cues and image cues, with times in milliseconds.
 * ttml_document parses the text with the xml reader and checks for a "tt" root. It stores the
 * root's frame rate, multiplier and tick rate in a TtmlContext, and a pixel root extent too when
 * the document uses pictures. It then hands the body to ttml_element, which adds each element's
 * begin to a running base and passes the nearest "region" down. Each p gives a text cue, each div
 * is walked in turn, and any of them with a backgroundImage goes to ttml_image_cue, which finds
 * the picture and region in the head. Every time is read by ttml_parse_time with the rates in the
 * context, so those rates are set before the walk starts.
 */
#include "adaptive/ttml.h"

#include <cmath>

#include "base/base64.h"
#include "base/numeric.h"
#include "base/textutil.h"
#include "base/utf8.h"
#include "demux/subs.h"

namespace subs {
namespace {

// find_below gives up past this level, so an element deeper than five levels below the head is
// never found.
constexpr int kMaxIdSearchDepth = 5;  // head's children are level 1

// Surrounding white space is trimmed first, so " 2.5 " parses like "2.5".
std::optional<double> number(std::string_view text) { return textutil::parse_decimal(textutil::trim(text)); }

// The white-space-separated words of a text.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    // Each word runs from the end of one white-space run to the start of the next: " 10%  80% "
    // gives "10%" and "80%", and an all-space text gives no words.
    for (size_t at = textutil::skip_space(text, 0); at < text.size();) {
        size_t end = textutil::find_space(text, at);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = textutil::skip_space(text, end);
    }
    return out;
}

// NaN becomes 0, and values outside int64_t clamp to its ends, because converting an out-of-range
// double to an integer is undefined. 2^63 is compared as a double because int64_t's maximum cannot
// be held exactly. Example: 1500.5 gives 1501 and -0.5 gives -1.
int64_t rounded_ms(double ms) {
    if (std::isnan(ms)) return 0;
    const double r = std::round(ms);  // half away from zero
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(r);
}

// Gives none both when the attribute is absent and when its text is not a time, so callers cannot
// tell the two apart; begin falls back to 0 in both cases.
std::optional<int64_t> time_attr(const TtmlContext& ctx, const xml::Document& doc, uint32_t element,
                                 std::string_view name) {
    const std::optional<std::string> text = xml::attr(doc, element, name);
    if (!text) return std::nullopt;
    return ttml_parse_time(*text, ctx.frame_rate, ctx.frame_rate_multiplier, ctx.tick_rate);
}

// Only percent and pixel lengths are kept: "640px" gives (Pixels, 640) and "10%" gives (Percent,
// 10), while a bare "640" or "2em" gives none.
std::optional<std::pair<LengthUnit, double>> length(std::string_view token) {
    if (token.ends_with('%')) {
        if (const std::optional<double> v = number(token.substr(0, token.size() - 1))) return {{LengthUnit::Percent, *v}};
    } else if (token.size() > 1 && token.ends_with("px")) {
        if (const std::optional<double> v = number(token.substr(0, token.size() - 2))) return {{LengthUnit::Pixels, *v}};
    }
    return std::nullopt;
}

// Searches depth-first in document order: each child is tested, then its subtree, before the next
// sibling, so with duplicate ids the first in that order wins. An element without "id" never
// matches.
std::optional<uint32_t> find_below(const xml::Document& doc, uint32_t start, std::string_view name, std::string_view id,
                                   int level) {
    if (level > kMaxIdSearchDepth) return std::nullopt;
    for (uint32_t c = xml::first(doc, start); c != xml::kNone; c = xml::next(doc, c)) {
        if (doc.name(c) == name && xml::attr(doc, c, "id") == id) return c;
        if (const std::optional<uint32_t> found = find_below(doc, c, name, id, level + 1)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<TtmlContext> ttml_document(std::span<const uint8_t> bytes) {
    const std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::optional<xml::Document> parsed = xml::parse(text);
    // Node 0 is the first element the reader met, and its name is compared without any prefix, so
    // a "tt" or "tt:tt" root both pass.
    if (!parsed || parsed->nodes.empty() || parsed->name(0) != "tt") return std::nullopt;
    const xml::Document& doc = *parsed;
    TtmlContext ctx;
    if (const std::optional<std::string> rate = xml::attr(doc, 0, "frameRate"))
        ctx.frame_rate = number(*rate).value_or(30.0);
    // Example: "1000 1001" gives 1000 / 1001 ≈ 0.999, so 30 fps runs at about 29.97. Words that
    // are not numbers are skipped, and fewer than two numbers leave the multiplier at 1.
    if (const std::optional<std::string> multiplier = xml::attr(doc, 0, "frameRateMultiplier")) {
        std::vector<double> parts;
        for (std::string_view word : words(*multiplier))
            if (const std::optional<double> v = number(word)) parts.push_back(*v);
        if (parts.size() >= 2) ctx.frame_rate_multiplier = parts[0] / parts[1];
    }
    // An unreadable tickRate becomes 0, and with 0 every "t" time fails to parse.
    if (const std::optional<std::string> ticks = xml::attr(doc, 0, "tickRate")) ctx.tick_rate = number(*ticks).value_or(0.0);
    ctx.head = xml::child(doc, 0, "head");
    // Only picture documents place their pictures by the root extent.
    if (text.find("backgroundImage") != std::string::npos) {
        if (const std::optional<std::string> extent = xml::attr(doc, 0, "extent")) {
            const LengthPair pair = ttml_parse_length_pair(*extent);
            // Only two positive pixel lengths count: "1280px 720px" gives a present extent of 1280
            // by 720, while "100% 100%" leaves it absent.
            if (pair.first_unit == LengthUnit::Pixels && pair.second_unit == LengthUnit::Pixels && pair.first > 0 &&
                pair.second > 0)
                ctx.root_extent = {true, pair.first, pair.second};
        }
    }
    // The body starts at base 0 with no region, and its own begin is added inside ttml_element.
    // Without a body the context is still returned, with no cues.
    if (const std::optional<uint32_t> body = xml::child(doc, 0, "body")) ttml_element(ctx, doc, *body, 0, std::nullopt);
    return ctx;
}

void ttml_element(TtmlContext& ctx, const xml::Document& doc, uint32_t element, int64_t base,
                  const std::optional<std::string>& region) {
    // The XML reader nests at most 64 open elements, which bounds this recursion.
    const int64_t childBase = numeric::saturating_add(base, time_attr(ctx, doc, element, "begin").value_or(0));
    // An element's own region replaces the inherited one for it and for everything below it.
    std::optional<std::string> own = xml::attr(doc, element, "region");
    const std::optional<std::string>& elementRegion = own ? own : region;
    for (uint32_t c = xml::first(doc, element); c != xml::kNone; c = xml::next(doc, c)) {
        const std::string_view name = doc.name(c);
        // Other children, such as a span directly under body, are skipped; a p's inner markup is
        // read as text below rather than walked.
        if (name != "p" && name != "div") continue;
        // A p or div with a background picture gives an image cue and is still handled below, so a
        // p may give a text cue as well. The picture's region is its own "region", else the
        // inherited one.
        if (xml::attr(doc, c, "backgroundImage")) {
            const std::optional<std::string> childRegion = xml::attr(doc, c, "region");
            ttml_image_cue(ctx, doc, c, childBase, childRegion ? childRegion : elementRegion);
        }
        if (name == "div") {
            // The div's own begin is added in the nested call; its end and dur do not bound its
            // children.
            ttml_element(ctx, doc, c, childBase, elementRegion);
            continue;
        }
        // node_text is the raw inner markup with its tags, which join_cue_lines flattens.
        std::string text = join_cue_lines(xml::node_text(doc, c));
        if (text.empty()) continue;
        const auto [begin, end] = ttml_timing(ctx, doc, c, childBase);
        // Zero-length and reversed cues are dropped; an open end of kOpenEnd passes unless begin
        // has saturated to that same value.
        if (begin < end) ctx.text_cues.push_back({std::move(text), begin, end});
    }
}

// begin and end are both offsets from base, while dur counts from begin. Example: base 10000 with
// begin "2s" and end "5s" gives (12000, 15000), and with dur "5s" instead it gives (12000, 17000).
// An unreadable end falls through to dur.
std::pair<int64_t, int64_t> ttml_timing(const TtmlContext& ctx, const xml::Document& doc, uint32_t element, int64_t base) {
    const int64_t begin = numeric::saturating_add(base, time_attr(ctx, doc, element, "begin").value_or(0));
    if (const std::optional<int64_t> end = time_attr(ctx, doc, element, "end"))
        return {begin, numeric::saturating_add(base, *end)};
    if (const std::optional<int64_t> dur = time_attr(ctx, doc, element, "dur"))
        return {begin, numeric::saturating_add(begin, *dur)};
    return {begin, kOpenEnd};
}

void ttml_image_cue(TtmlContext& ctx, const xml::Document& doc, uint32_t element, int64_t base,
                    const std::optional<std::string>& region) {
    // Pictures are looked up only in the head, so without a head no image cue can be made.
    if (!ctx.head) return;
    const std::optional<std::string> reference = xml::attr(doc, element, "backgroundImage");
    // Only pictures inside the document: a reference to an outside file is not followed.
    if (!reference || reference->empty() || (*reference)[0] != '#') return;
    const auto [begin, end] = ttml_timing(ctx, doc, element, base);
    // The cap is checked before any lookup or decoding, so once kMaxImageCues cues exist, later
    // pictures are not decoded.
    if (begin >= end || ctx.image_cues.size() >= kMaxImageCues) return;
    // "#img1" looks for an image element with id "img1", up to five levels below the head.
    const std::optional<uint32_t> image = ttml_find_by_id(doc, *ctx.head, "image", std::string_view(*reference).substr(1));
    if (!image) return;
    const std::optional<std::string> type = xml::attr(doc, *image, "imagetype");
    const std::optional<std::string> encoding = xml::attr(doc, *image, "encoding");
    // A missing imagetype or encoding is accepted; a present one must be "png" or "base64", in any
    // letter case.
    if ((type && !textutil::equals_ci(*type, "png")) || (encoding && !textutil::equals_ci(*encoding, "base64"))) return;
    // The raw inner text goes to the decoder, which skips white space; an image that decodes to no
    // bytes gives no cue.
    std::optional<std::vector<uint8_t>> png = base64_decode(xml::node_text(doc, *image));
    if (!png) return;
    TtmlImageCue cue;
    cue.root_extent = ctx.root_extent;
    // When the region or its attributes are missing or unreadable, origin and extent stay absent.
    if (region) {
        if (const std::optional<uint32_t> r = ttml_find_by_id(doc, *ctx.head, "region", *region)) {
            if (const std::optional<std::string> origin = xml::attr(doc, *r, "origin")) cue.origin = ttml_parse_length_pair(*origin);
            if (const std::optional<std::string> extent = xml::attr(doc, *r, "extent")) cue.extent = ttml_parse_length_pair(*extent);
        }
    }
    cue.png = std::move(*png);
    cue.begin = begin;
    cue.end = end;
    ctx.image_cues.push_back(std::move(cue));
}

std::optional<int64_t> ttml_parse_time(std::string_view text, double frameRate, double multiplier, double tickRate) {
    text = textutil::trim(text);
    // Effective frames per second, e.g. 30 × 1000/1001 ≈ 29.97.
    const double fps = frameRate * multiplier;
    if (text.find(':') != std::string_view::npos) {
        std::vector<std::string_view> parts;
        for (size_t at = 0;;) {
            const size_t colon = text.find(':', at);
            parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
            if (colon == std::string_view::npos) break;
            at = colon + 1;
        }
        // Hours, minutes and seconds are all required, and parts after the fourth are ignored.
        // "01:02:03.5" gives 3723.5 s, that is 3723500 ms.
        if (parts.size() < 3) return std::nullopt;
        const std::optional<double> h = number(parts[0]), m = number(parts[1]), s = number(parts[2]);
        if (!h || !m || !s) return std::nullopt;
        double seconds = *h * 3600 + *m * 60 + *s;
        if (parts.size() > 3) {
            // A fraction after the frame count is dropped: "01:02:03:12.1" at 30 fps adds 12/30 s,
            // for 3723400 ms. Without a positive frame rate the frames are ignored.
            const std::optional<double> frames = number(parts[3].substr(0, parts[3].find('.')));
            if (!frames) return std::nullopt;
            if (fps > 0) seconds += *frames / fps;
        }
        return rounded_ms(seconds * 1000);
    }
    // The number ends at the first letter, so "1e3s" reads 1 with the unit "e3s" and fails. A text
    // with no letter, like "5", has no unit and also fails.
    size_t letter = 0;
    while (letter < text.size() && !textutil::is_alpha(text[letter])) ++letter;
    if (letter == text.size()) return std::nullopt;
    // No space between number and unit: "2 s" is not a time.
    const std::optional<double> value = textutil::parse_decimal(text.substr(0, letter));
    if (!value) return std::nullopt;
    const std::string_view unit = text.substr(letter);
    double ms;
    if (unit == "ms") ms = *value;
    else if (unit == "h") ms = *value * 3600000;
    else if (unit == "m") ms = *value * 60000;
    else if (unit == "s") ms = *value * 1000;
    else if (unit == "f") ms = *value * 1000 / std::max(fps, 1.0);
    else if (unit == "t" && tickRate > 0) ms = *value * 1000 / tickRate;
    else return std::nullopt;
    return rounded_ms(ms);
}

LengthPair ttml_parse_length_pair(std::string_view text) {
    const std::vector<std::string_view> tokens = words(text);
    // Only the first two words count, and if either is not a percent or pixel length the whole
    // pair is absent: "10% 80%" gives two percents, while "10% 80" gives absent.
    if (tokens.size() < 2) return {};
    const auto first = length(tokens[0]);
    const auto second = length(tokens[1]);
    if (!first || !second) return {};
    return {first->first, first->second, second->first, second->second};
}

std::optional<uint32_t> ttml_find_by_id(const xml::Document& doc, uint32_t start, std::string_view name,
                                        std::string_view id) {
    // Level 1 is start's own children.
    return find_below(doc, start, name, id, 1);
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    std::optional<std::vector<uint8_t>> bytes = base64::decode(text, {.url_safe = true, .skip_space = true});
    // Empty output counts as failure, so an image element with no data yields no cue.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

std::string join_cue_lines(std::string_view markup) {
    std::string plain;
    size_t at = 0;
    while (at < markup.size()) {
        // Text between tags is copied as it stands; each tag is judged only by its local name,
        // after leading slashes and any prefix are removed.
        const size_t open = markup.find('<', at);
        if (open == std::string_view::npos) break;
        plain.append(markup.substr(at, open - at));
        const size_t close = markup.find('>', open + 1);
        if (close == std::string_view::npos) {
            at = open;  // an unclosed "<" stays as text with everything after it
            break;
        }
        std::string_view tag = markup.substr(open + 1, close - open - 1);
        while (!tag.empty() && tag[0] == '/') tag.remove_prefix(1);
        size_t nameEnd = 0;
        while (nameEnd < tag.size() && tag[nameEnd] != '/' && !textutil::space_at(tag, nameEnd)) ++nameEnd;
        std::string_view name = tag.substr(0, nameEnd);
        if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (name == "br") plain += '\n';
        at = close + 1;
    }
    if (at < markup.size()) plain.append(markup.substr(at));
    // Entities are decoded only after the tags are gone, so "&lt;i&gt;" survives as the text "<i>"
    // instead of being stripped as a tag.
    const std::string decoded = xml::decode_entities(plain);
    std::string out;
    LineReader reader{decoded};
    // The lines that next_collapsed_line yields are joined with single newlines, with none before
    // the first.
    while (const std::optional<std::string> line = next_collapsed_line(reader)) {
        if (!out.empty()) out += '\n';
        out += *line;
    }
    return out;
}

}  // namespace subs
