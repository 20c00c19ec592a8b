/*
 * Keeps one process-wide translation table behind a shared mutex and translates strings and HTML
 * pages with it. load parses tab-separated lines and swaps the new table in under an exclusive
 * lock, while translate and localise_page read under shared locks. A text is looked up exactly
 * first. Failing that, it is matched against keys holding {0}-style placeholders, the longest
 * matching key wins, and each captured part is translated recursively before being put into that
 * key's translation. Pages wrap translatable text in marker characters, and may carry a
 * placeholder that is replaced by a JSON object of the keys their script passes to t('...').
 */
#include "base/i18n.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "base/json.h"

namespace i18n {

namespace {

// current is replaced whole on each load and never modified after that, so a reader holding the
// shared lock sees one complete table.
struct SharedCatalogue {
    std::shared_mutex lock;
    std::unique_ptr<const Catalogue> current;  // null: no table loaded
};

SharedCatalogue& shared() {
    static SharedCatalogue instance;
    return instance;
}

constexpr std::string_view kOpenMarker = "\xE2\x9F\xA6";   // U+27E6
constexpr std::string_view kCloseMarker = "\xE2\x9F\xA7";  // U+27E7
// Wherever this appears in a page, localise_page puts the script table in its place.
constexpr std::string_view kPageTablePlaceholder = "/*L*/{}/*L*/";

// Templates nest (a capture is itself translated); this bounds the nesting so a key like "{0}" or
// a long text of repeated literals cannot recurse without end.
constexpr int kMaxTemplateNesting = 8;

// A translation may name a capture many times, and captures nest, so the output can grow
// exponentially with the nesting. One translation may write at most this many bytes in all;
// past it the text is shown untranslated.
constexpr size_t kMaxTranslationBytes = 1 << 20;

// One budget is passed by reference through a whole translation, nested captures included. Once a
// take fails, exhausted stays set and every later take fails too; callers check it to abandon the
// result.
struct OutputBudget {
    size_t remaining = kMaxTranslationBytes;
    bool exhausted = false;

    bool take(size_t bytes) {
        if (exhausted || bytes > remaining) {
            exhausted = true;
            return false;
        }
        remaining -= bytes;
        return true;
    }
};

// A null catalogue yields no match. Each lookup builds a std::string key from the view.
const std::string* exact(const Catalogue* catalogue, std::string_view key) {
    if (!catalogue) return nullptr;
    const auto found = catalogue->entries.find(std::string(key));
    return found == catalogue->entries.end() ? nullptr : &found->second;
}

// Only single-digit placeholders, {0} to {9}, are recognised; the at + 3 check keeps all three
// reads in range.
bool is_placeholder_at(std::string_view text, size_t at) {
    return at + 3 <= text.size() && text[at] == '{' && text[at + 1] >= '0' && text[at + 1] <= '9' &&
           text[at + 2] == '}';
}

// The literal pieces around a template key's placeholders, or nothing when a stray "{" spoils it.
std::optional<std::vector<std::string_view>> template_pieces(std::string_view key) {
    // For example, "{0} of {1}" yields the pieces "", " of " and "": n placeholders always give n
    // + 1 pieces, some of which may be empty.
    std::vector<std::string_view> pieces;
    size_t pieceStart = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] != '{') continue;
        if (!is_placeholder_at(key, i)) return std::nullopt;
        pieces.push_back(key.substr(pieceStart, i - pieceStart));
        // This moves i to the closing brace; the loop's ++i then steps past it.
        i += 2;
        pieceStart = i + 1;
    }
    pieces.push_back(key.substr(pieceStart));
    return pieces;
}

// The first and last pieces anchor both ends of the text, and each inner piece is found at its
// first occurrence in what remains, so earlier captures are as short as possible. Captures come
// out in order of appearance, whatever digits the placeholders carry. For example, "{0} of {1}"
// against "3 of 7" captures "3" and "7".
std::optional<std::vector<std::string_view>> match_template(std::string_view key, std::string_view text) {
    const auto pieces = template_pieces(key);
    // A key needs at least one placeholder to give two pieces.
    if (!pieces || pieces->size() < 2) return std::nullopt;
    const std::string_view first = pieces->front();
    const std::string_view last = pieces->back();
    if (text.size() < first.size() + last.size()) return std::nullopt;
    if (!text.starts_with(first) || !text.ends_with(last)) return std::nullopt;
    std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
    std::vector<std::string_view> captures;
    for (size_t piece = 1; piece + 1 < pieces->size(); ++piece) {
        const std::string_view literal = (*pieces)[piece];
        if (literal.empty()) return std::nullopt;  // adjacent placeholders never match
        const size_t at = middle.find(literal);
        // A literal found at position 0 or an empty final remainder would make an empty capture,
        // so the match is rejected instead.
        if (at == std::string_view::npos || at == 0) return std::nullopt;
        captures.push_back(middle.substr(0, at));
        middle.remove_prefix(at + literal.size());
    }
    if (middle.empty()) return std::nullopt;
    captures.push_back(middle);
    return captures;
}

