/*
 * Gives each test process a private home and small file helpers. The first call to home() makes a
 * uniquely named folder under the work directory, with config, data, cache and state inside it,
 * and points the XDG variables and HOME there, so any later code that reads them stays inside.
 * scratch() hands each test an emptied folder below that home. MainQueueFixture pairs a fake clock
 * with a manual main queue that runPending() drives.
 */
#include "AppTestSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"

namespace ob::test {

namespace {

std::filesystem::path makeHome() {
    std::filesystem::create_directories(ORBELINE_APP_WORK_DIR);
    std::string pattern = std::string(ORBELINE_APP_WORK_DIR) + "/home-XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer, so pattern then holds the folder's actual name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make the test home");
    const std::filesystem::path root(pattern);
    for (const char* name : {"config", "data", "cache", "state"}) std::filesystem::create_directories(root / name);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    return root;
}

}  // namespace

const std::filesystem::path& home() {
    // The local static makes the home only once, on first use, however many callers ask for it.
    static const std::filesystem::path root = makeHome();
    return root;
}

std::filesystem::path dataFile(std::string_view relative) {
    return std::filesystem::path(ORBELINE_APP_TEST_DATA_DIR) / relative;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::filesystem::path scratch(std::string_view name) {
    const std::filesystem::path folder = home() / "scratch" / name;
    // Anything a previous run left under the same name is removed, so each caller starts empty.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

MainQueueFixture::MainQueueFixture()
    : clock_(std::make_unique<plat::FakeClock>()), queue_(std::make_unique<plat::ManualMainQueue>(*clock_)) {}

MainQueueFixture::~MainQueueFixture() = default;

void MainQueueFixture::runPending() { queue_->runPending(); }

void keepGLDriverLoaded() {
    // RTLD_NODELETE keeps each module mapped for the process's life. The result is ignored, so a
    // missing module is simply skipped.
    for (const char* module : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        (void)dlopen(module, RTLD_LAZY | RTLD_NODELETE);
}

}  // namespace ob::test
