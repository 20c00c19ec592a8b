#include "platform/text/DateFormat.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

namespace ob::plat {

namespace {

QDateTime localAt(int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime); }

}  // namespace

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
