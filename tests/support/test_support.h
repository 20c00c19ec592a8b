// Shared helpers of the tests: work folders, running programs, reading files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell_quote.h"

namespace testsupport {

// A fresh folder under the build tree's test work folder, named after the running test.
std::filesystem::path work_dir(const std::string& name);

// Runs a shell command (each path in it quoted by shell_quote); answers its exit status and fills
// out with its standard output.
int run(const std::string& command, std::string* out = nullptr);

// True when the program is on PATH.
bool have_program(const std::string& name);

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testsupport
