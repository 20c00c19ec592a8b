/*
 * Each function converts milliseconds to a QDateTime in Qt's local time through localAt, so Qt
 * applies the zone's offset in force at that instant. The arithmetic compares or shifts calendar
 * dates instead of adding 86 400 000 ms. The text functions pick a QLocale from the interface
 * language through localeOf.
 */
#include "platform/text/DateFormat.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

namespace ob::plat {

namespace {

QDateTime localAt(int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime); }

bool isChinese(std::string_view language) { return language.starts_with("zh"); }

// Only the exact tag "zh-Hant" selects Traditional Chinese (Taiwan). Any other tag beginning "zh"
// gets Simplified (China), and every other language gets US English.
QLocale localeOf(std::string_view language) {
    if (language == "zh-Hant") return QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
    if (isChinese(language)) return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

}  // namespace

std::string formatLocalTime(int64_t msSince1970, std::string_view pattern) {
    const QString format = QString::fromUtf8(pattern.data(), qsizetype(pattern.size()));
    return QLocale::c().toString(localAt(msSince1970), format).toStdString();
}

int64_t startOfLocalDayMs(int64_t msSince1970) {
    return localAt(msSince1970).date().startOfDay(Qt::LocalTime).toMSecsSinceEpoch();
}

// addDays keeps the wall time, so across a daylight-saving change the result differs from days ×
// 86 400 000 ms by the change in offset.
int64_t addLocalDaysMs(int64_t msSince1970, int days) { return localAt(msSince1970).addDays(days).toMSecsSinceEpoch(); }

// Compares calendar dates only, so 23:59 one day to 00:01 the next counts as 1.
int localDaysBetween(int64_t aMs, int64_t bMs) {
    return int(localAt(aMs).date().daysTo(localAt(bMs).date()));
}

int localUtcOffsetSeconds(int64_t msSince1970) { return localAt(msSince1970).offsetFromUtc(); }

std::string weekdayShort(int64_t msSince1970, std::string_view language) {
    const QDate date = localAt(msSince1970).date();
    return localeOf(language).dayName(date.dayOfWeek(), QLocale::ShortFormat).toStdString();
}

std::string monthDayDigits(int64_t msSince1970, std::string_view language) {
    const QDate date = localAt(msSince1970).date();
    return localeOf(language).toString(date, QStringLiteral("M/d")).toStdString();
}

std::string monthAbbrevDay(int64_t msSince1970, std::string_view language) {
    const QDate date = localAt(msSince1970).date();
    const QString pattern = isChinese(language) ? QStringLiteral("M月d日") : QStringLiteral("MMM d");
    return localeOf(language).toString(date, pattern).toStdString();
}

}  // namespace ob::plat
