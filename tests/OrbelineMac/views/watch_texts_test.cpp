// The watch screen's arithmetic and texts on given values: the video box, zapping positions,
// skip bounds, the information rows, the guide's day grouping and statuses, and the backdrop's
// colour recipe.
#include <gtest/gtest.h>

#include "bridge/I18n.h"
#include "platform/text/DateFormat.h"
#include "views/AmbientImage.h"
#include "views/PanelGuide.h"
#include "views/PanelInfo.h"
#include "views/WatchLayout.h"

namespace ob {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Sets only the four fields the zapping lookup compares, so two channels in a case differ only in
// what that case passes; group and address defaults are shared by every list entry.
Channel channel(int64_t id, std::string name, std::string group = "g", std::string url = "http://x/") {
    Channel c;
    c.id = id;
    c.name = std::move(name);
    c.group = std::move(group);
    c.url = std::move(url);
    return c;
}

// Milliseconds since the epoch are the unit the plat date helpers take; at() goes the other way,
// so at(ms(t)) == t for any whole-millisecond time.
int64_t ms(TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }
TimePoint at(int64_t m) { return TimePoint{std::chrono::milliseconds(m)}; }

// Noon of today, local time: far from the day's edges whatever the zone.
TimePoint todayNoon() {
    const int64_t now = ms(std::chrono::system_clock::now());
    // Twelve hours are added as a fixed duration, so on a daylight-saving day the result is an
    // hour off noon but still far from either midnight.
    return at(plat::startOfLocalDayMs(now)) + hours(12);
}

// The trailing false fills the aggregate's fifth field; no test here sets it.
Programme programme(TimePoint start, TimePoint stop, std::string title,
                    Programme::Catchup catchup = Programme::Catchup::none) {
    return Programme{start, stop, std::move(title), catchup, false};
}

// Worked case: 600 − 28 leaves 572 of height; a full-width 16:9 box is 1000 × 562, which fits, and
// margin is the unused span, 572 − 562 = 10.
TEST(VideoBoxTest, CentresTheLargestSixteenByNineBox) {
    // 1000 × 600 with a 28-point inset: h 572, box 1000 × 562, 5 points up from the bottom.
    const VideoBox inset = videoBox(1000, 600, 28);
    EXPECT_EQ(inset.frame, QRect(0, 600 - 5 - 562, 1000, 562));
    EXPECT_EQ(inset.margin, 10);
    // 1024 × 576 is exactly 16:9, so the box fills the area and no span is left over.
    const VideoBox exact = videoBox(1024, 576, 0);
    EXPECT_EQ(exact.frame, QRect(0, 0, 1024, 576));
    EXPECT_EQ(exact.margin, 0);
    // Four spare points of width split evenly, so x is 2 and margin is 4.
    const VideoBox wide = videoBox(1028, 576, 0);
    EXPECT_EQ(wide.frame, QRect(2, 0, 1024, 576));
    EXPECT_EQ(wide.margin, 4);
    // A zero-sized area yields an empty frame at the origin.
    EXPECT_EQ(videoBox(0, 0, 0).frame, QRect(0, 0, 0, 0));
}

TEST(ZapTest, WrapsFindsBySlotNameAndGroupAndTreatsUnlistedAsFirst) {
    // Each case gives the playing channel and a step. From slot 0, +1 gives 1, and from the last
    // slot +1 wraps to 0. A channel not found counts as index 0, so +1 gives 1 and −1 wraps to 2.
    // A differing address still matches slot 1, so +1 gives 2. A channel with the same name and
    // group but a different id is not found.
    const std::vector<Channel> list{channel(0, "a"), channel(1, "b"), channel(2, "c")};
    struct Case {
        Channel playing;
        int step;
        size_t expected;
    } cases[] = {
        {channel(0, "a"), +1, 1}, {channel(2, "c"), +1, 0}, {channel(0, "a"), -1, 2},
        {channel(1, "b", "g", "http://other-line/"), +1, 2},  // another line's address
        {channel(7, "zz"), +1, 1},  {channel(7, "zz"), -1, 2},
        {channel((1 << 24) + 1, "b"), +1, 1},  // same name and group, another slot: not listed
    };
    // The streamed name and step identify which case failed.
    for (const Case& c : cases) EXPECT_EQ(zapIndex(list, c.playing, c.step), c.expected) << c.playing.name << c.step;
    // With a single channel every step lands on index 0, whether the playing channel is listed or
    // not.
    const std::vector<Channel> one{channel(0, "a")};
    EXPECT_EQ(zapIndex(one, channel(0, "a"), +1), 0u);
    EXPECT_EQ(zapIndex(one, channel(9, "q"), -1), 0u);
}

TEST(SkipTest, ClampsToStartAndToTheUpperBoundWhichWins) {
    // A fixed instant keeps these cases independent of the clock.
    const TimePoint now = at(10'000'000);
    const Programme p = programme(now - minutes(30), now + minutes(30), "p");
    EXPECT_EQ(skipTarget(now - minutes(20), -10, p, now), now - minutes(20) - seconds(10));
    EXPECT_EQ(skipTarget(p.start + seconds(3), -10, p, now), p.start);
    // Worked: now − 15 s + 10 s would be now − 5 s, but while the programme is on air the upper
    // bound is now − 10 s.
    EXPECT_EQ(skipTarget(now - seconds(15), +10, p, now), now - seconds(10));
    const Programme ended = programme(now - hours(2), now - hours(1), "e");
    // For a finished programme the bound is its stop − 5 s: stop − 8 s + 10 s = stop + 2 s clamps
    // there.
    EXPECT_EQ(skipTarget(ended.stop - seconds(8), +10, ended, now), ended.stop - seconds(5));
    // A programme of 3 s: stop − 5 s lies before its start, and the upper bound wins.
    const Programme tiny = programme(now - hours(1), now - hours(1) + seconds(3), "t");
    // Starting at the start and stepping back would clamp to the start, but the upper bound, start
    // − 2 s, is applied last.
    EXPECT_EQ(skipTarget(tiny.start, -10, tiny, now), tiny.stop - seconds(5));
}

TEST(InfoRowsTest, FrameRatesAndAudioTexts) {
    struct Rate {
        double fps;
        const char* text;
    } rates[] = {{25.0, "25 fps"}, {29.97, "29.97 fps"}, {59.994, "60 fps"}, {23.976, "23.98 fps"}, {50.0, "50 fps"}};
    for (const Rate& r : rates) EXPECT_EQ(fpsText(r.fps), r.text);

    // Sets only the three audio fields and returns the value of the row whose title matches; "?"
    // marks a missing row, so it fails visibly rather than matching a dash.
    auto audioOf = [](std::optional<std::string> codec, std::optional<int> channels, std::optional<int> rate) {
        PlaybackInfo info;
        info.audioCodec = std::move(codec);
        info.audioChannels = channels;
        info.sampleRate = rate;
        for (const auto& [title, value] : infoRows(info))
            if (title == tr("音频")) return value;
        return std::string("?");
    };
    // Present parts are joined with " · "; sample rates print in kHz, trimmed as 48 and 44.1. With
    // nothing present the row is a single dash.
    EXPECT_EQ(audioOf("AAC", 2, 48000), "AAC · 2 ch · 48 kHz");
    EXPECT_EQ(audioOf(std::nullopt, std::nullopt, 44100), "44.1 kHz");
    EXPECT_EQ(audioOf(std::nullopt, 2, std::nullopt), "2 ch");
    EXPECT_EQ(audioOf(std::nullopt, std::nullopt, std::nullopt), "—");
}

TEST(InfoRowsTest, EmptyInformationGivesEightDashes) {
    // With nothing set, exactly the eight fixed rows appear in this order and each value is a
    // dash; optional rows are left out.
    const auto rows = infoRows(PlaybackInfo{});
    ASSERT_EQ(rows.size(), 8u);
    const std::vector<std::string> titles{tr("分辨率"), tr("编码"), tr("扫描"), tr("帧率"),
                                          tr("码率"), tr("解码"), tr("音频"), tr("播放方式")};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, titles[i]);
        EXPECT_EQ(rows[i].second, "—");
    }
    // The resolution row needs both width and height; width alone still gives a dash.
    PlaybackInfo noHeight;
    noHeight.width = 1920;
    EXPECT_EQ(infoRows(noHeight)[0].second, "—");
}

