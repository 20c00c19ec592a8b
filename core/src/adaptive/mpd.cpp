// The DASH manifest parser: periods, adaptation sets and representations with their inherited
// segment addressing, base addresses, classification and content protection.
#include "adaptive/mpd.h"

#include "adaptive/hls.h"
#include "base/textutil.h"

namespace mpd {
namespace {

using Doc = xml::Document;

// The trick-mode scheme of the DASH-IF interoperability guidelines.
constexpr std::string_view kTrickModeScheme = "http://dashif.org/guidelines/trickmode";
constexpr std::string_view kCommonEncryption = "urn:mpeg:dash:mp4protection:2011";

std::optional<uint64_t> attr_unsigned(const Doc& doc, uint32_t node, std::string_view name) {
    const auto text = xml::attr(doc, node, name);
    if (!text) return std::nullopt;
    return parse_unsigned(*text);
}

// A representation's value, else its set's; a present but invalid value gives 0.
uint32_t inherited_u32(const Doc& doc, uint32_t rep, uint32_t set, std::string_view name) {
    auto text = xml::attr(doc, rep, name);
    if (!text) text = xml::attr(doc, set, name);
    if (!text) return 0;
    const auto value = parse_unsigned(*text);
    return value && *value <= 0xFFFFFFFFull ? uint32_t(*value) : 0;
}

uint32_t channel_count(const Doc& doc, uint32_t rep, uint32_t set) {
    auto node = xml::child(doc, rep, "AudioChannelConfiguration");
    if (!node) node = xml::child(doc, set, "AudioChannelConfiguration");
    if (!node) return 0;
    const auto value = attr_unsigned(doc, *node, "value");
    return value && *value <= 0xFFFFFFFFull ? uint32_t(*value) : 0;
}

std::string inherited_text(const Doc& doc, uint32_t rep, uint32_t set, std::string_view name) {
    if (auto own = xml::attr(doc, rep, name)) return std::move(*own);
    return xml::attr(doc, set, name).value_or(std::string());
}

bool kind_prefix(std::string_view text, ContentKind& kind) {
    if (text.starts_with("video")) kind = ContentKind::Video;
    else if (text.starts_with("audio")) kind = ContentKind::Audio;
    else if (text.starts_with("text")) kind = ContentKind::Text;
    else return false;
    return true;
}

bool is_trick_mode(const Doc& doc, uint32_t set) {
    for (std::string_view property : {"EssentialProperty", "SupplementalProperty"}) {
        for (uint32_t c = xml::first(doc, set); c != xml::kNone; c = xml::next(doc, c)) {
            if (doc.name(c) != property) continue;
            const auto scheme = xml::attr(doc, c, "schemeIdUri");
            if (scheme && textutil::equals_ci(*scheme, kTrickModeScheme)) return true;
        }
    }
    return false;
}

SegmentList read_segment_list(const Doc& doc, uint32_t element, std::string_view base) {
    SegmentList list;
    const auto timescale = attr_unsigned(doc, element, "timescale");
    list.timescale = timescale && *timescale > 0 ? *timescale : 1;
    list.duration = attr_unsigned(doc, element, "duration").value_or(0);
    if (const auto init = xml::child(doc, element, "Initialization")) {
        if (const auto source = xml::attr(doc, *init, "sourceURL")) list.initialization = hls::resolve_url(base, *source);
        // A single-file presentation names only the bytes of its own resource.
        if (const auto range = xml::attr(doc, *init, "range")) {
            list.init_range = parse_byte_range(*range);
            if (list.init_range && !list.initialization) list.initialization = std::string(base);
        }
    }
    segment_urls(doc, element, base, list);
    return list;
}

SegmentBase read_segment_base(const Doc* doc, std::optional<uint32_t> element, const std::string& url) {
    SegmentBase base;
    base.url = url;
    if (!doc || !element) return base;
    if (const auto init = xml::child(*doc, *element, "Initialization")) {
        if (const auto range = xml::attr(*doc, *init, "range")) base.init_range = parse_byte_range(*range);
    }
    if (const auto range = xml::attr(*doc, *element, "indexRange")) base.index_range = parse_byte_range(*range);
    const uint64_t offset = attr_unsigned(*doc, *element, "presentationTimeOffset").value_or(0);
    const auto timescaleValue = attr_unsigned(*doc, *element, "timescale");
    const uint64_t timescale = timescaleValue && *timescaleValue > 0 ? *timescaleValue : 1;
    base.presentation_time_offset_ms = uint64_t((unsigned __int128)offset * 1000 / timescale);
    return base;
}

}  // namespace

ContentKind classify(const std::optional<std::string>& contentType, const std::optional<std::string>& mimeType,
                     const std::optional<std::string>& codecs) {
    ContentKind kind = ContentKind::Other;
    if (contentType && kind_prefix(*contentType, kind)) return kind;
    if (mimeType && kind_prefix(*mimeType, kind)) return kind;
    if (codecs) {
        const std::string_view family = std::string_view(*codecs).substr(0, codecs->find('.'));
        if (family.size() == 4) {
            for (std::string_view v : {"avc1", "avc3", "hev1", "hvc1", "dvh1", "dvhe"})
                if (family == v) return ContentKind::Video;
            for (std::string_view a : {"mp4a", "ac-3", "ec-3"})
                if (family == a) return ContentKind::Audio;
            if (family == "stpp" || family == "wvtt") return ContentKind::Text;
        }
    }
    return ContentKind::Other;
}

ContentProtection parse_content_protection(const Doc& doc, uint32_t element) {
    ContentProtection protection;
    for (uint32_t c = xml::first(doc, element); c != xml::kNone; c = xml::next(doc, c)) {
        if (doc.name(c) != "ContentProtection") continue;
        const std::string scheme = textutil::lower(xml::attr(doc, c, "schemeIdUri").value_or(std::string()));
        if (scheme == kCommonEncryption) {
            const auto value = xml::attr(doc, c, "value");
            protection.scheme = value ? textutil::lower(*value) : std::string("cenc");
        } else if (scheme.size() >= 36) {
            const std::string_view id = std::string_view(scheme).substr(scheme.size() - 36);
            if (id == "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed") protection.widevine = true;
            if (id == "9a04f079-9840-4286-ab92-e65be0885f95" || id == "79f0049a-4098-8642-ab92-e65be0885f95")
                protection.playready = true;
            if (id == "e2719d58-a985-b3c9-781a-b030af78d30e" || id == "1077efec-c0b2-4d02-ace3-3c1e52e2fb4b")
                protection.clearkey = true;
        }
        if (const auto kid = xml::attr(doc, c, "default_KID")) {
            if (const auto parsed = parse_kid(*kid)) protection.default_kid = *parsed;
        }
    }
    return protection;
}

std::string resolve_base_url(const Doc& doc, uint32_t element, std::string_view parentBase) {
    const auto node = xml::child(doc, element, "BaseURL");
    if (!node) return std::string(parentBase);
    const std::string text = xml::text(doc, *node);
    if (text.empty()) return std::string(parentBase);
    return hls::resolve_url(parentBase, text);
}

std::vector<TimelineEntry> timeline_entries(const Doc& doc, uint32_t timeline) {
    std::vector<TimelineEntry> entries;
    for (uint32_t c = xml::first(doc, timeline); c != xml::kNone; c = xml::next(doc, c)) {
        if (doc.name(c) != "S") continue;
        TimelineEntry entry;
        entry.t = attr_unsigned(doc, c, "t");
        entry.d = attr_unsigned(doc, c, "d").value_or(0);
        if (const auto r = xml::attr(doc, c, "r")) entry.r = parse_signed(*r).value_or(0);
        entries.push_back(entry);
    }
    return entries;
}

std::optional<SegmentTemplate> parse_segment_template(const Doc& doc, uint32_t element,
                                                      const std::optional<SegmentTemplate>& inherited) {
    const auto node = xml::child(doc, element, "SegmentTemplate");
    if (!node) return inherited;
    SegmentTemplate t = inherited.value_or(SegmentTemplate{});
    if (const auto v = attr_unsigned(doc, *node, "timescale")) t.timescale = *v;
    if (const auto v = attr_unsigned(doc, *node, "duration")) t.duration = *v;
    if (const auto v = attr_unsigned(doc, *node, "startNumber")) t.start_number = *v;
    if (const auto v = attr_unsigned(doc, *node, "presentationTimeOffset")) t.presentation_time_offset = *v;
    if (auto init = xml::attr(doc, *node, "initialization")) {
        t.initialization = std::move(*init);
    } else if (const auto initNode = xml::child(doc, *node, "Initialization")) {
        if (auto source = xml::attr(doc, *initNode, "sourceURL")) t.initialization = std::move(*source);
    }
    if (auto media = xml::attr(doc, *node, "media")) t.media = std::move(*media);
    if (const auto timeline = xml::child(doc, *node, "SegmentTimeline")) t.timeline = timeline_entries(doc, *timeline);
    if (t.timescale == 0) t.timescale = 1;
    return t;
}

void segment_urls(const Doc& doc, uint32_t segmentList, std::string_view base, SegmentList& list) {
    for (uint32_t c = xml::first(doc, segmentList); c != xml::kNone; c = xml::next(doc, c)) {
        if (doc.name(c) != "SegmentURL") continue;
        const auto media = xml::attr(doc, c, "media");
        const auto rangeText = xml::attr(doc, c, "mediaRange");
        const std::optional<ByteRange> range = rangeText ? parse_byte_range(*rangeText) : std::nullopt;
        if (!media && !range) continue;
        list.media.push_back(media ? hls::resolve_url(base, *media) : std::string(base));
        list.media_ranges.push_back(range);
    }
}

int64_t presentation_offset_ms(const Addressing& addressing) {
    if (const auto* t = std::get_if<SegmentTemplate>(&addressing)) {
        const uint64_t timescale = t->timescale ? t->timescale : 1;
        return int64_t((unsigned __int128)t->presentation_time_offset * 1000 / timescale);
    }
    if (const auto* b = std::get_if<SegmentBase>(&addressing)) return int64_t(b->presentation_time_offset_ms);
    return 0;
}

std::optional<Manifest> parse(std::string_view text, std::string_view address) {
    const std::optional<Doc> parsed = xml::parse(text);
    if (!parsed || parsed->name(0) != "MPD") return std::nullopt;
    const Doc& doc = *parsed;
    constexpr uint32_t root = 0;
    Manifest m;
    m.dynamic = xml::attr(doc, root, "type").value_or(std::string()) == "dynamic";
    auto duration_of = [&](uint32_t node, std::string_view name) -> std::optional<int64_t> {
        const auto value = xml::attr(doc, node, name);
        return value ? parse_duration(*value) : std::nullopt;
    };
    if (const auto ast = xml::attr(doc, root, "availabilityStartTime")) {
        if (const auto value = parse_datetime(*ast)) {
            m.availability_start_ms = *value;
            m.availability_start_known = true;
        }
    }
    if (const auto pt = xml::attr(doc, root, "publishTime")) m.publish_time_ms = parse_datetime(*pt).value_or(0);
    m.minimum_update_period_ms = duration_of(root, "minimumUpdatePeriod");
    m.time_shift_buffer_depth_ms = duration_of(root, "timeShiftBufferDepth");
    m.suggested_presentation_delay_ms = duration_of(root, "suggestedPresentationDelay");
    m.min_buffer_time_ms = duration_of(root, "minBufferTime").value_or(0);
    m.media_presentation_duration_ms = duration_of(root, "mediaPresentationDuration");
    const std::string rootBase = resolve_base_url(doc, root, address);

    std::optional<int64_t> runningStart = 0;
    for (uint32_t p = xml::first(doc, root); p != xml::kNone; p = xml::next(doc, p)) {
        const std::string_view name = doc.name(p);
        if (name == "UTCTiming") {
            m.utc_timings.push_back({xml::attr(doc, p, "schemeIdUri").value_or(std::string()),
                                     xml::attr(doc, p, "value").value_or(std::string())});
            continue;
        }
        if (name != "Period") continue;
        Period period;
        period.start_ms = duration_of(p, "start");
        if (!period.start_ms) period.start_ms = runningStart;
        period.duration_ms = duration_of(p, "duration");
        period.id = xml::attr(doc, p, "id").value_or(std::string());
        const std::string periodBase = resolve_base_url(doc, p, rootBase);
        const std::optional<SegmentTemplate> periodTemplate = parse_segment_template(doc, p, std::nullopt);
        const auto periodList = xml::child(doc, p, "SegmentList");
        const auto periodSegBase = xml::child(doc, p, "SegmentBase");

        for (uint32_t a = xml::first(doc, p); a != xml::kNone; a = xml::next(doc, a)) {
            if (doc.name(a) != "AdaptationSet") continue;
            AdaptationSet set;
            const std::string setBase = resolve_base_url(doc, a, periodBase);
            const auto setListOwn = xml::child(doc, a, "SegmentList");
            const auto setBaseOwn = xml::child(doc, a, "SegmentBase");
            std::optional<SegmentTemplate> setTemplate;
            if ((!setListOwn && !setBaseOwn) || xml::child(doc, a, "SegmentTemplate"))
                setTemplate = parse_segment_template(doc, a, periodTemplate);
            const auto inheritedList = setListOwn ? setListOwn : periodList;
            const auto inheritedBase = setBaseOwn ? setBaseOwn : periodSegBase;
            set.id = xml::attr(doc, a, "id").value_or(std::string());
            set.lang = xml::attr(doc, a, "lang").value_or(std::string());
            if (const auto label = xml::child(doc, a, "Label")) set.label = xml::text(doc, *label);
            if (const auto role = xml::child(doc, a, "Role")) set.role = xml::attr(doc, *role, "value").value_or(std::string());
            set.trick_mode = is_trick_mode(doc, a);
            set.protection = parse_content_protection(doc, a);
            const ContentKind setKind =
                classify(xml::attr(doc, a, "contentType"), xml::attr(doc, a, "mimeType"), xml::attr(doc, a, "codecs"));
            ContentKind firstRepKind = ContentKind::Other;

            for (uint32_t r = xml::first(doc, a); r != xml::kNone; r = xml::next(doc, r)) {
                if (doc.name(r) != "Representation") continue;
                Representation rep;
                rep.base_url = resolve_base_url(doc, r, setBase);
                rep.id = xml::attr(doc, r, "id").value_or(std::string());
                rep.bandwidth = attr_unsigned(doc, r, "bandwidth").value_or(0);
                const auto ownList = xml::child(doc, r, "SegmentList");
                const auto ownBase = xml::child(doc, r, "SegmentBase");
                std::optional<SegmentTemplate> repTemplate;
                if (xml::child(doc, r, "SegmentTemplate") || (!ownList && !ownBase))
                    repTemplate = parse_segment_template(doc, r, setTemplate);
                if (repTemplate) rep.addressing = std::move(*repTemplate);
                else if (ownList) rep.addressing = read_segment_list(doc, *ownList, rep.base_url);
                else if (ownBase) rep.addressing = read_segment_base(&doc, ownBase, rep.base_url);
                else if (inheritedList) rep.addressing = read_segment_list(doc, *inheritedList, rep.base_url);
                else rep.addressing = read_segment_base(&doc, inheritedBase, rep.base_url);
                rep.codecs = inherited_text(doc, r, a, "codecs");
                rep.mime_type = inherited_text(doc, r, a, "mimeType");
                rep.width = inherited_u32(doc, r, a, "width");
                rep.height = inherited_u32(doc, r, a, "height");
                rep.sample_rate = inherited_u32(doc, r, a, "audioSamplingRate");
                rep.channels = channel_count(doc, r, a);
                rep.interlaced = inherited_text(doc, r, a, "scanType") == "interlaced";
                const ContentProtection own = parse_content_protection(doc, r);
                if (own.scheme || own.default_kid || own.widevine || own.playready || own.clearkey) rep.protection = own;
                if (firstRepKind == ContentKind::Other)
                    firstRepKind = classify(xml::attr(doc, r, "contentType"), rep.mime_type, rep.codecs);
                set.representations.push_back(std::move(rep));
            }
            set.kind = setKind != ContentKind::Other ? setKind : firstRepKind;
            period.adaptation_sets.push_back(std::move(set));
        }
        if (period.start_ms && period.duration_ms) runningStart = *period.start_ms + *period.duration_ms;
        else runningStart.reset();
        m.periods.push_back(std::move(period));
    }
    return m;
}

}  // namespace mpd
