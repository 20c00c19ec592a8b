#include "platform/text/DateFormat.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

namespace ob::plat {

namespace {

QDateTime localAt(int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime); }

// The locale's short date pattern without its year: the year field goes with the separator
// that joins it to the rest ("M/d/yy" → "M/d", "dd.MM.yy" → "dd.MM", "y/M/d" → "M/d").
QString monthDayPattern(const QLocale& locale) {
    QString pattern = locale.dateFormat(QLocale::ShortFormat);
    const qsizetype first = pattern.indexOf(QLatin1Char('y'));
    if (first < 0) return pattern;
    qsizetype last = first;
    while (last < pattern.size() && pattern.at(last) == QLatin1Char('y')) ++last;
    const auto separator = [](QChar c) { return !c.isLetter() && c != QLatin1Char('\''); };
    qsizetype cutStart = first, cutEnd = last;
    if (last < pattern.size() && first == 0) {
        while (cutEnd < pattern.size() && separator(pattern.at(cutEnd))) ++cutEnd;
    } else {
        while (cutStart > 0 && separator(pattern.at(cutStart - 1))) --cutStart;
        // A trailing year may leave the separator that closes the day ("31.3."): keep one dot.
        if (cutEnd < pattern.size()) {
            while (cutEnd < pattern.size() && separator(pattern.at(cutEnd))) ++cutEnd;
        }
    }
    pattern.remove(cutStart, cutEnd - cutStart);
    return pattern.trimmed();
}

}  // namespace

std::string formatLocalMonthDay(int64_t msSince1970) {
    const QLocale locale;
    return locale.toString(localAt(msSince1970).date(), monthDayPattern(locale)).toStdString();
}

std::string formatLocalTime(int64_t msSince1970, std::string_view pattern) {
    const QString format = QString::fromUtf8(pattern.data(), qsizetype(pattern.size()));
    return QLocale::c().toString(localAt(msSince1970), format).toStdString();
}

int64_t startOfLocalDayMs(int64_t msSince1970) {
    return localAt(msSince1970).date().startOfDay(Qt::LocalTime).toMSecsSinceEpoch();
}

int64_t addLocalDaysMs(int64_t msSince1970, int days) { return localAt(msSince1970).addDays(days).toMSecsSinceEpoch(); }

int localDaysBetween(int64_t aMs, int64_t bMs) {
    return int(localAt(aMs).date().daysTo(localAt(bMs).date()));
}

int localUtcOffsetSeconds(int64_t msSince1970) { return localAt(msSince1970).offsetFromUtc(); }

}  // namespace ob::plat
