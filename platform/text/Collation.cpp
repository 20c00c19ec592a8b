#include "platform/text/Collation.h"

#include <QCollator>
#include <QLocale>
#include <QString>

namespace ob::plat {

namespace {

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
    // QCollator is not safe to share between threads; each call makes its own.
    QCollator collator(QLocale::system());
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator.compare(toQString(a), toQString(b));
}

bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle) {
    return toQString(haystack).contains(toQString(needle), Qt::CaseInsensitive);
}

}  // namespace ob::plat
