// The user's preferred languages, first choice first, as BCP 47 tags ("zh-TW", "zh-Hant-HK").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ob::plat {

// From the POSIX locale environment in glibc's order of precedence (LANGUAGE's list, then
// LC_ALL, LC_MESSAGES, LANG; "zh_TW.UTF-8@mod" becomes "zh-TW"; C and POSIX are skipped),
// followed by Qt's view of the system's languages. Duplicates are dropped.
std::vector<std::string> preferredLanguages();

struct LanguageTag {
    std::string language;  // lowercase ("zh"), empty when the tag has none
    std::string script;    // title case ("Hant"), empty when absent
    std::string region;    // uppercase ("TW") or three digits, empty when absent
};

// Splits a tag ("zh-Hant-HK", "zh_TW") into its language, script and region subtags.
LanguageTag parseLanguageTag(std::string_view tag);

}  // namespace ob::plat
