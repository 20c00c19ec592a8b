// A text the grid's search looks in, prepared once: a case-insensitive "contains" that answers
// exactly as QString::contains(…, Qt::CaseInsensitive) does, but on bytes when both texts are
// plain ASCII (where case folding is only A–Z to a–z), which is most channel names and many
// titles, and several times faster over a hundred thousand of them.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

class SearchText {
public:
    SearchText() = default;
    explicit SearchText(QString text);

    const QString& text() const { return text_; }
    bool contains(const SearchText& needle) const;
    bool ascii() const { return ascii_; }
    // The text with A–Z lowered; empty unless ascii().
    const std::string& folded() const { return folded_; }

private:
    QString text_;
    std::string folded_;  // the text with A–Z lowered, when it is all ASCII
    bool ascii_ = false;
};

// The same test over a column of texts searched together (a scope's channel names): the ASCII
// ones folded into one buffer, only the others kept as Qt strings. A hundred thousand names take
// a few megabytes instead of a Qt string and a folded copy each. Made on any thread, then read-only.
class SearchTexts {
public:
    void reserve(size_t count, size_t bytes);
    void add(std::string_view utf8);
    size_t size() const { return entries_.size(); }
    bool contains(size_t index, const SearchText& needle) const;

private:
    static constexpr uint32_t kWide = UINT32_MAX;
    struct Entry {
        uint32_t begin = 0;   // in folded_, or the index in wide_ when length is kWide
        uint32_t length = 0;
    };
    std::string folded_;
    std::vector<Entry> entries_;
    std::vector<QString> wide_;
};

}  // namespace ob
