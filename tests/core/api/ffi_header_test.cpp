// The public header keeps its promise that no exception crosses it: every entry is declared
// FFI_NOEXCEPT (noexcept in C++), so a definition without noexcept does not compile.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "orbeline/ffi.h"

namespace {

std::string header_without_comments() {
    std::ifstream in(std::string(ORBELINE_SOURCE_DIR) + "/core/include/orbeline/ffi.h");
    std::stringstream text;
    text << in.rdbuf();
    return std::regex_replace(text.str(), std::regex(R"(/\*[\s\S]*?\*/)"), " ");
}

TEST(FfiHeader, EveryEntryIsDeclaredNoexcept) {
    const std::string header = header_without_comments();
    ASSERT_FALSE(header.empty());
    const std::regex entry(R"(\bffi_\w+\s*\()");
    size_t entries = 0;
    size_t begin = 0;
    for (size_t end = header.find(';'); end != std::string::npos; begin = end + 1, end = header.find(';', begin)) {
        const std::string statement = header.substr(begin, end - begin);
        if (!std::regex_search(statement, entry)) continue;
        ++entries;
        EXPECT_TRUE(std::regex_search(statement, std::regex(R"(\)\s*FFI_NOEXCEPT\s*$)"))) << statement;
    }
    EXPECT_GT(entries, 0u);
}

static_assert(noexcept(ffi_version()));

}  // namespace