// A placeholder with no matching capture is dropped, for instance {5} when only two parts were
// captured. Every byte written is charged to the budget, and an empty string comes back once the
// budget runs out.
std::string fill_template(std::string_view translation, const std::vector<std::string>& captures,
                          OutputBudget& budget) {
    std::string out;
    for (size_t i = 0; i < translation.size(); ++i) {
        if (is_placeholder_at(translation, i)) {
            const auto index = static_cast<size_t>(translation[i + 1] - '0');
            if (index < captures.size()) {
                if (!budget.take(captures[index].size())) return {};
                out += captures[index];
            }
            i += 2;
            continue;
        }
        if (!budget.take(1)) return {};
        out.push_back(translation[i]);
    }
    return out;
}

std::string translate_nested(const Catalogue* catalogue, std::string_view text, int nesting,
                             OutputBudget& budget) {
    if (!catalogue || catalogue->entries.empty()) return std::string(text);
    // An exact entry wins over any template and is returned as is, without charging the budget.
    if (const std::string* translation = exact(catalogue, text)) return *translation;
    // The depth limit is checked after the exact lookup, so captures at the deepest level can
    // still get exact translations.
    if (nesting >= kMaxTemplateNesting) return std::string(text);

    const std::string* bestKey = nullptr;
    std::vector<std::string_view> bestCaptures;
    // Among matching template keys, the longest key string wins. Keys no longer than the current
    // best are skipped before matching, so on equal length the earliest loaded key stays.
    for (const std::string& key : catalogue->templateKeys) {
        if (bestKey && key.size() <= bestKey->size()) continue;
        if (auto captures = match_template(key, text)) {
            bestKey = &key;
            bestCaptures = std::move(*captures);
        }
    }
    if (!bestKey) return std::string(text);
    std::vector<std::string> translatedCaptures;
    translatedCaptures.reserve(bestCaptures.size());
    for (const auto capture : bestCaptures) {
        translatedCaptures.push_back(translate_nested(catalogue, capture, nesting + 1, budget));
        // An exhausted budget abandons the whole translation at once, and translate_into then
        // returns the original text.
        if (budget.exhausted) return {};
    }
    // at cannot miss here, since templateKeys holds only keys that were inserted into entries.
    return fill_template(catalogue->entries.at(*bestKey), translatedCaptures, budget);
}

}  // namespace

// Each line is a key, a tab and a translation, both JSON-unescaped. Blank lines, lines starting
// with #, and lines without a tab or with an empty key or translation are skipped. Only the first
// tab splits the line, so a translation may contain tabs.
Catalogue parse_table(std::string_view table) {
    Catalogue catalogue;
    while (!table.empty()) {
        const size_t lineEnd = table.find('\n');
        std::string_view line = table.substr(0, lineEnd);
        table = lineEnd == std::string_view::npos ? std::string_view() : table.substr(lineEnd + 1);
        // A carriage return before a newline is dropped; a final line without a newline keeps its
        // own.
        if (lineEnd != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size()) continue;
        std::string key = json::unescape_string(line.substr(0, tab));
        std::string translation = json::unescape_string(line.substr(tab + 1));
        // Only keys containing {0} become templates; a key such as "{1} left" is used only for
        // exact lookups.
        const bool isTemplate = key.find("{0}") != std::string::npos;
        // A repeated key overwrites the earlier translation but stays listed once in templateKeys,
        // in order of first appearance.
        auto [slot, inserted] = catalogue.entries.insert_or_assign(std::move(key), std::move(translation));
        if (inserted && isTemplate) catalogue.templateKeys.push_back(slot->first);
    }
    return catalogue;
}

