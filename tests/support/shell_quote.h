// Quoting for the shell command lines the tests and their peers are started by. The checkout, the
// build tree and the home folder may lie anywhere, in a path with spaces or quotes, so every path
// (and any other text that is not a fixed word) goes into a command line through shell_quote.
// Header only: every test target that builds a command line can include it, whatever it links.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The text as one shell word: single-quoted, an embedded ' written as '\''.
inline std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
inline std::string shell_quote(const std::string& text) { return shell_quote(std::string_view(text)); }
inline std::string shell_quote(const char* text) { return shell_quote(std::string_view(text)); }
inline std::string shell_quote(const std::filesystem::path& path) { return shell_quote(std::string_view(path.native())); }

// A path as one quoted string of an nginx configuration ("..." with \ and " escaped): a path with
// a space would otherwise end the directive's argument there.
inline std::string nginx_quote(const std::filesystem::path& path) {
    std::string out = "\"";
    for (const char c : path.native()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace testsupport
