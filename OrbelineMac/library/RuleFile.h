// The user's two host rule files ("rewrite.txt", "headers.txt"), loaded once per process and
// installed whole into the core. (The least form the engine needs; editing and saving come
// with the library's rule work.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace ob {

class RuleFile {
public:
    // Takes the whole rule text, answers the core's JSON answer text.
    using Installer = std::function<std::string(const std::string& text)>;

    RuleFile(std::string name, Installer install);
    static RuleFile& rewrite();
    static RuleFile& headers();

    std::mutex lock;
    // The caller holds lock. Reads and installs the file once per process.
    void loadIfNeeded();
    // Rules are installed (loading first when needed).
    bool isActive();
    std::filesystem::path path() const;

private:
    std::string name_;
    Installer install_;
    bool loaded_ = false;
    int64_t rules_ = 0;
};

}  // namespace ob
