/*
 * Translates interface texts through a table loaded from the resources folder. tr looks up a fixed
 * source text and fills its {0}–{9} placeholders; translate handles texts built at runtime by
 * exact lookup, then line by line, then by matching templates made from keys with placeholders and
 * translating each captured piece again. The table is published atomically so readers take no
 * lock, while templates and a small result cache share one state under a recursive mutex that
 * install clears as it swaps the table. apply picks the stored or system language and installs it,
 * also handing the table text to the core, and setLanguage then calls every registered listener.
 */
#include "bridge/I18n.h"

#include <orbeline/ffi.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "bridge/Folders.h"
#include "platform/store/Defaults.h"
#include "platform/store/Folders.h"

namespace ob {

namespace {

// Runtime results held before the cache is emptied whole.
constexpr size_t kRuntimeCacheLimit = 256;
// Buckets reserved up front for a typical table.
constexpr size_t kTableReserve = 4096;
// A capture is translated again, and its captures too; past this depth a text stays as it is,
// so a runtime text full of a template's separators cannot recurse without end.
constexpr int kMaxTemplateNesting = 8;

// One digit only, so indexes run 0–9 and "{10}" is not a placeholder.
bool isPlaceholderAt(std::string_view text, size_t at) {
    // Only ASCII digits count: other numerals are ordinary characters.
    return at + 2 < text.size() && text[at] == '{' && text[at + 1] >= '0' && text[at + 1] <= '9' &&
           text[at + 2] == '}';
}

// A placeholder whose index has no argument, or whose argument is none, vanishes; with no
// arguments the text comes back untouched, placeholders and all. E.g. "a{0}b{2}" with ("x") gives
// "axb".
std::string fill(std::string_view text, const std::vector<std::optional<std::string>>& args) {
    if (args.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isPlaceholderAt(text, i)) {
            out.push_back(text[i]);
            continue;
        }
        const auto index = static_cast<size_t>(text[i + 1] - '0');
        if (index < args.size() && args[index]) out += *args[index];
        // Skips the digit and the closing brace.
        i += 2;
    }
    return out;
}

struct Template {
    QRegularExpression matcher;
    std::string translation;
    // The literal text before the first and after the last placeholder: a text that does not
    // start and end with them cannot match, which spares most regular-expression runs.
    std::string prefix;
    std::string suffix;
};

struct RuntimeState {
    // Recursive because translateRuntime calls itself for captured pieces while holding this lock.
    std::recursive_mutex lock;
    std::shared_ptr<const I18n::Table> templatesFor;  // the table the templates were built from
    std::optional<std::vector<Template>> templates;
    std::unordered_map<std::string, std::string> cache;
};

RuntimeState& runtime() {
    static RuntimeState state;
    return state;
}

// Until install runs, an empty table named for the source language, so current() reports zh-Hans.
std::shared_ptr<const I18n::Table> emptyTable() {
    auto table = std::make_shared<I18n::Table>();
    table->language = "zh-Hans";
    return table;
}

// Read without a lock from any thread; replaced whole by install().
std::atomic<std::shared_ptr<const I18n::Table>>& publishedTable() {
    static std::atomic<std::shared_ptr<const I18n::Table>> table{emptyTable()};
    return table;
}

std::shared_ptr<const I18n::Table> currentTable() { return publishedTable().load(std::memory_order_acquire); }

// Counts UTF-8 code points by skipping continuation bytes; "é" is two bytes and counts as one.
size_t characterCount(std::string_view text) {
    return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Each key holding {0} becomes a regular expression of its escaped literal pieces joined by lazy
// captures: "Saved {0} of {1}" gives ^Saved (.+?) of (.+?)$ with prefix "Saved " and suffix "".
// Templates are ordered by key length in characters, longest first, so a more specific key is
// tried before a shorter one that would also match; equal lengths keep the table's iteration
// order.
std::vector<Template> buildTemplates(const I18n::Table& table) {
    struct Candidate {
        Template entry;
        size_t length;
    };
    std::vector<Candidate> candidates;
    for (const auto& [key, translation] : table.entries) {
        // Only keys with {0} count; a key holding just {1} is not made a template.
        if (key.find("{0}") == std::string::npos) continue;
        std::vector<std::string_view> pieces;
        size_t pieceStart = 0;
        for (size_t i = 0; i < key.size(); ++i) {
            if (!isPlaceholderAt(key, i)) continue;
            pieces.push_back(std::string_view(key).substr(pieceStart, i - pieceStart));
            i += 2;
            pieceStart = i + 1;
        }
        pieces.push_back(std::string_view(key).substr(pieceStart));
        // A key of placeholders alone would match every text; it is no template.
        if (std::ranges::all_of(pieces, [](std::string_view piece) { return piece.empty(); })) continue;
        QString pattern = QStringLiteral("^");
        for (size_t piece = 0; piece < pieces.size(); ++piece) {
            pattern += QRegularExpression::escape(QString::fromUtf8(pieces[piece].data(), qsizetype(pieces[piece].size())));
            if (piece + 1 < pieces.size()) pattern += QStringLiteral("(.+?)");
        }
        pattern += QStringLiteral("$");
        QRegularExpression matcher(pattern, QRegularExpression::DotMatchesEverythingOption);
        if (!matcher.isValid()) continue;
        candidates.push_back({{std::move(matcher), translation, std::string(pieces.front()), std::string(pieces.back())},
                              characterCount(key)});
    }
    std::ranges::stable_sort(candidates, std::greater<>(), &Candidate::length);
    std::vector<Template> templates;
    templates.reserve(candidates.size());
    for (Candidate& candidate : candidates) templates.push_back(std::move(candidate.entry));
    return templates;
}

std::string translateRuntime(std::string_view text, int nesting, bool& capped);

// From each position the longest run of two or more lines that is a table key is taken whole; a
// line that starts no such run is translated alone. E.g. lines A, B, C with a key "A\nB" give that
// key's translation, then C translated by itself.
std::string translateLines(const I18n::Table& table, const std::vector<std::string_view>& lines, int nesting,
                           bool& capped) {
    std::vector<std::string> pieces;
    size_t position = 0;
    while (position < lines.size()) {
        bool matched = false;
        if (lines.size() - position >= 2) {
            for (size_t count = lines.size() - position; count >= 2 && !matched; --count) {
                std::string block;
                for (size_t k = 0; k < count; ++k) {
                    if (k) block.push_back('\n');
                    block.append(lines[position + k]);
                }
                if (const auto found = table.entries.find(block); found != table.entries.end()) {
                    pieces.push_back(found->second);
                    position += count;
                    matched = true;
                }
            }
        }
        if (!matched) {
            pieces.push_back(translateRuntime(lines[position], nesting, capped));
            ++position;
        }
    }
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out.push_back('\n');
        out += pieces[i];
    }
    return out;
}

std::string translateRuntime(std::string_view text, int nesting, bool& capped) {
    const std::shared_ptr<const I18n::Table> table = currentTable();
    // An empty table translates nothing and takes no lock.
    if (table->entries.empty() || text.empty()) return std::string(text);
    const std::string key(text);
    if (const auto found = table->entries.find(key); found != table->entries.end()) return found->second;
    // A text with line breaks that is not a key itself is handled per line and never cached or
    // matched as a whole.
    if (text.find('\n') != std::string_view::npos) {
        std::vector<std::string_view> lines;
        size_t start = 0;
        for (;;) {
            const size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        return translateLines(*table, lines, nesting, capped);
    }

    RuntimeState& state = runtime();
    std::lock_guard hold(state.lock);
    if (const auto cached = state.cache.find(key); cached != state.cache.end()) return cached->second;
    // The cache is checked before the depth cap, so a text cached earlier still translates at any
    // depth.
    if (nesting >= kMaxTemplateNesting) {
        capped = true;
        return key;
    }
    // Templates belong to the table in force now, which apply() replaces under this same lock.
    const std::shared_ptr<const I18n::Table> inForce = currentTable();
    // Templates are rebuilt whenever the table in force is a different object from the one they
    // were built from.
    if (!state.templates || state.templatesFor != inForce) {
        state.templates = buildTemplates(*inForce);
        state.templatesFor = inForce;
    }
    std::string result = key;
    QString subject;
    bool converted = false;
    // Nested translations run under the same lock, so this list cannot be replaced meanwhile.
    const std::vector<Template>& templates = *state.templates;
    for (size_t index = 0; index < templates.size(); ++index) {
        const Template& candidate = templates[index];
        // Cheap text checks before the regular expression; the size check stops prefix and suffix
        // from overlapping, e.g. prefix "ab" and suffix "ba" on "aba".
        if (!text.starts_with(candidate.prefix) || !text.ends_with(candidate.suffix) ||
            text.size() < candidate.prefix.size() + candidate.suffix.size()) {
            continue;
        }
        // The text is converted to a QString once, and only when some template passes the quick
        // checks.
        if (!converted) {
            subject = QString::fromUtf8(text.data(), qsizetype(text.size()));
            converted = true;
        }
        const QRegularExpressionMatch match = candidate.matcher.match(subject);
        if (!match.hasMatch()) continue;
        std::vector<std::optional<std::string>> args;
        // Captures are numbered by their place in the key, so the translation's {0} gets the first
        // captured piece whatever digit the key's first placeholder had.
        for (int group = 1; group <= match.lastCapturedIndex(); ++group) {
            args.emplace_back(translateRuntime(match.captured(group).toStdString(), nesting + 1, capped));
        }
        // The first matching template wins; with the longest keys first, that is the most specific
        // match.
        result = fill(candidate.translation, args);
        break;
    }
    // Once the depth cap is hit anywhere in a translate call, no result of that call is cached,
    // since it may hold pieces left untranslated.
    if (!capped) {
        // A full cache is emptied whole rather than trimmed.
        if (state.cache.size() >= kRuntimeCacheLimit) state.cache.clear();
        state.cache.insert_or_assign(key, result);
    }
    return result;
}

std::mutex& listenerLock() {
    static std::mutex lock;
    return lock;
}

std::map<I18n::ListenerToken, std::function<void()>>& listeners() {
    static std::map<I18n::ListenerToken, std::function<void()>> all;
    return all;
}

// The first of the user's preferred languages as the locale environment names it.
std::string firstPreferredLanguage() {
    // Checked in this order; LANGUAGE may hold a colon-separated list, of which the first entry is
    // taken.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string_view text(value);
        text = text.substr(0, text.find(':'));
        // C and POSIX locales name no language and are skipped.
        if (text.empty() || text == "C" || text == "POSIX" || text.starts_with("C.")) continue;
        return std::string(text);
    }
    return {};
}

plat::Defaults& settings() { return plat::Defaults::standard(); }

// A stored value that is not one of the choices falls back to "system".
std::string storedLanguage() {
    const std::optional<std::string> stored = settings().string("language");
    const auto& choices = I18n::languageChoices();
    if (stored && std::ranges::find(choices, *stored) != choices.end()) return *stored;
    return "system";
}

}  // namespace

