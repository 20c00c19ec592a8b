/*
 * Keeps the answer text in one realloc-grown block with at least one spare byte past the text, so
 * release can write the closing NUL in place and hand the block itself to the caller. Moving
 * transfers the block and leaves the source empty, and an empty object gets a new block on its
 * next write.
 */
#include "base/answer_text.h"

#include "base/page_hint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace answertext {

// The extra byte is the room release needs for the NUL.
AnswerText::AnswerText(size_t capacity) { reserve(capacity + 1); }

AnswerText::~AnswerText() { std::free(data_); }

AnswerText::AnswerText(AnswerText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AnswerText& AnswerText::operator=(AnswerText&& other) noexcept {
    // Without this check a self-move would free the block it then keeps.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void AnswerText::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // realloc, not a new block and a copy: glibc remaps a large block's pages.
    char* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (!grown) std::abort();  // as every other answer of the flat interface
    data_ = grown;
    capacity_ = capacity;
    pagehint::prefer_huge_pages(data_, capacity_);
}

void AnswerText::append(std::string_view text) {
    // The test uses >= so a byte stays free after the text. Example: capacity 10, size 6,
    // appending 4 grows to max(15, 11) = 15.
    if (text.size() >= capacity_ - size_) reserve(std::max(capacity_ + capacity_ / 2, size_ + text.size() + 1));
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
}

void AnswerText::prepend(std::string_view text) {
    // Grows only to the exact need, then memmove, because the old and new places of the text
    // overlap.
    if (text.size() >= capacity_ - size_) reserve(size_ + text.size() + 1);
    std::memmove(data_ + text.size(), data_, size_);
    std::memcpy(data_, text.data(), text.size());
    size_ += text.size();
}

char* AnswerText::release() {
    // A moved-from or already released object has no block, so this gives it one for the NUL.
    reserve(size_ + 1);
    data_[size_] = '\0';
    // Hands back the unwritten reserve.
    char* text = static_cast<char*>(std::realloc(data_, size_ + 1));
    // A failed shrink leaves the larger block valid, so that block is handed out instead.
    if (!text) text = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return text;
}

}  // namespace answertext
