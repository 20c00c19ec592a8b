// The user's two host rule files ("rewrite.txt", "headers.txt"): loaded once per process,
// installed whole into the core, saved only after the core has accepted an edited text.
#pragma once

#include "platform/exec/WorkerPool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ob {

class RuleFile {
public:
    // Takes the whole rule text, answers the core's JSON answer text.
    using Installer = std::function<std::string(const std::string& text)>;

    RuleFile(std::string name, std::string title, Installer install);

    static RuleFile& rewrite();
    static RuleFile& headers();

    // The core refuses rule texts above this size; reads of a rule file stop one byte past it.
    static constexpr size_t maxTextBytes = 1024 * 1024;

    // Hands the text to a core installer entry; a missing answer becomes {"error":"解析失败"}.
    static std::string runInstaller(const std::string& text, char* (*entry)(const char*));

    // Guards the loaded state and every installation of this file's rules.
    std::mutex lock;
    // The caller holds lock. Reads and installs the file once per process.
    void loadIfNeeded();

    // Loads the file on the pool for blocking work and returns at once; the launch sequence
    // calls it for both files.
    void reloadInBackground(plat::WorkerPool& pool = plat::WorkerPool::work());

    // Rules the core accepted at the last installation (loading first when needed).
    int64_t installedCount();
    std::string readText();
    bool isActive();
    // The save counter while rules are installed, none otherwise.
    std::optional<int64_t> activeVersion();

    // Installs an edited text and, once the core accepted it, writes or removes the file.
    nlohmann::json save(const std::string& text);
    std::string statusText(const nlohmann::json& answer) const;

    // The state as last loaded; read with lock held.
    bool loaded() const { return loaded_; }
    int64_t rules() const { return rules_; }
    const std::string& name() const { return name_; }
    const std::string& title() const { return title_; }
    std::filesystem::path path() const;

private:
    std::string name_;
    std::string title_;
    Installer install_;
    bool loaded_ = false;
    int64_t rules_ = 0;
    int64_t version_ = 0;
};

}  // namespace ob
