// The translation catalogue: the core's own texts (written in Chinese) in the interface language.
// One process-wide table, replaced whole by each load; unknown texts pass through unchanged.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace i18n {

struct Catalogue {
    std::unordered_map<std::string, std::string> entries;
    std::vector<std::string> templateKeys;  // keys holding "{0}", in the order the table first named them
};

// Reads a table text: "key<TAB>translation" lines with backslash escapes, "#" comments.
Catalogue parse_table(std::string_view table);

// Replaces the process-wide catalogue; an empty table (or one without usable lines) removes it.
void load(std::string_view table);

// A text in the current catalogue's language, templates with "{d}" placeholders included.
std::string translate(std::string_view text);
std::string translate_into(const Catalogue* catalogue, std::string_view text);

// Replaces each "⟦key⟧" pair by the key's exact translation (or the bare key).
std::string translate_markers(std::string_view page, const Catalogue* catalogue);

// Markers translated, and every "/*L*/{}/*L*/" filled with the table of the page script's t('...') keys.
std::string localise_page(std::string_view page);

}  // namespace i18n