// The table is parsed before the lock is taken, so readers wait only for the pointer swap. A table
// with no entries clears the current one, and texts then pass through unchanged.
void load(std::string_view table) {
    auto fresh = std::make_unique<const Catalogue>(parse_table(table));
    if (fresh->entries.empty()) fresh.reset();
    auto& catalogue = shared();
    {
        std::unique_lock writer(catalogue.lock);
        catalogue.current.swap(fresh);
    }
    // The old table is released here, outside the lock.
}

std::string translate_into(const Catalogue* catalogue, std::string_view text) {
    OutputBudget budget;
    std::string translated = translate_nested(catalogue, text, 0, budget);
    // Exhaustion anywhere, even deep inside a capture, yields the untranslated input rather than a
    // partial result.
    return budget.exhausted ? std::string(text) : translated;
}

std::string translate(std::string_view text) {
    auto& catalogue = shared();
    // The shared lock is held through the whole translation, so a concurrent load waits and the
    // table pointer stays valid.
    std::shared_lock reader(catalogue.lock);
    return translate_into(catalogue.current.get(), text);
}

// Each marker pair is replaced by the exact translation of its content, or by the content itself;
// the markers are removed either way and templates are not applied. An open marker with no close
// after it ends the scan, and the rest is copied verbatim, markers included.
std::string translate_markers(std::string_view page, const Catalogue* catalogue) {
    std::string out;
    out.reserve(page.size());
    for (;;) {
        const size_t open = page.find(kOpenMarker);
        if (open == std::string_view::npos) break;
        const size_t close = page.find(kCloseMarker, open + kOpenMarker.size());
        if (close == std::string_view::npos) break;
        out.append(page.substr(0, open));
        const std::string_view key = page.substr(open + kOpenMarker.size(), close - open - kOpenMarker.size());
        const std::string* translation = exact(catalogue, key);
        out.append(translation ? std::string_view(*translation) : key);
        page.remove_prefix(close + kCloseMarker.size());
    }
    out.append(page);
    return out;
}

namespace {

// {"key":"translation",...} for each t('key') of the page's script that the catalogue knows.
std::string script_table(std::string_view page, const Catalogue& catalogue) {
    std::string object = "{";
    std::unordered_set<std::string> taken;
    size_t at = 0;
    for (;;) {
        const size_t call = page.find("t('", at);
        if (call == std::string_view::npos) break;
        // The key runs from just after t(' to the next single quote; the only escape turned back
        // into its character is \n.
        const size_t keyStart = call + 3;
        const size_t keyEnd = page.find('\'', keyStart);
        if (keyEnd == std::string_view::npos) break;
        std::string key;
        const std::string_view written = page.substr(keyStart, keyEnd - keyStart);
        for (size_t i = 0; i < written.size(); ++i) {
            if (written[i] == '\\' && i + 1 < written.size() && written[i + 1] == 'n') {
                key.push_back('\n');
                ++i;
            } else {
                key.push_back(written[i]);
            }
        }
        at = keyEnd + 1;
        const std::string* translation = exact(&catalogue, key);
        // Keys the catalogue lacks and keys already written are left out, so each key appears at
        // most once.
        if (!translation || !taken.insert(key).second) continue;
        if (object.size() > 1) object.push_back(',');
        json::escape_into(object, key);
        object.push_back(':');
        json::escape_into(object, *translation);
    }
    object.push_back('}');
    return object;
}

}  // namespace

// Markers are translated first, and the script table is then built from the translated page.
// Without a table or a placeholder, the page returns after marker handling, and any placeholder
// stays in place.
std::string localise_page(std::string_view page) {
    auto& catalogue = shared();
    std::shared_lock reader(catalogue.lock);
    const Catalogue* current = catalogue.current.get();
    std::string result = translate_markers(page, current);
    if (!current || result.find(kPageTablePlaceholder) == std::string::npos) return result;
    const std::string table = script_table(result, *current);
    std::string filled;
    filled.reserve(result.size() + table.size());
    size_t from = 0;
    // Every placeholder occurrence receives the same object, and the text between them is copied
    // unchanged.
    for (size_t at; (at = result.find(kPageTablePlaceholder, from)) != std::string::npos;) {
        filled.append(result, from, at - from);
        filled.append(table);
        from = at + kPageTablePlaceholder.size();
    }
    filled.append(result, from);
    return filled;
}

}  // namespace i18n
