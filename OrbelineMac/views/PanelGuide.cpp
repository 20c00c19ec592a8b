/*
 * Builds the guide page's data from plain time values. It produces the eight day starts around
 * today, the rows that put each programme under its day's header, the day titles and time lines, a
 * programme's status text, the row to reveal for a chosen day, and what a click on a programme
 * does. Every time value passes to the platform date helpers as milliseconds since the clock's
 * epoch, through msOf and fromMs. panelDays feeds groupByDay and panelEnd, and groupByDay's rows
 * feed dayTarget, whose index feeds revealRows.
 */
#include "views/PanelGuide.h"

#include "bridge/I18n.h"
#include "platform/text/DateFormat.h"

namespace ob {

namespace {

// Milliseconds since the clock's epoch, the unit the platform date helpers here take; fromMs turns
// such a count back into a TimePoint.
int64_t msOf(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}
TimePoint fromMs(int64_t ms) { return TimePoint{std::chrono::milliseconds(ms)}; }

// Signed count of local days from now's day to day's day: 0 for the same day, -1 for the day
// before, 1 for the day after, the values the title switches below match on.
int daysFromToday(TimePoint day, TimePoint now) { return plat::localDaysBetween(msOf(now), msOf(day)); }

}  // namespace

std::vector<TimePoint> panelDays(TimePoint now) {
    const int64_t today = plat::startOfLocalDayMs(msOf(now));
    std::vector<TimePoint> days;
    // n runs from -6 to 1, giving eight entries; each sum is snapped again to the start of its
    // local day, so every entry is a day start.
    for (int n = -6; n <= 1; ++n) days.push_back(fromMs(plat::startOfLocalDayMs(plat::addLocalDaysMs(today, n))));
    return days;
}

TimePoint panelEnd(const std::vector<TimePoint>& days) {
    if (days.empty()) return {};
    return fromMs(plat::startOfLocalDayMs(plat::addLocalDaysMs(msOf(days.back()), 1)));
}

GuideRows groupByDay(const std::vector<Programme>& programmes, const std::vector<TimePoint>& days) {
    GuideRows out;
    if (days.empty()) return out;
    size_t i = 0;
    std::optional<size_t> emitted;
    for (const Programme& programme : programmes) {
        while (i + 1 < days.size() && days[i + 1] <= programme.start) ++i;
        // emitted starts empty, so the first programme always emits a header; later ones emit one
        // only when their day index differs from the last header's. Days with no programmes get
        // neither a header nor a menu entry.
        if (emitted != i) {
            out.rows.push_back(GuideRow::header(days[i]));
            out.menuDays.push_back(days[i]);
            emitted = i;
        }
        out.rows.push_back(GuideRow::of(programme));
    }
    return out;
}

std::string dayMenuTitle(TimePoint day, TimePoint now) {
    switch (daysFromToday(day, now)) {
    case 0: return tr("今天");
    case -1: return tr("昨天");
    case 1: return tr("明天");
    default: break;
    }
    const std::string language = I18n::current();
    return plat::weekdayShort(msOf(day), language) + " " + plat::monthDayDigits(msOf(day), language);
}

std::string dayHeaderTitle(TimePoint day, TimePoint now) {
    std::string prefix;
    switch (daysFromToday(day, now)) {
    case 0: prefix = tr("今天 · "); break;
    case -1: prefix = tr("昨天 · "); break;
    case 1: prefix = tr("明天 · "); break;
    default: break;
    }
    const std::string language = I18n::current();
    return prefix + plat::monthAbbrevDay(msOf(day), language) + " " + plat::weekdayShort(msOf(day), language);
}

ProgrammeStatus programmeStatus(const Programme& programme, TimePoint now, const std::optional<ReplayMark>& replay) {
    // A replay that is not on demand and has this programme's start time shows the replaying text
    // and counts as current; an on-demand replay falls through to the clock.
    if (replay && !replay->onDemand && replay->start == programme.start) return {tr("回看中"), true};
    ProgrammeStatus status;
    // Ended if it stops at or before now, on air if it has started, else later. Any catch-up adds
    // the replay note to an ended programme, while only the airing kind adds the from-the-start
    // note to one on air.
    if (programme.stop <= now)
        status.detail = programme.catchup != Programme::Catchup::none ? tr("已结束 · 可回看") : tr("已结束");
    else if (programme.start <= now)
        status.detail = programme.catchup == Programme::Catchup::airing ? tr("直播 · 可从头看") : tr("直播");
    else
        status.detail = tr("稍后");
    // While any replay is set, no programme is current by the clock, so the live programme is not
    // marked alongside the replayed one.
    status.current = !replay && programme.start <= now && now < programme.stop;
    return status;
}

std::string durationText(int64_t minutes) {
    // Example: 45 gives the minutes text for 45; 120 gives the hours text for 2 alone; 90 gives
    // the hours text for 1 followed by the remainder text for 30.
    if (minutes < 60) return tr("{0} 分钟", {minutes});
    std::string text = tr("{0} 小时", {minutes / 60});
    if (minutes % 60 != 0) text += tr(" {0} 分钟", {minutes % 60});
    return text;
}

std::string clockText(TimePoint time) { return plat::formatLocalTime(msOf(time), "HH:mm"); }

std::string descriptionTimeLine(const Programme& programme, TimePoint now) {
    // Whole seconds between start and stop, divided down to whole minutes for durationText; the
    // day title uses the local day of the start.
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(programme.stop - programme.start).count();
    const TimePoint day = fromMs(plat::startOfLocalDayMs(msOf(programme.start)));
    return dayMenuTitle(day, now) + " " + clockText(programme.start) + "–" + clockText(programme.stop) + " · " +
           durationText(seconds / 60);
}

std::optional<size_t> dayTarget(const std::vector<GuideRow>& rows, TimePoint day, TimePoint now) {
    // For today the programme airing now (start <= now < stop) is chosen first; otherwise, or when
    // none is on air, the header whose day equals day exactly.
    if (daysFromToday(day, now) == 0) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (!rows[i].isDay() && rows[i].programme.start <= now && now < rows[i].programme.stop) return i;
    }
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].isDay() && rows[i].day == day) return i;
    return std::nullopt;
}

std::pair<size_t, size_t> revealRows(size_t target, size_t rowCount) {
    // Example: target 10 of 12 rows gives (11, 9). The lower row is scrolled in first and the
    // upper one last, so the row above the target ends in view. Target 0 or 1 gives 0 as the upper
    // row.
    const size_t below = rowCount == 0 ? 0 : std::min(target + 6, rowCount - 1);
    return {below, target >= 2 ? target - 1 : 0};
}

GuideClick guideClick(const Programme& programme, TimePoint now, bool replaying) {
    // A programme with any catch-up that has started, whether ended or still on air, replays from
    // its start. A programme on air without catch-up goes back to live only while replaying.
    if (programme.catchup != Programme::Catchup::none && programme.start < now) return GuideClick::replay;
    if (programme.start <= now && now < programme.stop && replaying) return GuideClick::live;
    return GuideClick::nothing;
}

}  // namespace ob
