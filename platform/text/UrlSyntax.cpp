#include "platform/text/UrlSyntax.h"

#include <QString>
#include <QUrl>

#include <algorithm>

namespace ob::plat {

bool parsesAsUrl(std::string_view text) {
    // The strict parser takes a tab or a line break for white space it may drop; an address never holds one.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return false;
    const QUrl url(QString::fromUtf8(text.data(), qsizetype(text.size())), QUrl::StrictMode);
    return !text.empty() && url.isValid();
}

}  // namespace ob::plat
