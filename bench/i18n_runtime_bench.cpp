// Runtime translation: 10,000 distinct run-time texts (exact keys, filled-in templates, several
// lines, texts without a translation) against a 4,096-entry table, through the application's
// I18n::translate and, as the reference, through the core's own catalogue on the same table.
// Median of interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/I18n.h"
#include "base/i18n.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string buildTable() {
    std::string table;
    for (int i = 0; i < 4096; ++i) {
        const std::string n = std::to_string(i);
        if (i % 8 == 0) table += "频道 " + n + " 读取 {0} 失败：{1}\tChannel " + n + " could not read {0}: {1}\n";
        else if (i % 8 == 1) table += "节目 " + n + " 还有 {0} 分钟\t{0} minutes left of programme " + n + "\n";
        else table += "界面文字 " + n + " 的原文\tInterface text " + n + "\n";
    }
    return table;
}

std::vector<std::string> buildTexts() {
    std::vector<std::string> texts;
    for (int i = 0; i < 10000; ++i) {
        const int entry = (i * 7) % 4096;
        const std::string n = std::to_string(entry), k = std::to_string(i);
        switch (i % 5) {
            case 0: texts.push_back("频道 " + std::to_string(entry - entry % 8) + " 读取 /lists/" + k + ".m3u 失败：No such file"); break;
            case 1: texts.push_back("节目 " + std::to_string(entry - entry % 8 + 1) + " 还有 " + k + " 分钟"); break;
            case 2: texts.push_back("界面文字 " + std::to_string(entry | 2) + " 的原文\n第 " + k + " 行"); break;
            case 3: texts.push_back("服务器返回错误 0x" + k); break;
            default: texts.push_back("界面文字 " + std::to_string(entry | 3) + " 的原文 " + k); break;
        }
    }
    return texts;
}

template <class Translate>
double seconds(const std::vector<std::string>& texts, Translate translate, size_t& bytes) {
    const auto start = Clock::now();
    for (const std::string& text : texts) bytes += translate(text).size();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const std::string table = buildTable();
    const std::vector<std::string> texts = buildTexts();
    const i18n::Catalogue catalogue = i18n::parse_table(table);
    std::vector<double> app, core;
    size_t appBytes = 0, coreBytes = 0;
    for (int round = 0; round < 7; ++round) {
        // Each round starts cold: a new table means new templates and an empty cache.
        ob::I18n::install("en", table);
        app.push_back(seconds(texts, [](const std::string& t) { return ob::I18n::translate(t); }, appBytes));
        core.push_back(seconds(texts, [&](const std::string& t) { return i18n::translate_into(&catalogue, t); }, coreBytes));
    }
    std::printf("i18n runtime: %zu texts, %zu-entry table\n", texts.size(), size_t{4096});
    std::printf("  I18n::translate        median %.1f ms (%.2f us/text)\n", median(app) * 1e3, median(app) * 1e6 / texts.size());
    std::printf("  core catalogue         median %.1f ms (%.2f us/text)\n", median(core) * 1e3, median(core) * 1e6 / texts.size());
    // The core has no rule for texts of several lines, so those come out differently.
    std::printf("  output bytes per round %zu (application) / %zu (core)\n", appBytes / 7, coreBytes / 7);
    return 0;
}
