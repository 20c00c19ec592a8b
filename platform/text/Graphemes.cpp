/*
 * Both functions decode the UTF-8 into a QString and walk grapheme boundaries with walk. The count
 * comes from walking to the end. The prefix comes from cutting the QString at the UTF-16 offset
 * reached after the requested clusters.
 */
#include "platform/text/Graphemes.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace ob::plat {

namespace {

// Walks the cluster boundaries; answers the UTF-16 offset after `limit` clusters and the count.
std::pair<qsizetype, size_t> walk(const QString& text, size_t limit) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    size_t clusters = 0;
    qsizetype end = 0;
    while (clusters < limit) {
        const qsizetype next = finder.toNextBoundary();
        // toNextBoundary answers -1 past the end, so text with fewer clusters than limit stops
        // here with its true count.
        if (next < 0) break;
        end = next;
        ++clusters;
    }
    return {end, clusters};
}

}  // namespace

size_t graphemeCount(std::string_view utf8) {
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    return walk(text, SIZE_MAX).second;
}

std::string firstGraphemes(std::string_view utf8, size_t count) {
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    return text.left(walk(text, count).first).toStdString();
}

}  // namespace ob::plat