// An untranslated text is its own translation; each argument's text() fills its placeholder, and
// one that gives none leaves the placeholder empty.
std::string tr(std::string_view text, std::initializer_list<TrArg> args) {
    const std::shared_ptr<const I18n::Table> table = currentTable();
    std::string_view source = text;
    if (!table->entries.empty()) {
        if (const auto found = table->entries.find(std::string(text)); found != table->entries.end()) source = found->second;
    }
    std::vector<std::optional<std::string>> values;
    values.reserve(args.size());
    for (const TrArg& arg : args) values.push_back(arg.text());
    // The table stays alive while source may point into it.
    return fill(source, values);
}

namespace I18n {

std::string translate(std::string_view runtimeText) {
    bool capped = false;
    return translateRuntime(runtimeText, 0, capped);
}

std::string unescape(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    }
    return out;
}

// Lines read as key, tab, translation, split at the first tab so a translation may hold tabs.
// Empty lines, lines starting with #, and lines without a tab, with an empty key or ending right
// after the tab are skipped; a later duplicate key replaces the earlier one.
Table parseTable(std::string_view text) {
    Table table;
    table.entries.reserve(kTableReserve);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.empty() || line.front() == '#') continue;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size()) continue;
        table.entries.insert_or_assign(unescape(line.substr(0, tab)), unescape(line.substr(tab + 1)));
    }
    return table;
}

