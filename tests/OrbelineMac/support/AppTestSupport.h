// Shared help for the application tests: a private home for the process, core answers made the
// way the core makes them, and a main queue the test runs by hand.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ob::plat {
class FakeClock;
class ManualMainQueue;
}  // namespace ob::plat

namespace ob::test {

// The process's own XDG folders (config, data, cache, state), made fresh before main() runs.
const std::filesystem::path& home();

// A heap copy of a text that ffi_free_string releases, as an entry's answer would be.
inline char* answer(std::string_view text) {
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

std::filesystem::path dataFile(std::string_view relative);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view text);

// A fresh folder below the process's home.
std::filesystem::path scratch(std::string_view name);

// Mesa keeps state in its software driver for the process's life and frees it with the module
// when the last display closes, after the leak check can no longer see its owners. Programs
// that draw video and then close their application call this before the first window.
void keepGLDriverLoaded();

// Installs a manual main queue for the test's life.
class MainQueueFixture {
public:
    MainQueueFixture();
    ~MainQueueFixture();
    void runPending();

private:
    std::unique_ptr<plat::FakeClock> clock_;
    std::unique_ptr<plat::ManualMainQueue> queue_;
};

}  // namespace ob::test
