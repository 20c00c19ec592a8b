#include "library/RuleFile.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "orbeline/ffi.h"
#include "platform/store/Folders.h"

namespace ob {

namespace {
constexpr size_t kMaxTextBytes = 1024 * 1024;

std::string runInstaller(const std::string& text, char* (*entry)(const char*)) {
    char* answer = entry(text.c_str());
    if (!answer) return R"({"error":"解析失败"})";
    std::string copy(answer);
    ffi_free_string(answer);
    return copy;
}
}  // namespace

RuleFile::RuleFile(std::string name, Installer install) : name_(std::move(name)), install_(std::move(install)) {}

RuleFile& RuleFile::rewrite() {
    static RuleFile file("rewrite.txt", [](const std::string& text) { return runInstaller(text, ffi_import_rewrite_rules); });
    return file;
}

RuleFile& RuleFile::headers() {
    static RuleFile file("headers.txt", [](const std::string& text) { return runInstaller(text, ffi_host_rules_install); });
    return file;
}

std::filesystem::path RuleFile::path() const { return plat::folders::support() / name_; }

void RuleFile::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    std::ifstream in(path(), std::ios::binary);
    if (!in) return;
    std::string text;
    text.resize(kMaxTextBytes + 1);
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.empty() || text.size() > kMaxTextBytes) return;
    const auto answer = nlohmann::json::parse(install_(text), nullptr, false);
    if (answer.is_object() && answer.contains("rules") && answer["rules"].is_number_integer())
        rules_ = answer["rules"].get<int64_t>();
}

bool RuleFile::isActive() {
    std::lock_guard guard(lock);
    loadIfNeeded();
    return rules_ > 0;
}

}  // namespace ob
