#include "views/SearchText.h"

#include <string_view>

namespace ob {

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
        folded_.push_back(unit >= 'A' && unit <= 'Z' ? char(unit - 'A' + 'a') : char(unit));
    }
}

bool SearchText::contains(const SearchText& needle) const {
    if (ascii_ && needle.ascii_) return std::string_view(folded_).find(needle.folded_) != std::string_view::npos;
    return text_.contains(needle.text_, Qt::CaseInsensitive);
}

}  // namespace ob
