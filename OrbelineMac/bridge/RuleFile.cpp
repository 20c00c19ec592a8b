#include "bridge/RuleFile.h"

#include "bridge/Folders.h"
#include "bridge/I18n.h"
#include "bridge/HostHeaders.h"
#include "bridge/TextFile.h"

#include <orbeline/ffi.h>


namespace ob {

RuleFile::RuleFile(std::string name, std::string title, Installer install)
    : name_(std::move(name)), title_(std::move(title)), install_(std::move(install)) {}

RuleFile& RuleFile::rewrite() {
    static RuleFile file("rewrite.txt", "自定义跳转",
                         [](const std::string& text) { return runInstaller(text, ffi_import_rewrite_rules); });
    return file;
}

RuleFile& RuleFile::headers() {
    static RuleFile file("headers.txt", "自定义请求头",
                         [](const std::string& text) { return runInstaller(text, ffi_host_rules_install); });
    return file;
}

std::string RuleFile::runInstaller(const std::string& text, char* (*entry)(const char*)) {
    char* answer = entry(text.c_str());
    if (!answer) return R"({"error":"解析失败"})";
    std::string out(answer);
    ffi_free_string(answer);
    return out;
}

std::filesystem::path RuleFile::path() const { return supportFolder() / name_; }

void RuleFile::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    // One byte past the core's limit is enough for the core to refuse an oversized file.
    auto text = readUtf8File(path(), maxTextBytes + 1);
    if (!text) return;
    rules_ = HostHeaders::rules(install_(*text));
}

void RuleFile::reloadInBackground(plat::WorkerPool& pool) {
    pool.async([this] {
        std::lock_guard guard(lock);
        loadIfNeeded();
    });
}

int64_t RuleFile::installedCount() {
    std::lock_guard guard(lock);
    loadIfNeeded();
    return rules_;
}

std::string RuleFile::readText() {
    if (installedCount() <= 0) return {};
    return readUtf8File(path(), maxTextBytes + 1).value_or(std::string());
}

bool RuleFile::isActive() { return installedCount() >= 1; }

std::optional<int64_t> RuleFile::activeVersion() {
    std::lock_guard guard(lock);
    loadIfNeeded();
    if (rules_ >= 1) return version_;
    return std::nullopt;
}

nlohmann::json RuleFile::save(const std::string& text) {
    std::lock_guard guard(lock);
    auto answer = nlohmann::json::parse(install_(text), nullptr, false);
    if (!answer.is_object()) answer = nlohmann::json{{"error", tr("保存失败")}};

    auto reinstallFromDisk = [this] {
        loaded_ = false;
        rules_ = 0;
        loadIfNeeded();
    };
    if (answer.contains("error")) {
        reinstallFromDisk();
        return answer;
    }
    int64_t count = 0;
    if (auto it = answer.find("rules"); it != answer.end() && it->is_number_integer()) count = it->get<int64_t>();
    if (count != 0) {
        if (auto failure = writeFileAtomically(path(), text)) {
            // The core already holds the new rules; put the ones on disk back so that the core,
            // the file and the installed count agree again.
            reinstallFromDisk();
            return nlohmann::json{{"error", *failure}};
        }
    } else {
        std::error_code ignored;
        std::filesystem::remove(path(), ignored);
    }
    rules_ = count;
    loaded_ = true;
    ++version_;
    return answer;
}

std::string RuleFile::statusText(const nlohmann::json& answer) const {
    if (auto it = answer.find("error"); it != answer.end() && it->is_string())
        return tr("保存失败：{0}", {it->get<std::string>()});
    std::string line;
    auto rules = answer.find("rules");
    if (rules != answer.end() && rules->is_number_integer() && rules->get<int64_t>() != 0)
        line = tr("已保存 {0} 条{1}，换台后生效", {rules->get<int64_t>(), tr(title_)});
    else
        line = tr("已清空{0}", {tr(title_)});
    auto badCount = answer.find("badCount");
    if (badCount != answer.end() && badCount->is_number_integer() && badCount->get<int64_t>() > 0) {
        const int64_t count = badCount->get<int64_t>();
        std::vector<std::string> numbers;
        bool allIntegers = true;
        auto bad = answer.find("bad");
        if (bad != answer.end() && bad->is_array()) {
            for (const auto& number : *bad) {
                if (!number.is_number_integer()) { allIntegers = false; break; }
                numbers.push_back(std::to_string(number.get<int64_t>()));
            }
        }
        if (!allIntegers) numbers.clear();
        std::string joined;
        for (size_t i = 0; i < numbers.size(); ++i) joined += (i ? "、" : "") + numbers[i];
        const std::string more = static_cast<int64_t>(numbers.size()) < count ? tr(" 等") : std::string();
        line += tr("；{0} 行无法识别已跳过（第 {1}{2} 行）", {count, joined, more});
    }
    if (auto it = answer.find("truncated"); it != answer.end() && it->is_boolean() && it->get<bool>())
        line += tr("；超过 2 万条，其余忽略");
    return line;
}

}  // namespace ob
