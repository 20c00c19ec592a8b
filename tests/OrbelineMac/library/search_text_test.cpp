// The grid search's prepared texts answer "contains" exactly as Qt's case-insensitive contains
// does: on bytes for plain ASCII, and through Qt's folding as soon as either text is not ASCII
// (letters such as the Kelvin sign or the long s fold to ASCII ones there).
#include <gtest/gtest.h>

#include "library/SearchText.h"

namespace ob {
namespace {

TEST(SearchText, ContainsAsQtsCaseInsensitiveContains) {
    const char16_t kelvin[] = u"\u212A";  // folds to k
    const char16_t longS[] = u"\u017F";   // folds to s
    const QString texts[] = {
        "Channel 12 HD", "CHANNEL", "channel", "", " ", "a\tb", "Ch@nnel [1]", "~^_`{|}", "Zz Aa",
        QString::fromUtf16(kelvin) + "iss", "Di" + QString::fromUtf16(longS) + "co", "KISS", "Disco",
        QString::fromUtf8("中央电视台 CCTV-1"), QString::fromUtf8("Ärger ärger"), QString::fromUtf8("ΣΊΣΥΦΟΣ σίσυφος"),
        QString::fromUtf8("İstanbul istanbul"), QString::fromUtf8("Straße STRASSE"), QString::fromUtf8("😀 Emoji"),
    };
    const QString needles[] = {
        "c", "C", "nnel", "NNEL 1", "channel 12 hd", "12", " ", "a\tb", "@nn", "[1]", "{|}", "zZ aA", "k", "K", "kiss",
        "s", "disco", QString::fromUtf16(kelvin), QString::fromUtf16(longS), QString::fromUtf8("cctv"),
        QString::fromUtf8("中央"), QString::fromUtf8("ärger"), QString::fromUtf8("ÄRGER"), QString::fromUtf8("σίσυφος"),
        QString::fromUtf8("i̇stanbul"), "istanbul", "ss", QString::fromUtf8("ß"), QString::fromUtf8("😀"), "missing",
    };
    for (const QString& text : texts)
        for (const QString& needle : needles)
            EXPECT_EQ(SearchText(text).contains(SearchText(needle)), text.contains(needle, Qt::CaseInsensitive))
                << text.toStdString() << " / " << needle.toStdString();
    // The column of the same texts, ASCII and not mixed, answers the same for each.
    SearchTexts column;
    for (const QString& text : texts) column.add(text.toStdString());
    ASSERT_EQ(column.size(), std::size(texts));
    for (size_t i = 0; i < std::size(texts); ++i)
        for (const QString& needle : needles)
            EXPECT_EQ(column.contains(i, SearchText(needle)), texts[i].contains(needle, Qt::CaseInsensitive))
                << texts[i].toStdString() << " / " << needle.toStdString();
}

}  // namespace
}  // namespace ob
