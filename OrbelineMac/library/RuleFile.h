// A user rule file kept in the support folder and installed into the core. Only the header
// rules ("headers.txt") are here so far: list parsing needs them in the core first.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ob {

class RuleFile {
public:
    // Installs a rule text in the core and answers the number of rules it took.
    using Installer = std::function<int64_t(std::string_view text)>;

    RuleFile(std::string fileName, Installer installer);

    // The process-wide header rules, created on first use.
    static RuleFile& headers();

    // Guards loading; hold it around loadIfNeeded().
    std::mutex lock;

    // With lock held: the first call reads the file and installs it; later calls do nothing.
    // A missing or unreadable file installs nothing.
    void loadIfNeeded();

    bool loaded() const { return loaded_; }
    int64_t rules() const { return rules_; }
    const std::string& fileName() const { return fileName_; }

private:
    const std::string fileName_;
    const Installer installer_;
    bool loaded_ = false;
    int64_t rules_ = 0;
};

}  // namespace ob
