#include "library/RuleFile.h"

#include <orbeline/ffi.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "bridge/Folders.h"
#include "bridge/StrictJson.h"

namespace ob {

namespace {

// The number of rules an install answer reports; 0 for an error answer or anything unreadable.
int64_t installedRuleCount(char* raw) {
    std::unique_ptr<char, void (*)(char*)> answer(raw, ffi_free_string);
    if (!answer) return 0;
    const std::optional<strict::Json> value = strict::parse(answer.get());
    int64_t rules = 0;
    if (!value || !strict::ObjectReader(*value).required("rules", rules).ok()) return 0;
    return rules;
}

}  // namespace

RuleFile::RuleFile(std::string fileName, Installer installer)
    : fileName_(std::move(fileName)), installer_(std::move(installer)) {}

RuleFile& RuleFile::headers() {
    static RuleFile file("headers.txt", [](std::string_view text) {
        return installedRuleCount(ffi_host_rules_install(std::string(text).c_str()));
    });
    return file;
}

void RuleFile::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    std::ifstream file(supportFolder() / fileName_, std::ios::binary);
    if (!file) return;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return;
    rules_ = installer_(text.str());
}

}  // namespace ob
