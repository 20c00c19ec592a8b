// The guide page's rows and texts: the eight listed days, programmes grouped under day headers,
// the day titles, the status of a programme and the time line of its description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"

namespace ob {

struct GuideRow {
    enum class Kind { day, programme };
    Kind kind = Kind::day;
    TimePoint day;          // the start of the day, for a header row
    Programme programme;    // for a programme row

    static GuideRow header(TimePoint day) { return GuideRow{Kind::day, day, {}}; }
    static GuideRow of(Programme programme) { return GuideRow{Kind::programme, {}, std::move(programme)}; }
    bool isDay() const { return kind == Kind::day; }
    bool operator==(const GuideRow& other) const {
        if (kind != other.kind) return false;
        return isDay() ? day == other.day : programme == other.programme;
    }
};

// Six days back, today and tomorrow, each the start of its local day.
std::vector<TimePoint> panelDays(TimePoint now);
// The end of the listed span: the day after the last listed day.
TimePoint panelEnd(const std::vector<TimePoint>& days);

struct GuideRows {
    std::vector<GuideRow> rows;
    std::vector<TimePoint> menuDays;  // one per header row, in order
};
// Programmes in the core's order under one header per day that has any; a programme that starts
// before the first day counts to the first day.
GuideRows groupByDay(const std::vector<Programme>& programmes, const std::vector<TimePoint>& days);

// "今天", the words for yesterday and tomorrow, else the weekday and month/day.
std::string dayMenuTitle(TimePoint day, TimePoint now);
// "今天 · " (or yesterday's or tomorrow's prefix), then month and day, then the weekday.
std::string dayHeaderTitle(TimePoint day, TimePoint now);

// The catch-up the player plays, as far as the guide page looks at it.
struct ReplayMark {
    TimePoint start;  // the replayed programme's start
    bool onDemand = false;
};

struct ProgrammeStatus {
    std::string detail;
    bool current = false;
};
ProgrammeStatus programmeStatus(const Programme& programme, TimePoint now, const std::optional<ReplayMark>& replay);

// "{0} 分钟" below an hour, else the hours text with " {0} 分钟" for a remainder.
std::string durationText(int64_t minutes);
// The popover's time line: the day's title, start–stop and the duration.
std::string descriptionTimeLine(const Programme& programme, TimePoint now);
// "HH:mm" in local time.
std::string clockText(TimePoint time);

// The row the page reveals for a day: the programme on air today, else the day's header.
std::optional<size_t> dayTarget(const std::vector<GuideRow>& rows, TimePoint day, TimePoint now);
// The two rows to scroll into view, in order, so the target shows with one row above it and up
// to six below.
std::pair<size_t, size_t> revealRows(size_t target, size_t rowCount);

// A programme's click: replay it from its start, go back to live, or nothing.
enum class GuideClick { replay, live, nothing };
GuideClick guideClick(const Programme& programme, TimePoint now, bool replaying);

}  // namespace ob
