/*
 * Decodes Base64 by shifting each character's six bits into an accumulator and emitting a byte
 * whenever eight or more are pending.
 */
#include "base/base64.h"

namespace base64 {

std::optional<std::vector<uint8_t>> decode(std::string_view text, Forms forms) {
    std::vector<uint8_t> out;
    // Three bytes per four characters, plus room for a short last group.
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+' || (forms.url_safe && c == '-')) value = 62;
        else if (c == '/' || (forms.url_safe && c == '_')) value = 63;
        else if (c == '=') break;
        else if (forms.skip_space && (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ')) continue;
        else return std::nullopt;
        // Only the low count bits are still unread; bits already emitted may shift out of the
        // word. Example: two characters give 12 bits, one byte and four bits that are dropped.
        bits = (bits << 6) | uint32_t(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(uint8_t(bits >> count));
        }
    }
    return out;
}

}  // namespace base64
