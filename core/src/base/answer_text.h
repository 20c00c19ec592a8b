// A text grown in one malloc'd block and handed out as a flat-interface answer without a
// copy: large answers are written once, and growing a large block moves pages, not bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace answertext {

class AnswerText {
public:
    explicit AnswerText(size_t capacity);
    ~AnswerText();
    AnswerText(const AnswerText&) = delete;
    AnswerText& operator=(const AnswerText&) = delete;
    AnswerText(AnswerText&& other) noexcept;
    AnswerText& operator=(AnswerText&& other) noexcept;

    void append(std::string_view text);
    // Puts text in front: the only time the written text moves.
    void prepend(std::string_view text);
    std::string_view view() const { return {data_, size_}; }
    // The NUL-terminated text for the caller to free with free(); the object is empty after.
    // The writer keeps NUL bytes out of the text (JSON escapes them).
    char* release();

private:
    void reserve(size_t capacity);
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace answertext
