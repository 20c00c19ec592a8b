// Helpers every entry of the flat interface shares: turning built text into answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ffi {

// Hands a finished text to the caller as a heap block, or null when it holds a NUL byte.
char* into_c_string(std::string text);

// The error answer {"error":"<message>"} as a C block.
char* error_answer(std::string_view message);

// A track menu {"selected":n,"tracks":[{"label":"..."},...]}; n is -1 when nothing is selected.
std::string label_menu_json(int64_t selected, const std::vector<std::string>& labels);

}  // namespace ffi
