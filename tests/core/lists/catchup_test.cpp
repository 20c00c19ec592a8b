/*
 * Unit tests for the catch-up module's pure functions. They cover taking in attributes, choosing a
 * CatchupSpec from entry attributes, list attributes and the live address, and expanding a spec
 * into a replay URL and a note. Most cases are tables run under SCOPED_TRACE, so a failure names
 * its row. The resolve tests share one programme, kStart to kStop, viewed at kNow in a +08:00
 * zone, and every expected number derives from those constants. The Xtream and Flussonic shape
 * helpers and the ordered built-in rules are checked alone and through resolve.
 */
#include <gtest/gtest.h>

#include "lists/catchup.h"

namespace {

using catchup::CatchupAttrs;
using catchup::CatchupKind;
using catchup::CatchupSpec;

// Builds attributes only through take_attribute and fails if any name is rejected, so table rows
// cannot quietly use an unknown name.
CatchupAttrs attrs(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    CatchupAttrs a;
    for (const auto& [k, v] : pairs) EXPECT_TRUE(catchup::take_attribute(a, k, v)) << k;
    return a;
}

TEST(TakeAttribute, KnowsTheNineNames) {
    CatchupAttrs a;
    // Values are trimmed, and catchup-type and catchup write the same field, with the later call
    // winning.
    EXPECT_TRUE(catchup::take_attribute(a, "catchup-type", " shift "));
    EXPECT_EQ(a.catchup, "shift");
    EXPECT_TRUE(catchup::take_attribute(a, "catchup", "archive"));
    EXPECT_EQ(a.catchup, "archive");
    // Names outside the set return false, and matching is case-sensitive.
    EXPECT_FALSE(catchup::take_attribute(a, "tvg-shift", "1"));
    EXPECT_FALSE(catchup::take_attribute(a, "Catchup", "x"));
    EXPECT_TRUE(catchup::take_attribute(a, "catchup-source", "?a={utc}"));
    // The source is held through a pointer so that specs built from it can share the text.
    ASSERT_TRUE(a.source);
    EXPECT_EQ(*a.source, "?a={utc}");
}

// One row holds the entry attributes, the list-header attributes, the live address, and the kind,
// template, days and correction the spec must get.
struct SpecCase {
    const char* label;
    CatchupAttrs entry;
    CatchupAttrs list;
    const char* address;
    CatchupKind kind;
    const char* templ;
    uint32_t days;
    int32_t correction;
};

TEST(SpecFromAttrs, Table) {
    const char* plain = "http://h/live/1.m3u8";
    const char* xtream = "http://x.test:8080/live/user/pass/123.ts";
    // The rows pin down these rules. Entry values override list values, and with no day count the
    // default is 7. A source with a scheme is Default, while any other source, even "://x", is
    // appended. xc and flussonic need a matching address shape, else the kind is None.
    // catchup-days rounds up (1.2 → 2), and 0 falls back to 7. catchup-time 3600 s gives 1 day.
    // catchup-correction is in hours (1.5 → 5400 s), and a non-number gives 0. catchup-enable 0
    // disables even with catchup shift.
    const SpecCase cases[] = {
        {"list days, entry days", attrs({{"catchup-days", "5"}}), attrs({{"catchup-days", "3"}, {"catchup", "shift"}}),
         plain, CatchupKind::Query, "utc={utc}&lutc={lutc}", 5, 0},
        {"list days only", {}, attrs({{"catchup-days", "3"}, {"catchup", "shift"}}), plain, CatchupKind::Query,
         "utc={utc}&lutc={lutc}", 3, 0},
        {"complete source", attrs({{"catchup-source", "http://r/{utc}"}}), {}, plain, CatchupKind::Default,
         "http://r/{utc}", 7, 0},
        {"query source", attrs({{"catchup-source", "?s={utc}"}}), {}, plain, CatchupKind::Append, "?s={utc}", 7, 0},
        {"scheme-less source", attrs({{"catchup-source", "://x"}}), {}, plain, CatchupKind::Append, "://x", 7, 0},
        {"xc", attrs({{"catchup", "XC"}}), {}, xtream, CatchupKind::Xtream, "", 7, 0},
        {"xc wrong shape", attrs({{"catchup", "xc"}, {"catchup-source", "http://a"}}), {}, "http://x/one.ts",
         CatchupKind::None, "", 7, 0},
        {"flussonic", attrs({{"catchup", "flussonic-hls"}}), {}, "http://f/ch/index.m3u8", CatchupKind::Flussonic, "", 7, 0},
        {"vod with source", attrs({{"catchup", "vod"}, {"catchup-source", "http://a"}}), {}, plain, CatchupKind::None, "",
         7, 0},
        {"archive", attrs({{"catchup", "archive"}}), {}, plain, CatchupKind::Query, "archive={utc}&archive_end={utcend}",
         7, 0},
        {"timeshift word", attrs({{"catchup", "timeshift"}}), {}, plain, CatchupKind::Query,
         "timeshift={utc}&timenow={lutc}", 7, 0},
        {"unknown word", attrs({{"catchup", "magic"}}), {}, plain, CatchupKind::None, "", 7, 0},
        {"tvg-rec 3", attrs({{"tvg-rec", "3"}}), {}, plain, CatchupKind::Query, "utc={utc}&lutc={lutc}", 3, 0},
        {"tvg-rec 1", attrs({{"tvg-rec", "1"}}), {}, plain, CatchupKind::Query, "utc={utc}&lutc={lutc}", 7, 0},
        {"timeshift 0", attrs({{"timeshift", "0"}}), {}, plain, CatchupKind::None, "", 7, 0},
        {"timeshift 2", attrs({{"timeshift", "2"}}), {}, plain, CatchupKind::Query, "utc={utc}&lutc={lutc}", 2, 0},
        {"days 0", attrs({{"catchup", "shift"}, {"catchup-days", "0"}}), {}, plain, CatchupKind::Query,
         "utc={utc}&lutc={lutc}", 7, 0},
        {"days 1.2", attrs({{"catchup", "shift"}, {"catchup-days", "1.2"}}), {}, plain, CatchupKind::Query,
         "utc={utc}&lutc={lutc}", 2, 0},
        {"time 3600", attrs({{"catchup", "shift"}, {"catchup-time", "3600"}}), {}, plain, CatchupKind::Query,
         "utc={utc}&lutc={lutc}", 1, 0},
        {"correction 1.5", attrs({{"catchup", "shift"}, {"catchup-correction", "1.5"}}), {}, plain, CatchupKind::Query,
         "utc={utc}&lutc={lutc}", 7, 5400},
        {"correction -0.5", attrs({{"catchup", "shift"}, {"catchup-correction", "-0.5"}}), {}, plain,
         CatchupKind::Query, "utc={utc}&lutc={lutc}", 7, -1800},
        {"correction word", attrs({{"catchup", "shift"}, {"catchup-correction", "soon"}}), {}, plain,
         CatchupKind::Query, "utc={utc}&lutc={lutc}", 7, 0},
        {"enable 0", attrs({{"catchup-enable", "0"}, {"catchup", "shift"}}), {}, plain, CatchupKind::None, "", 7, 0},
        {"enable 1 alone", attrs({{"catchup-enable", "1"}}), {}, plain, CatchupKind::Query, "utc={utc}&lutc={lutc}", 7,
         0},
        {"nothing: built-in rule", {}, {}, "http://h/PLTV/88888/224/3221225618/index.m3u8", CatchupKind::Inferred, "", 7,
         0},
        {"nothing: no rule", {}, {}, plain, CatchupKind::None, "", 7, 0},
    };
    for (const SpecCase& c : cases) {
        SCOPED_TRACE(c.label);
        const CatchupSpec spec = catchup::spec_from_attrs(c.entry, c.list, c.address);
        EXPECT_EQ(spec.kind, c.kind);
        // template_text is empty for the rows expecting Xtream, Flussonic, Inferred and None.
        EXPECT_EQ(spec.template_text(), c.templ);
        EXPECT_EQ(spec.days, c.days);
        EXPECT_EQ(spec.correction_s, c.correction);
    }
}

TEST(SpecFromAttrs, SourcesAreSharedNotCopied) {
    const CatchupAttrs list = attrs({{"catchup-source", "?x={utc}"}});
    const CatchupSpec a = catchup::spec_from_attrs({}, list, "http://a/1");
    const CatchupSpec b = catchup::spec_from_attrs({}, list, "http://a/2");
    // Compares pointers, not text: both specs point at the list's one source string.
    EXPECT_EQ(a.templ.get(), b.templ.get());
}

CatchupSpec spec_of(CatchupKind kind, const char* templ, int32_t correction = 0) {
    CatchupSpec spec;
    spec.kind = kind;
    // An empty template leaves templ unset.
    if (*templ) spec.templ = std::make_shared<const std::string>(templ);
    spec.correction_s = correction;
    return spec;
}

constexpr int64_t kStart = 1714564800;  // 2024-05-01 12:00:00 UTC = 20:00 at +08:00
constexpr int64_t kStop = kStart + 3600;
// now is an hour after the programme ends, so it has fully aired and its offset is 7200 s.
constexpr int64_t kNow = kStart + 7200;
constexpr int32_t kZone = 28800;

TEST(Resolve, NoteAndPlaceholders) {
    const auto r = catchup::resolve(spec_of(CatchupKind::Default, "http://r/{utc}/${start}/x"), "http://live", kStart,
                                    kStop, kNow, kZone);
    // {utc} and ${start} both expand to the start in Unix seconds. The note gives the local span
    // in the zone, then each placeholder with its value.
    EXPECT_EQ(r.url, "http://r/1714564800/1714564800/x");
    EXPECT_EQ(r.note, "2024-05-01 20:00:00 – 21:00:00（+08:00） {utc}=1714564800 ${start}=1714564800");
}

TEST(Resolve, CorrectionMovesTimesAndIsNoted) {
    const auto r = catchup::resolve(spec_of(CatchupKind::Append, "?t={utc}", 3600), "http://live", kStart, kStop, kNow,
                                    kZone);
    // The correction is subtracted, 1714564800 − 3600 = 1714561200, and Append puts the expanded
    // template straight after the live address.
    EXPECT_EQ(r.url, "http://live?t=1714561200");
    EXPECT_EQ(r.note, "2024-05-01 19:00:00 – 20:00:00（+08:00，修正 3600 秒） {utc}=1714561200");
}

TEST(Resolve, TemplateTable) {
    struct Case {
        const char* templ;
        const char* url;
    };
    // {utc:…} formats in UTC and {start:…} in the zone (12:00 vs 20:00) unless a |UTC suffix
    // overrides. In {end:unix} only i is a letters field, giving minutes 00. (b) and (e) with 10
    // or 13 give seconds or milliseconds. Single letters need braces without $, and start-year
    // forms need the $. {duration:60} gives 3600/60. offset is now − start = 7200 s, divided by
    // its argument unless that is zero, negative or not a number. Unknown or unclosed placeholders
    // stay as written, and a lone $ is literal.
    const Case cases[] = {
        {"{utc:YmdHMS}", "20240501120000"},
        {"${start:YmdHMS}", "20240501200000"},
        {"{utc:yyyyMMddHHmmss|UTC+08:00}", "20240501200000"},
        {"{utc:yyyy-MM-dd'T'HH:mm:ssK}", "2024-05-01T12:00:00Z"},
        {"{start:yyyy-MM-dd'T'HH:mm:ssK}", "2024-05-01T20:00:00+08:00"},
        {"{end:unix}", "un00x"},
        {"${(b)yyyyMMddHHmmss}-${(e)yyyyMMddHHmmss}", "20240501200000-20240501210000"},
        {"{(b)10}|{(e)13}|{(b)timestamp}", "1714564800|1714568400000|1714564800"},
        {"{(b)HH:mm|UTC}", "12:00"},
        {"{Y}{m}{d}{H}{M}{S}", "20240501200000"},
        {"${Y}", "${Y}"},
        {"{Y:x}", "{Y:x}"},
        {"${start-year}-${start-mon}-${end-hour}", "2024-05-21"},
        {"{start-year}", "{start-year}"},
        {"{duration}/{duration:60}/{durmin}", "3600/60/60"},
        {"${offset:60}|{offset:0}|{offset:-5}|{offset:x}", "120|7200|7200|7200"},
        {"{now}{lutc}{timestamp}{current_utc}", "1714572000171457200017145720001714572000"},
        {"{start_iso}|{end_iso}|{now_iso}", "2024-05-01T20:00:00+08:00|2024-05-01T21:00:00+08:00|2024-05-01T22:00:00+08:00"},
        {"a{utc", "a{utc"},
        {"$x{unknown}y", "$x{unknown}y"},
        {"$${utc}", "$1714564800"},
        {"{utcend}{end_timestamp}", "17145684001714568400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(catchup::resolve(spec_of(CatchupKind::Default, c.templ), "", kStart, kStop, kNow, kZone).url, c.url);
    }
}

TEST(Resolve, OffsetOfFutureProgrammeIsZero) {
    // A programme starting after now gets offset 0, not a negative count.
    const auto r = catchup::resolve(spec_of(CatchupKind::Default, "${offset:60}"), "", kNow + 600, kNow + 1200, kNow, 0);
    EXPECT_EQ(r.url, "0");
}

TEST(Resolve, NoteListsOnlyRecognisedPlaceholders) {
    // Unknown {x} and {y} are left out of the note; with zone 0 the span prints as +00:00.
    const auto r = catchup::resolve(spec_of(CatchupKind::Default, "{x}{duration:60}{y}"), "", kStart, kStop, kNow, 0);
    EXPECT_EQ(r.note, "2024-05-01 12:00:00 – 13:00:00（+00:00） {duration:60}=60");
}

TEST(Resolve, QueryJoinsWithTheRightSeparator) {
    const auto spec = spec_of(CatchupKind::Query, "utc={utc}");
    // The joiner is & when the address already has a query and ? otherwise.
    EXPECT_EQ(catchup::resolve(spec, "http://a/b?x=1", kStart, kStop, kNow, 0).url, "http://a/b?x=1&utc=1714564800");
    EXPECT_EQ(catchup::resolve(spec, "http://a/b", kStart, kStop, kNow, 0).url, "http://a/b?utc=1714564800");
}

TEST(ShapeTemplates, Xtream) {
    // xtream_url moves the path under /timeshift/, dropping a leading live segment, and inserts
    // duration in minutes plus local date placeholders. The last segment stays as the stream: no
    // extension becomes .ts, .m3u becomes .m3u8, and a query is kept.
    EXPECT_EQ(catchup::xtream_url("https://x.test/user/pass/1234"),
              "https://x.test/timeshift/user/pass/{duration:60}/{Y}-{m}-{d}:{H}-{M}/1234.ts");
    EXPECT_EQ(catchup::xtream_url("http://x.test/live/u/p/99.m3u8?token=1"),
              "http://x.test/timeshift/u/p/{duration:60}/{Y}-{m}-{d}:{H}-{M}/99.m3u8?token=1");
    EXPECT_EQ(catchup::xtream_url("http://x.test/live/u/p/99.m3u"), "http://x.test/timeshift/u/p/{duration:60}/{Y}-{m}-{d}:{H}-{M}/99.m3u8");
    // There is no result for too few segments, a non-HTTP scheme, or no path.
    EXPECT_FALSE(catchup::xtream_url("http://x.test/live/u/p"));
    EXPECT_FALSE(catchup::xtream_url("http://x.test/one"));
    EXPECT_FALSE(catchup::xtream_url("rtmp://x.test/a/b/c"));
    EXPECT_FALSE(catchup::xtream_url("http://x.test"));
    const auto r = catchup::resolve(spec_of(CatchupKind::Xtream, ""), "http://x.test/live/u/p/99.ts", kStart, kStop, kNow, kZone);
    // {duration:60} gives 60 minutes and the date fields are local: 20:00 at +08:00.
    EXPECT_EQ(r.url, "http://x.test/timeshift/u/p/60/2024-05-01:20-00/99.ts");
}

TEST(ShapeTemplates, Flussonic) {
    // mono.m3u8 keeps its name with -{utc}-{duration} inserted, video.ts is replaced by
    // timeshift_abs-{utc}, and the query is kept.
    EXPECT_EQ(catchup::flussonic_url("http://f.test/ch1/mono.m3u8?token=a"),
              "http://f.test/ch1/mono-{utc}-{duration}.m3u8?token=a");
    EXPECT_EQ(catchup::flussonic_url("http://f.test/a/b/video.ts"), "http://f.test/a/b/timeshift_abs-{utc}.ts");
    // A single path segment gives no template.
    EXPECT_FALSE(catchup::flussonic_url("http://f.test/only"));
}

TEST(BuiltinRules, RowsInOrder) {
    struct Case {
        const char* address;
        int row;  // -1: none
        const char* templ;
    };
    // Rows are tried in order, so the iptv.example.com address takes row 0 even though it also has
    // PLTV. A longer host falls to row 1, row 3 needs a non-empty Fsv_chan_hls_se_idx, and the
    // :6610 row needs a scheme. A null templ means only the row number is checked.
    const Case cases[] = {
        {"http://iptv.example.com:8080/PLTV/1/2/index.m3u8", 0,
         "http://iptv.example.com:8080/TVOD/1/2/index.m3u8?playseek=${(b)yyyyMMddHHmmss}-${(e)yyyyMMddHHmmss}"},
        {"http://other.test/PLTV/1/index.m3u8?a=1", 1,
         "http://other.test/PLTV/1/index.m3u8?a=1&playseek=${(b)yyyyMMddHHmmss}-${(e)yyyyMMddHHmmss}"},
        {"http://iptv.example.com.evil/PLTV/1", 1, nullptr},
        {"http://10.254.1.1/live?ch=1", 2, "http://10.254.1.1/live?ch=1?playseek=${(b)yyyyMMddHHmmss}-${(e)yyyyMMddHHmmss}"},
        {"http://h.test:8114/x?Fsv_ctype=LIVES&Fsv_chan_hls_se_idx=12&z=1", 3,
         "http://h.test:8114/TVODS/Fsv_chan_hls_se_idx=12&Fsv_otype=1&FvSeid=&Fsv_tvod_start_time=${start}"
         "&Fsv_tvod_end_time=${end}&Provider_id=&Pcontent_id=index.m3u8"},
        {"http://h.test:8114/x?Fsv_ctype=LIVES&Fsv_chan_hls_se_idx=&z=1", -1, nullptr},
        {"http://100.127.0.1/ch", 4, "http://100.127.0.1/ch?starttime=${start:YmdTHMSZ}&endtime=${end:YmdTHMSZ}"},
        {"http://live.example.co.uk/ch", 5, "http://live.example.co.uk/ch?start=${start:YmdHMS}&end=${end:YmdHMS}"},
        {"http://a.test/cms001/livemode=1", 6, nullptr},
        {"rtsp-less/270000001322", 7, "rtsp-less/270000001322?starttime=${start}&endtime=${timestamp}"},
        {"x/SNM/CHANNEL", 8, "x/SNM/CHANNEL?startTime=${start}&endTime=${timestamp}"},
        {"http://a.test/p?000000001000&livemode=12&050000001888", 9,
         "http://a.test/p?000000002000&livemode=42&050000002888&starttime=${start:YmdTHMS}&endtime=${end:YmdTHMS}"},
        {"http://a.test:6610/mnf.m3u8", 10, "http://a.test:6610/mnf.m3u8?starttime=${start:YmdTHMS}&endtime=${end:YmdTHMS}"},
        {"http://a.test/x/mnf.m3u8", 11, nullptr},
        {"http://stream.example-tv.info:81/a", 12, nullptr},
        {"http://cdn.tv.example.test/a", 12, nullptr},
        {"http://plain.test/a.m3u8", -1, nullptr},
        {"no-scheme:6610/x", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const CatchupSpec spec = catchup::infer_rule(c.address);
        if (c.row < 0) {
            EXPECT_EQ(spec.kind, CatchupKind::None);
            continue;
        }
        // Each matched row here gives 7 days and no correction.
        EXPECT_EQ(spec.kind, CatchupKind::Inferred);
        EXPECT_EQ(spec.rule, c.row);
        EXPECT_EQ(spec.days, 7u);
        EXPECT_EQ(spec.correction_s, 0);
        if (c.templ) {
            EXPECT_EQ(catchup::builtin_template(spec.rule, c.address), c.templ);
        }
    }
    // A row number past the table gives an empty template.
    EXPECT_EQ(catchup::builtin_template(13, "http://a"), "");
}

TEST(BuiltinRules, InferredResolveExpandsLocalTimes) {
    CatchupSpec spec = catchup::infer_rule("http://other.test/PLTV/1/index.m3u8");
    const auto r = catchup::resolve(spec, "http://other.test/PLTV/1/index.m3u8", kStart, kStop, kNow, kZone);
    // Row 1's ${(b)…} and ${(e)…} expand in the zone, so 12:00–13:00 UTC becomes 20:00–21:00.
    EXPECT_EQ(r.url, "http://other.test/PLTV/1/index.m3u8?playseek=20240501200000-20240501210000");
}

}  // namespace
