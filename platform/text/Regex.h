// Regular expressions on PCRE2 through QRegularExpression, over UTF-8 text. Offsets and
// lengths the callers see are in UTF-16 code units, as the templates' original engine counted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QRegularExpression;

namespace ob::plat {

class Regex {
public:
    struct Options {
        bool dotMatchesEverything = false;  // "." also matches line breaks
        bool caseInsensitive = false;
        bool unicodeProperties = false;     // \w, \d and friends match beyond ASCII
    };

    // nullopt when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, Options options);
    static std::optional<Regex> compile(std::string_view pattern) { return compile(pattern, Options{}); }
    // The text with every character that means something to the engine escaped.
    static std::string escape(std::string_view literal);

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // Whether the whole text matches; captures receives the groups 1..n (absent groups empty).
    bool matchWhole(std::string_view text, std::vector<std::string>* captures = nullptr) const;
    bool contains(std::string_view text) const;
    // Every match replaced; "\\1" style references are the engine's.
    std::string replaceAll(std::string_view text, std::string_view replacement) const;

private:
    Regex(std::unique_ptr<QRegularExpression> expression, std::unique_ptr<QRegularExpression> whole);
    std::unique_ptr<QRegularExpression> expression_;
    std::unique_ptr<QRegularExpression> whole_;  // the same pattern anchored at both ends
};

}  // namespace ob::plat
