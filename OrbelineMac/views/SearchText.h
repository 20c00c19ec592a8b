// A text the grid's search looks in, prepared once: a case-insensitive "contains" that answers
// exactly as QString::contains(…, Qt::CaseInsensitive) does, but on bytes when both texts are
// plain ASCII (where case folding is only A–Z to a–z), which is most channel names and many
// titles, and several times faster over a hundred thousand of them.
#pragma once

#include <QString>

#include <string>

namespace ob {

class SearchText {
public:
    SearchText() = default;
    explicit SearchText(QString text);

    const QString& text() const { return text_; }
    bool contains(const SearchText& needle) const;

private:
    QString text_;
    std::string folded_;  // the text with A–Z lowered, when it is all ASCII
    bool ascii_ = false;
};

}  // namespace ob
