// Interface translation. The application's texts are written in Simplified Chinese; tr() looks a
// text up in the table of the interface language and fills its "{0}", "{1}" placeholders, and
// I18n::translate() also handles texts made at run time (core messages, filled-in templates,
// several lines). The same table text is handed to the core for the texts it builds.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ob::plat {
class Defaults;
}

namespace ob {

// One argument of tr(): its text form, or absent (the placeholder is then removed).
class TrArg {
public:
    TrArg(std::string_view text) : text_(std::string(text)) {}
    TrArg(const char* text) : text_(std::string(text ? text : "")) {}
    TrArg(const std::string& text) : text_(text) {}
    TrArg(bool value) : text_(value ? "true" : "false") {}
    template <std::integral Number>
        requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
    TrArg(Number value) : text_(std::to_string(value)) {}
    TrArg(std::nullopt_t) {}
    TrArg(const std::optional<std::string>& text) : text_(text) {}

    const std::optional<std::string>& text() const { return text_; }

private:
    std::optional<std::string> text_;
};

// The text in the interface language with its placeholders filled; with no arguments the
// placeholders stay as written.
std::string tr(std::string_view text, std::initializer_list<TrArg> args = {});

namespace I18n {

struct Table {
    std::string language;                                  // "zh-Hans", "zh-Hant" or "en"
    std::unordered_map<std::string, std::string> entries;  // source text -> translation
};

inline constexpr std::string_view kLanguageChanged = "OBLanguageChanged";

// Any text, translated when a table entry, a template or line blocks apply.
std::string translate(std::string_view runtime);

// Resolves the interface language from the settings, loads its table here and in the core.
void apply();
// Stores and applies a language of languageChoices(); a change is announced to the listeners.
void setLanguage(std::string_view code);
// The language code that the system's preferred languages suggest.
std::string systemLanguage();
// Same, for one preferred language such as "zh-TW", "zh_HK.UTF-8" or "zh-Hant-HK".
std::string languageFor(std::string_view preferred);
// The stored subtitle preference, "@auto" expanded to "@auto:" + the current language.
std::string subtitleLanguage();
// Gives "subtitle" its first value on a new installation ("@auto"); an existing one gets "".
void migrateDefaults(plat::Defaults& store, std::optional<std::string_view> domain);

// The interface language in force ("zh-Hans" until apply() runs).
std::string current();
const std::vector<std::string>& languageChoices();

// Listeners of a language change made through setLanguage(), called on the changing thread.
using ListenerToken = uint64_t;
ListenerToken addLanguageListener(std::function<void()> listener);
void removeLanguageListener(ListenerToken token);

// The table format: "key<TAB>translation" lines with backslash escapes; "#" comments.
std::string unescape(std::string_view text);
Table parseTable(std::string_view text);

// Installs a table directly (the language code and the table text); apply() uses it, and tests.
void install(std::string_view language, std::string_view tableText);

// Where the translation tables are read from: the bundle's Resources folder.
std::string tableText(std::string_view language);

// For tests: how many runtime texts the cache holds.
size_t runtimeCacheSize();

}  // namespace I18n
}  // namespace ob
