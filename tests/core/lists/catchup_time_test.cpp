// Replay time formats, checked against Python's datetime as an independent oracle.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "lists/catchup.h"
#include "test_support.h"

namespace {

using catchup::format_letters;
using catchup::format_time;

TEST(LetterFormat, FieldsAndLiterals) {
    const int64_t t = 1714593600;  // 2024-05-01 20:00:00 UTC
    // Y is a four-digit year and m d H M S are two-digit fields; T and separators pass through.
    EXPECT_EQ(format_letters("YmdTHMS", t), "20240501T200000");
    EXPECT_EQ(format_letters("Y-m-d H:M:S", t), "2024-05-01 20:00:00");
    // Letters repeat as written, so YY prints the year twice.
    EXPECT_EQ(format_letters("YY", t), "20242024");
    // y is a two-digit year, i is minutes and s is seconds, so t + 61 gives 01 and 01; Z is not a
    // field here.
    EXPECT_EQ(format_letters("y/i/s Z", t + 61), "24/01/01 Z");
    // Negative times count back from 1970.
    EXPECT_EQ(format_letters("Y-m-d H:M:S", -1), "1969-12-31 23:59:59");
    EXPECT_EQ(format_letters("", t), "");
}

TEST(PatternFormat, RunsQuotesAndZones) {
    const int64_t t = 1714593600;
    // format_time takes a time already moved into its zone. The offset only feeds K and z, and the
    // last flag makes K print Z for offset 0.
    EXPECT_EQ(format_time("yyyyMMddHHmmss", t, 0, true), "20240501200000");
    EXPECT_EQ(format_time("yyyy-MM-dd'T'HH:mm:ssK", t, 28800, false), "2024-05-01T20:00:00+08:00");
    EXPECT_EQ(format_time("yyyy-MM-dd'T'HH:mm:ssK", t, 0, true), "2024-05-01T20:00:00Z");
    EXPECT_EQ(format_time("K", t, -18000, false), "-05:00");
    EXPECT_EQ(format_time("K", t, 0, false), "+00:00");
    EXPECT_EQ(format_time("KK", t, 0, true), "Z");
    // Quoted text is literal, '' yields nothing, and an unclosed quote is dropped with the rest
    // taken literally.
    EXPECT_EQ(format_time("'yyyy'", t, 0, false), "yyyy");
    EXPECT_EQ(format_time("''", t, 0, false), "");
    EXPECT_EQ(format_time("a'bc", t, 0, false), "abc");
    // f and S have no sub-second source and print zeros.
    EXPECT_EQ(format_time("fff.SS", t, 0, false), "000.00");
    // y prints the full year, yy two digits and yyy three padded digits; MMM pads the month to
    // three.
    EXPECT_EQ(format_time("y", t, 0, false), "2024");
    EXPECT_EQ(format_time("yy", t, 0, false), "24");
    EXPECT_EQ(format_time("yyy", 0 - 62135596800LL + 86400LL * 365 * 20, 0, false), "020");
    EXPECT_EQ(format_time("MMM", t, 0, false), "005");
    // z, zz and zzz give the offset as hours, padded hours, and hours:minutes, so -19800 s gives
    // -5, -05 and -05:30.
    EXPECT_EQ(format_time("z|zz|zzz", t, -19800, false), "-5|-05|-05:30");
    // Letters with no meaning here pass through unchanged.
    EXPECT_EQ(format_time("hh a E X Z", t, 0, false), "hh a E X Z");
    EXPECT_EQ(format_time("yyyy-MM-dd HH:mm:ss", -1, 0, false), "1969-12-31 23:59:59");
}

TEST(ZoneSuffix, Forms) {
    struct Case {
        const char* in;
        bool found;
        const char* format;
        int64_t offset;
    };
    // The suffix is UTC in any case after the last | or :, optionally with a sign, hours and
    // :minutes. UTC+15, 60 minutes, three digits, a missing number, GMT, a suffix not at the end,
    // or no separator give no split.
    const Case cases[] = {
        {"yyyy|UTC+8", true, "yyyy", 28800},
        {"yyyy|utc-05:30", true, "yyyy", -19800},
        {"yyyy|UTC+15", false, "", 0},
        {"yyyy|UTC+8:60", false, "", 0},
        {"yyyy|UTC", true, "yyyy", 0},
        {"yyyy:UTC", true, "yyyy", 0},
        {"Ymd:utc", true, "Ymd", 0},
        {"a|b|UTC+1", true, "a|b", 3600},
        {"a|UTC+1|b", false, "", 0},
        {"yyyy|GMT+1", false, "", 0},
        {"yyyy|UTC*1", false, "", 0},
        {"yyyy|UTC+123", false, "", 0},
        {"yyyy|UTC+", false, "", 0},
        {"utc", false, "", 0},
        {":utc", true, "", 0},
        {"yyyy", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const auto suffix = catchup::split_zone_suffix(c.in);
        ASSERT_EQ(suffix.has_value(), c.found);
        if (!suffix) continue;
        EXPECT_EQ(suffix->format, c.format);
        EXPECT_EQ(suffix->offset, c.offset);
    }
}

// Times from lists can be anything: the extremes of the 64-bit range must format too.
TEST(LetterFormat, ExtremeTimes) {
    EXPECT_FALSE(format_letters("Y-m-d H:M:S", INT64_MIN).empty());
    EXPECT_FALSE(format_letters("Y-m-d H:M:S", INT64_MAX).empty());
    EXPECT_FALSE(format_time("yyyy-MM-dd HH:mm:ss", INT64_MIN, INT64_MIN, false).empty());
    // The braced values follow CatchupSpec's member order (kind, rule, templ, days, correction_s),
    // so reordering those members changes this test.
    const auto r = catchup::resolve(catchup::CatchupSpec{catchup::CatchupKind::Default, 0,
                                                         std::make_shared<const std::string>("{utc}{end:Y}{offset:60}{durmin}"),
                                                         7, INT32_MIN},
                                    "", INT64_MIN, INT64_MAX, INT64_MIN, INT32_MIN);
    EXPECT_FALSE(r.url.empty());
}

TEST(IsoTime, SignAndZonePart) {
    // iso_time takes the local time and the offset it was shifted by; the offset only forms the
    // suffix.
    EXPECT_EQ(catchup::iso_time(1714593600, 28800), "2024-05-01T20:00:00+08:00");
    EXPECT_EQ(catchup::iso_time(0, -19800), "1970-01-01T00:00:00-05:30");
    EXPECT_EQ(catchup::iso_time(0, 0), "1970-01-01T00:00:00+00:00");
}

// Python's datetime converts each instant into its zone on its own; our formatters get the
// instant already shifted, as the template expansion hands it over.
TEST(PythonOracle, CalendarAndZonesAgree) {
    if (!testsupport::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    // The fixed seed makes the 2000 random samples the same on every run.
    std::mt19937_64 random(20240501);
    std::uniform_int_distribution<int64_t> times(-30610224000LL, 253402214400LL);  // years 1000..9999
    // Offsets are whole quarter hours from -14 h to +14 h, since quarters × 900 s.
    std::uniform_int_distribution<int> quarters(-14 * 4, 14 * 4);
    std::vector<std::pair<int64_t, int64_t>> samples = {{0, 0}, {-1, 0}, {951782400, 0}, {4107542400, 3600},
                                                        {-2208988800, -3600}, {1709164800, 28800}};
    for (int i = 0; i < 2000; ++i) samples.emplace_back(times(random), quarters(random) * 900);
    std::ostringstream input;
    for (const auto& [t, offset] : samples) input << t << ' ' << offset << '\n';
    const auto dir = testsupport::work_dir("catchup_time_oracle");
    testsupport::write_file(dir / "samples.txt", input.str());
    // Python gets the UTC instant and the offset and prints three tab-separated forms: YmdTHMS
    // letters, isoformat, and a two-digit-year pattern.
    const std::string script =
        "import sys, datetime\n"
        "for line in open(sys.argv[1]):\n"
        "    t, off = map(int, line.split())\n"
        "    d = datetime.datetime.fromtimestamp(t, datetime.timezone(datetime.timedelta(seconds=off)))\n"
        "    print(d.strftime('%Y%m%dT%H%M%S'), d.isoformat(), d.strftime('%y-%m-%d %H:%M:%S'), sep='\\t')\n";
    testsupport::write_file(dir / "oracle.py", script);
    std::string out;
    ASSERT_EQ(testsupport::run("python3 " + testsupport::shell_quote(dir / "oracle.py") + " " + testsupport::shell_quote(dir / "samples.txt"),
                               &out), 0);
    std::istringstream lines(out);
    size_t checked = 0;
    for (const auto& [t, offset] : samples) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        // Our formatters receive the instant already shifted by the offset.
        const int64_t local = t + offset;
        std::string expected = catchup::format_letters("YmdTHMS", local) + '\t' + catchup::iso_time(local, offset) + '\t' +
                               catchup::format_time("yy-MM-dd HH:mm:ss", local, offset, false);
        ASSERT_EQ(line, expected) << "time " << t << " offset " << offset;
        // The K pattern must agree with iso_time for each sample.
        EXPECT_EQ(catchup::format_time("yyyy-MM-dd'T'HH:mm:ssK", local, offset, false), catchup::iso_time(local, offset));
        ++checked;
    }
    EXPECT_EQ(checked, samples.size());
}

}  // namespace