TEST(InfoRowsTest, FullInformationInOrderWithOptionalRows) {
    PlaybackInfo info;
    info.width = 1920;
    info.height = 1080;
    info.videoCodec = "H.264";
    info.interlaced = true;
    info.fps = 25;
    info.deinterlaceRate = 50;
    info.bitrate = 12'345'678;
    info.softwareReason = "no VAAPI";
    info.hardwareCapable = true;
    info.engine = "TS";
    info.extra = {{"x", "y"}};
    // Setting deinterlaceRate inserts a row after the frame rate, and softwareReason inserts one
    // after the engine row; extra pairs come last, making eleven rows. With a software reason the
    // decoding row shows the software word, even though hardwareCapable is true.
    const std::vector<InfoRow> expected{
        {tr("分辨率"), "1920 × 1080"}, {tr("编码"), "H.264"},  {tr("扫描"), tr("隔行")},    {tr("帧率"), "25 fps"},
        {tr("去隔行"), "50 fps"},       {tr("码率"), "12 Mbps"}, {tr("解码"), tr("软解")},   {tr("音频"), "—"},
        {tr("播放方式"), "TS"},         {tr("说明"), "no VAAPI"}, {"x", "y"},
    };
    EXPECT_EQ(infoRows(info), expected);
    PlaybackInfo hardware;
    hardware.hardwareCapable = true;
    hardware.interlaced = false;
    hardware.bitrate = 2'500'000;
    // Without deinterlaceRate its row is absent, so bitrate sits at index 4 and decoding at 5.
    // With hardwareCapable and no reason, decoding shows the hardware word.
    const auto rows = infoRows(hardware);
    EXPECT_EQ(rows[2].second, tr("逐行"));
    // Bitrates scale by units: 2,500,000 gives 2.5 Mbps, 12,345,678 gives 12 Mbps and 640,000
    // gives 640 kbps.
    EXPECT_EQ(rows[4].second, "2.5 Mbps");
    EXPECT_EQ(rows[5].second, tr("硬解"));
    hardware.bitrate = 640'000;
    EXPECT_EQ(infoRows(hardware)[4].second, "640 kbps");
}