void install(std::string_view language, std::string_view tableText) {
    // Empty text gives an empty table, under which every lookup falls through to the source text.
    auto table = std::make_shared<Table>(tableText.empty() ? Table{} : parseTable(tableText));
    table->language = std::string(language);
    RuntimeState& state = runtime();
    {
        // Swapping the table and clearing templates and cache under one lock keeps
        // translateRuntime from caching a result of the old table after the swap.
        std::lock_guard hold(state.lock);
        publishedTable().store(std::move(table), std::memory_order_release);
        state.templates.reset();
        state.templatesFor.reset();
        state.cache.clear();
    }
    // The core gets the same table text, even when it is empty.
    ffi_i18n_load(std::string(tableText).c_str());
}

std::string tableText(std::string_view language) {
    std::ifstream file(resourcesFolder() / (std::string(language) + ".txt"), std::ios::binary);
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    if (!file && !file.eof()) return {};
    return text.str();
}

void apply() {
    // Migration runs first, so the subtitle setting exists before anything reads it.
    migrateDefaults(settings(), plat::kBundleIdentifier);
    std::string code = storedLanguage();
    if (code == "system") code = systemLanguage();
    // Simplified Chinese is the source language; its table, when one ships, holds only the
    // texts worded differently on this platform.
    install(code, tableText(code));
}

