/*
 * Shared plumbing of the flat C interface. Text built in C++ becomes a malloc'd, NUL-terminated
 * block that the caller releases through ffi_free_string. Error answers wrap a message in a JSON
 * error object, and track menus are written out as JSON.
 */
#include "api/ffi.h"

#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "orbeline/ffi.h"

namespace ffi {

char* into_c_string(std::string text) {
    // A NUL inside the text would cut the C string short, so such text yields null rather than a
    // truncated answer.
    if (text.find('\0') != std::string::npos) return nullptr;
    // malloc so that ffi_free_string can release with the matching allocator.
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    // Allocation failure aborts, so a null return from here only ever means an embedded NUL.
    if (!block) std::abort();
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

char* error_answer(std::string_view message) { return into_c_string(json::error_object(message)); }

std::string label_menu_json(int64_t selected, const std::vector<std::string>& labels) {
    std::string out = "{\"selected\":" + std::to_string(selected) + ",\"tracks\":[";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out += ',';
        out += "{\"label\":";
        json::escape_into(out, labels[i]);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace ffi

extern "C" {

void ffi_free_string(char* text) noexcept {
    if (!text) return;
    text[0] = '\0';
    std::free(text);
}

const char* ffi_version(void) noexcept { return "1.3.9"; }

}  // extern "C"
