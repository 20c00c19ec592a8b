/*
 * Small POSIX helpers shared by the tests: per-test work folders under ORBELINE_TEST_WORK_DIR,
 * shell commands run through popen with their standard output captured, a PATH lookup built on
 * run, and whole-file binary reads and writes.
 */
#include "test_support.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>

namespace testsupport {

std::filesystem::path work_dir(const std::string& name) {
    auto dir = std::filesystem::path(ORBELINE_TEST_WORK_DIR) / name;
    std::filesystem::create_directories(dir);
    return dir;
}

int run(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 65536> buffer{};
    size_t n;
    // The pipe is read to its end even when out is null, so the child is never left blocked on a
    // full pipe.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        if (out) out->append(buffer.data(), n);
    const int status = pclose(pipe);
    // A child ended by a signal answers -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::exception& e) {
        // The stream's own message names neither the file nor the cause.
        const int cause = errno;
        throw std::runtime_error("reading " + path.string() + ": " + e.what() + " (" + std::strerror(cause) + ")");
    }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // trunc drops any earlier content, and a failed open or write is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testsupport
