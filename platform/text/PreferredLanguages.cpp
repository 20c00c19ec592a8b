/*
 * Builds the preference list from three sources in turn. Each entry passes through posixToTag and
 * addUnique, so the list keeps first-seen order with no repeats and no empty entries.
 * parseLanguageTag separately walks the subtags of a single tag.
 */
#include "platform/text/PreferredLanguages.h"

#include <QLocale>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ob::plat {

namespace {

bool allOf(std::string_view s, int (*test)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// "zh_TW.UTF-8@euro" -> "zh-TW"; empty for C, POSIX or nothing.
std::string posixToTag(std::string_view value) {
    // Cuts at the first '.' or '@', dropping the codeset and modifier. A Qt language such as
    // "zh-TW" passes through unchanged.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return {};
    std::string tag(value);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

void addUnique(std::vector<std::string>& list, std::string tag) {
    if (!tag.empty() && std::find(list.begin(), list.end(), tag) == list.end()) list.push_back(std::move(tag));
}

}  // namespace

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> out;
    if (const char* language = std::getenv("LANGUAGE"); language && *language) {
        std::string_view list(language);
        while (!list.empty()) {
            const size_t colon = list.find(':');
            // Empty entries, as in "fr::de", give an empty tag that addUnique drops.
            addUnique(out, posixToTag(list.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            // The first of these that is set decides; the rest are overridden by it.
            addUnique(out, posixToTag(value));
            break;
        }
    }
    for (const QString& language : QLocale::system().uiLanguages()) {
        addUnique(out, posixToTag(language.toStdString()));
    }
    return out;
}

// Subtags split on '-' or '_'. The first must be 2 to 8 letters, or the parse stops with
// everything empty. Later subtags fill the script (4 letters, only before a region) and the region
// (2 letters or 3 digits) once each, and any other subtag is skipped. Example: "zh_hant_hk" gives
// "zh", "Hant", "HK", while "x-private" gives nothing.
LanguageTag parseLanguageTag(std::string_view tag) {
    LanguageTag out;
    size_t index = 0;
    while (!tag.empty()) {
        const size_t cut = tag.find_first_of("-_");
        std::string part(tag.substr(0, cut));
        tag = cut == std::string_view::npos ? std::string_view{} : tag.substr(cut + 1);
        if (index == 0) {
            if (allOf(part, isalpha) && part.size() >= 2 && part.size() <= 8) {
                std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return char(std::tolower(c)); });
                out.language = part;
            } else {
                break;
            }
        } else if (out.script.empty() && out.region.empty() && part.size() == 4 && allOf(part, isalpha)) {
            std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            part[0] = char(std::toupper(static_cast<unsigned char>(part[0])));
            out.script = part;
        } else if (out.region.empty() && ((part.size() == 2 && allOf(part, isalpha)) || (part.size() == 3 && allOf(part, isdigit)))) {
            std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return char(std::toupper(c)); });
            out.region = part;
        }
        ++index;
    }
    return out;
}

}  // namespace ob::plat
