#include "library/SearchText.h"

#include <string_view>

namespace ob {

namespace {

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

SearchText::SearchText(QString text) : text_(std::move(text)) {
    ascii_ = true;
    folded_.reserve(size_t(text_.size()));
    for (QChar c : text_) {
        const char16_t unit = c.unicode();
        if (unit >= 0x80) {
            // Other letters fold to ASCII ones (the Kelvin sign to k): only Qt's folding is exact.
            ascii_ = false;
            folded_.clear();
            folded_.shrink_to_fit();
            return;
        }
        folded_.push_back(fold(char(unit)));
    }
}

bool SearchText::contains(const SearchText& needle) const {
    if (ascii_ && needle.ascii_) return std::string_view(folded_).find(needle.folded_) != std::string_view::npos;
    return text_.contains(needle.text_, Qt::CaseInsensitive);
}

void SearchTexts::reserve(size_t count, size_t bytes) {
    entries_.reserve(count);
    folded_.reserve(bytes);
}

void SearchTexts::add(std::string_view utf8) {
    // Offsets are 32-bit: a column past 4 GiB of names keeps the rest as Qt strings.
    if (isAscii(utf8) && folded_.size() + utf8.size() < kWide) {
        entries_.push_back({uint32_t(folded_.size()), uint32_t(utf8.size())});
        for (char c : utf8) folded_.push_back(fold(c));
        return;
    }
    entries_.push_back({uint32_t(wide_.size()), kWide});
    wide_.push_back(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
}

bool SearchTexts::contains(size_t index, const SearchText& needle) const {
    const Entry& entry = entries_[index];
    if (entry.length == kWide) return wide_[entry.begin].contains(needle.text(), Qt::CaseInsensitive);
    const std::string_view text(folded_.data() + entry.begin, entry.length);
    if (needle.ascii()) return text.find(needle.folded()) != std::string_view::npos;
    // Folding the ASCII letters first changes nothing for Qt's case-insensitive test.
    return QString::fromLatin1(text.data(), qsizetype(text.size())).contains(needle.text(), Qt::CaseInsensitive);
}

}  // namespace ob
