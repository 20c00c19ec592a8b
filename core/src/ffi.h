// Helpers every entry of the flat interface shares: turning built text into answers.
#pragma once

#include <string>

namespace ffi {

// Hands a finished text to the caller as a heap block, or null when it holds a NUL byte.
char* into_c_string(std::string text);

// The error answer {"error":"<message>"} as a C block.
char* error_answer(std::string_view message);

}  // namespace ffi