TEST(InfoRowsTest, ChangedRowsAreTheDifferingIndices) {
    const std::vector<InfoRow> a{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    const std::vector<InfoRow> b{{"a", "1"}, {"b", "9"}, {"c", "3"}};
    // Rows are compared position by position and the indices that differ are returned; equal lists
    // give an empty result.
    EXPECT_EQ(changedRows(a, b), std::vector<int>{1});
    EXPECT_TRUE(changedRows(a, a).empty());
}

TEST(GuideDaysTest, EightDaysFromSixBackToTomorrow) {
    const TimePoint now = todayNoon();
    // Eight local midnights: index 6 is today, index 0 is six days back and index 7 is tomorrow.
    const auto days = panelDays(now);
    ASSERT_EQ(days.size(), 8u);
    EXPECT_EQ(ms(days[6]), plat::startOfLocalDayMs(ms(now)));
    // Calendar-day distance from now, so index i is i − 6 days away, for example days[0] at −6.
    for (size_t i = 0; i < days.size(); ++i) EXPECT_EQ(plat::localDaysBetween(ms(now), ms(days[i])), int(i) - 6);
    // The panel ends two calendar days after now, which is the end of tomorrow.
    EXPECT_EQ(plat::localDaysBetween(ms(now), ms(panelEnd(days))), 2);
}

TEST(GuideDaysTest, GroupsUnderTheDaysThatHaveProgrammes) {
    const TimePoint now = todayNoon();
    const auto days = panelDays(now);
    const Programme early = programme(days[0] - hours(3), days[0] + hours(1), "before the first day");
    const Programme lateEvening = programme(days[5] + hours(23), days[6] + hours(1), "across midnight");
    const Programme today = programme(days[6] + hours(9), days[6] + hours(10), "today");
    const Programme tomorrow = programme(days[7] + hours(9), days[7] + hours(10), "tomorrow");
    // A programme starting before days[0] is placed under the first day, and one crossing midnight
    // stays under the day it starts. Days with no programme get no header and no menu entry, so
    // menuDays holds only four days.
    const GuideRows grouped = groupByDay({early, lateEvening, today, tomorrow}, days);
    const std::vector<GuideRow> expected{GuideRow::header(days[0]), GuideRow::of(early),
                                         GuideRow::header(days[5]), GuideRow::of(lateEvening),
                                         GuideRow::header(days[6]), GuideRow::of(today),
                                         GuideRow::header(days[7]), GuideRow::of(tomorrow)};
    EXPECT_EQ(grouped.rows, expected);
    EXPECT_EQ(grouped.menuDays, (std::vector<TimePoint>{days[0], days[5], days[6], days[7]}));
    // No programmes give no rows and no headers.
    EXPECT_TRUE(groupByDay({}, days).rows.empty());
}

TEST(GuideDaysTest, TitlesForTodayYesterdayTomorrowAndOtherDays) {
    const TimePoint now = todayNoon();
    const auto days = panelDays(now);
    // Today, yesterday and tomorrow get fixed words; other days use the short weekday and the
    // month-day digits in the current language.
    EXPECT_EQ(dayMenuTitle(days[6], now), tr("今天"));
    EXPECT_EQ(dayMenuTitle(days[5], now), tr("昨天"));
    EXPECT_EQ(dayMenuTitle(days[7], now), tr("明天"));
    const std::string lang = I18n::current();
    EXPECT_EQ(dayMenuTitle(days[2], now), plat::weekdayShort(ms(days[2]), lang) + " " + plat::monthDayDigits(ms(days[2]), lang));
    // The header for today is the fixed prefix followed by month, day and weekday; other days drop
    // the prefix.
    EXPECT_EQ(dayHeaderTitle(days[6], now),
              tr("今天 · ") + plat::monthAbbrevDay(ms(days[6]), lang) + " " + plat::weekdayShort(ms(days[6]), lang));
    EXPECT_EQ(dayHeaderTitle(days[1], now), plat::monthAbbrevDay(ms(days[1]), lang) + " " + plat::weekdayShort(ms(days[1]), lang));
    // Chinese weekdays are the short forms.
    EXPECT_EQ(plat::weekdayShort(ms(days[6]), "zh-Hans").rfind("周", 0), 0u);
    EXPECT_NE(plat::monthAbbrevDay(ms(days[6]), "zh-Hans").find("月"), std::string::npos);
}

TEST(GuideStatusTest, StatusWordsAndHighlight) {
    const TimePoint now = todayNoon();
    using C = Programme::Catchup;
    const Programme endedReplayable = programme(now - hours(2), now - hours(1), "a", C::ended);
    const Programme ended = programme(now - hours(2), now - hours(1), "b");
    const Programme airing = programme(now - minutes(10), now + minutes(50), "c", C::airing);
    const Programme live = programme(now - minutes(10), now + minutes(50), "d");
    const Programme later = programme(now + hours(1), now + hours(2), "e");
    // Ended programmes differ only by their catch-up flag; on-air ones say whether they can be
    // watched from the start; future ones are marked for later and are not highlighted.
    EXPECT_EQ(programmeStatus(endedReplayable, now, {}).detail, tr("已结束 · 可回看"));
    EXPECT_EQ(programmeStatus(ended, now, {}).detail, tr("已结束"));
    EXPECT_EQ(programmeStatus(airing, now, {}).detail, tr("直播 · 可从头看"));
    EXPECT_TRUE(programmeStatus(airing, now, {}).current);
    EXPECT_EQ(programmeStatus(live, now, {}).detail, tr("直播"));
    EXPECT_EQ(programmeStatus(later, now, {}).detail, tr("稍后"));
    EXPECT_FALSE(programmeStatus(later, now, {}).current);
    // While an earlier programme is replayed, it is the highlighted one and the one on air is not.
    const ReplayMark replay{endedReplayable.start, false};
    EXPECT_EQ(programmeStatus(endedReplayable, now, replay).detail, tr("回看中"));
    EXPECT_TRUE(programmeStatus(endedReplayable, now, replay).current);
    EXPECT_FALSE(programmeStatus(airing, now, replay).current);
    EXPECT_FALSE(programmeStatus(endedReplayable, now, ReplayMark{endedReplayable.start, true}).current);

    // Replayable programmes, whether ended or on air with catch-up, answer replay whatever the
    // flag. A plain live programme answers live only when the flag is true, and future or
    // non-replayable ended ones do nothing.
    EXPECT_EQ(guideClick(endedReplayable, now, false), GuideClick::replay);
    EXPECT_EQ(guideClick(airing, now, false), GuideClick::replay);
    EXPECT_EQ(guideClick(live, now, true), GuideClick::live);
    EXPECT_EQ(guideClick(live, now, false), GuideClick::nothing);
    EXPECT_EQ(guideClick(later, now, true), GuideClick::nothing);
    EXPECT_EQ(guideClick(ended, now, true), GuideClick::nothing);
}

TEST(GuideStatusTest, DurationsAndRevealRows) {
    // Minutes alone under an hour; 90 splits into 1 hour and 30 minutes; whole hours drop the
    // minute part.
    EXPECT_EQ(durationText(45), tr("{0} 分钟", {45}));
    EXPECT_EQ(durationText(90), tr("{0} 小时", {1}) + tr(" {0} 分钟", {30}));
    EXPECT_EQ(durationText(120), tr("{0} 小时", {2}));
    // Traced values: at index 0 of 20 the first value is 6, and at index 1 it is 7, with the
    // second value 0. At index 10 of 12 the first is held at the last row, 11, and the second is
    // 9.
    EXPECT_EQ(revealRows(0, 20), (std::pair<size_t, size_t>{6, 0}));
    EXPECT_EQ(revealRows(1, 20), (std::pair<size_t, size_t>{7, 0}));
    EXPECT_EQ(revealRows(10, 12), (std::pair<size_t, size_t>{11, 9}));

    const TimePoint now = todayNoon();
    const auto days = panelDays(now);
    const Programme onAir = programme(now - minutes(5), now + minutes(5), "x");
    const std::vector<GuideRow> rows{GuideRow::header(days[5]), GuideRow::of(programme(days[5], days[5] + hours(1), "y")),
                                     GuideRow::header(days[6]), GuideRow::of(onAir)};
    // For today the target is the on-air programme's row (3), not its header (2); for yesterday it
    // is the header at index 0; a day with no header gives nullopt.
    EXPECT_EQ(dayTarget(rows, days[6], now), 3u);
    EXPECT_EQ(dayTarget(rows, days[5], now), 0u);
    EXPECT_EQ(dayTarget(rows, days[7], now), std::nullopt);
}

TEST(AmbientFilterTest, RedBecomesAboutTwoTwentySixAndEdgesStayFlat) {
    // A uniform picture must stay uniform: corners, an edge pixel and the centre all drop red to
    // about 226, and green and blue stay at zero.
    QImage red(kAmbientWidth, kAmbientHeight, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    const QImage out = ambientFilter(red);
    ASSERT_EQ(out.size(), red.size());
    for (QPoint p : {QPoint(0, 0), QPoint(63, 35), QPoint(32, 18)}) {
        const QRgb px = out.pixel(p);
        EXPECT_NEAR(qRed(px), 226, 1);
        EXPECT_EQ(qGreen(px), 0);
        EXPECT_EQ(qBlue(px), 0);
    }
    // A hard edge spreads over several pixels: the blur is strong.
    QImage half(kAmbientWidth, kAmbientHeight, QImage::Format_RGB32);
    half.fill(qRgb(0, 0, 0));
    for (int y = 0; y < kAmbientHeight; ++y)
        for (int x = 32; x < kAmbientWidth; ++x) half.setPixel(x, y, qRgb(255, 255, 255));
    const QImage soft = ambientFilter(half);
    EXPECT_GT(qRed(soft.pixel(28, 18)), 40);
    EXPECT_LT(qRed(soft.pixel(35, 18)), 226);
}

}  // namespace
}  // namespace ob