void setLanguage(std::string_view code) {
    // Choosing the language already stored reinstalls nothing and calls no listener; a stored
    // value outside the choices already counts as "system".
    if (storedLanguage() == code) return;
    settings().set("language", std::string(code));
    apply();
    // Listeners are copied under the lock and called outside it, so a listener may add or remove
    // listeners without deadlock.
    std::vector<std::function<void()>> toCall;
    {
        std::lock_guard hold(listenerLock());
        for (const auto& [token, listener] : listeners()) toCall.push_back(listener);
    }
    for (const auto& listener : toCall) listener();
}

// For the examples: "zh_TW.UTF-8@euro" is cut to "zh_TW" and its region tw gives zh-Hant,
// "zh-Hant-HK" gives zh-Hant by its script, and "ja-JP" gives en. Any language other than zh is
// en.
std::string languageFor(std::string_view preferred) {
    // "zh_TW.UTF-8@euro", "zh-Hant-HK", "ja-JP": language, then a 4-letter script, then a region.
    preferred = preferred.substr(0, preferred.find_first_of(".@"));
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= preferred.size()) {
        const size_t end = preferred.find_first_of("-_", start);
        parts.emplace_back(preferred.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto lower = [](std::string text) {
        for (char& c : text) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        return text;
    };
    if (parts.empty() || lower(parts.front()) != "zh") return "en";
    std::string script, region;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string part = lower(parts[i]);
        // A four-letter part counts as script only before any region has been seen.
        if (part.size() == 4 && script.empty() && region.empty()) script = part;
        else if ((part.size() == 2 || part.size() == 3) && region.empty()) region = part;
    }
    if (script == "hans") return "zh-Hans";
    if (script == "hant") return "zh-Hant";
    if (region == "tw" || region == "hk" || region == "mo") return "zh-Hant";
    return "zh-Hans";
}

std::string systemLanguage() {
    const std::string first = firstPreferredLanguage();
    if (first.empty()) return "zh-Hans";
    return languageFor(first);
}

std::string subtitleLanguage() {
    const std::optional<std::string> stored = settings().string("subtitle");
    if (!stored) return {};
    // "@auto" means following the interface language, reported with the current code attached,
    // e.g. "@auto:zh-Hant".
    if (*stored == "@auto") return "@auto:" + current();
    return *stored;
}

// Does nothing once subtitle exists. A store holding any key not starting with NS or Apple counts
// as an earlier install and gets an empty subtitle; otherwise it gets "@auto", and with no domain
// the store is always treated as new.
void migrateDefaults(plat::Defaults& store, std::optional<std::string_view> domain) {
    if (store.contains("subtitle")) return;
    bool existing = false;
    if (domain) {
        for (const std::string& key : store.keys()) {
            if (!key.starts_with("NS") && !key.starts_with("Apple")) existing = true;
        }
    }
    store.set("subtitle", std::string(existing ? "" : "@auto"));
}

std::string current() { return currentTable()->language; }

const std::vector<std::string>& languageChoices() {
    // "system" leads, then the three table languages.
    static const std::vector<std::string> choices{"system", "zh-Hans", "zh-Hant", "en"};
    return choices;
}

ListenerToken addLanguageListener(std::function<void()> listener) {
    // Tokens start at 1 and only grow; the atomic counter gives each concurrent caller its own
    // token.
    static std::atomic<ListenerToken> next{1};
    const ListenerToken token = next++;
    std::lock_guard hold(listenerLock());
    listeners().emplace(token, std::move(listener));
    return token;
}

void removeLanguageListener(ListenerToken token) {
    std::lock_guard hold(listenerLock());
    listeners().erase(token);
}

size_t runtimeCacheSize() {
    std::lock_guard hold(runtime().lock);
    return runtime().cache.size();
}

}  // namespace I18n
}  // namespace ob
