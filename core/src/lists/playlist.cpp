// The M3U and TXT list text parser. A pure function of the text: it never fails, it skips
// what it cannot read.
#include "lists/playlist.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "base/base64.h"
#include "base/textutil.h"
#include "base/utf8.h"

namespace playlist {

using textutil::equals_ci;
using textutil::starts_with_ci;
using textutil::trim;

namespace {

// Walks the lines of a text: LF ends a line, a CR right before it is dropped, and every
// line is trimmed; empty lines are skipped.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // Where the next line search starts.
    size_t position() const { return pos_; }

    // Returns the line held by peek() first, moving to where that scan ended; otherwise scans on.
    std::optional<std::string_view> next() {
        if (peeked_) {
            peeked_ = false;
            pos_ = peekedEnd_;
            return peekedLine_;
        }
        return scan();
    }
    // The next non-empty line without moving on; remembered for the following next().
    std::optional<std::string_view> peek() {
        // Scans ahead and then puts pos_ back, so position() still reports the start before the
        // peeked line; the result, even "no line", is held until next() takes it.
        if (!peeked_) {
            const size_t start = pos_;
            peekedLine_ = scan();
            peekedEnd_ = pos_;
            pos_ = start;
            peeked_ = true;
        }
        return peekedLine_;
    }

private:
    // Loops because trim can remove more than the four bytes swept, so a line may still come out
    // empty and the search must go on.
    std::optional<std::string_view> scan() {
        while (pos_ < text_.size()) {
            // Blank lines and leading ASCII white space go in one sweep: a hostile list of
            // line feeds then costs one comparison per byte.
            while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == ' ' ||
                                           text_[pos_] == '\t'))
                ++pos_;
            if (pos_ == text_.size()) break;
            const std::string_view line = raw_line();
            const std::string_view trimmed = trim(line);
            if (!trimmed.empty()) return trimmed;
        }
        return std::nullopt;
    }

    // Returns the bytes up to the next LF and moves past it. A CR is dropped only before an LF; at
    // the end of the text, the line keeps it for trim to handle.
    std::string_view raw_line() {
        const char* start = text_.data() + pos_;
        const void* lf = std::memchr(start, '\n', text_.size() - pos_);
        size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text_.data()) : text_.size();
        const size_t next = lf ? end + 1 : text_.size();
        if (end > pos_ && text_[end - 1] == '\r' && lf) --end;
        const std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = next;
        return line;
    }

    std::string_view text_;
    size_t pos_ = 0;
    bool peeked_ = false;
    std::optional<std::string_view> peekedLine_;
    size_t peekedEnd_ = 0;
};

// Characters of the attribute key that parse_entry looks for after a comma, to tell a separating
// comma from the start of the title.
bool is_key_char(char c) { return textutil::is_alnum(c) || c == '-' || c == '_'; }

bool has_scheme_at(std::string_view text) {
    // The text before the first "://" is non-empty and made of scheme characters. Scans
    // only while the characters can still belong to a scheme.
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ':') return i > 0 && text.substr(i).starts_with("://");
        if (!textutil::is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
        ++i;
    }
    return false;
}

// Lower-cases a short key into a buffer; keys longer than the buffer match nothing we know.
struct LowerKey {
    // Thirty-two bytes hold every key compared against; view() is empty for a longer key, so
    // callers check fits before matching.
    char buffer[32];
    size_t size = 0;
    bool fits = false;
    explicit LowerKey(std::string_view key) {
        fits = key.size() <= sizeof(buffer);
        if (!fits) return;
        size = key.size();
        for (size_t i = 0; i < size; ++i) buffer[i] = textutil::lower(key[i]);
    }
    std::string_view view() const { return fits ? std::string_view(buffer, size) : std::string_view(); }
};

// tvg-shift is in hours, fractions allowed, must lie within ±24, and is rounded to whole seconds:
// "5.5" gives 19800 and "-0.25" gives -900. Unparseable, infinite or out-of-range values give 0,
// meaning no shift.
int32_t shift_seconds(std::string_view text) {
    const auto value = textutil::parse_decimal(trim(text));
    if (!value || !std::isfinite(*value) || *value < -24 || *value > 24) return 0;
    return static_cast<int32_t>(std::round(*value * 3600));
}

// Reads "key=value" attributes the way "#EXTM3U" lines carry them. The visitor gets the text
// before each '=' (each reader takes its key from it in its own way) and the trimmed value.
template <typename Visit>
void read_header_attrs(std::string_view text, Visit visit) {
    size_t pos = 0;
    while (true) {
        pos = textutil::skip_space(text, pos);
        const size_t eq = text.find('=', pos);
        if (eq == std::string_view::npos) return;
        const std::string_view before = text.substr(pos, eq - pos);
        size_t valueStart = eq + 1;
        size_t valueEnd = 0;
        size_t resume = 0;
        // A quoted value runs to the next '"', or to the end when none closes it; an unquoted
        // value ends at white space. Scanning stops when no '=' remains.
        if (valueStart < text.size() && text[valueStart] == '"') {
            ++valueStart;
            const size_t close = text.find('"', valueStart);
            valueEnd = close == std::string_view::npos ? text.size() : close;
            resume = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            const size_t space = textutil::find_space(text, valueStart);
            valueEnd = space == std::string_view::npos ? text.size() : space;
            resume = valueEnd;
        }
        visit(before, trim(text.substr(valueStart, valueEnd - valueStart)));
        pos = resume;
    }
}

// Takes the text after the last white space, once the end is trimmed: "foo tvg-id" gives "tvg-id".
// This lets readers ignore words that stand before a key.
std::string_view last_word(std::string_view text) {
    text = textutil::trim_end(text);
    size_t pos = text.size();
    while (pos > 0) {
        const size_t n = textutil::space_before(text, pos);
        if (n) break;
        --pos;
    }
    return text.substr(pos);
}

}  // namespace

// Only the scheme is checked: it must be non-empty and made of letters, digits, '+', '-' and '.'.
// Unlike validate_link, it may start with a digit, and nothing is required after "://".
bool looks_like_url(std::string_view text) {
    const size_t pos = text.find("://");
    if (pos == std::string_view::npos || pos == 0) return false;
    for (char c : text.substr(0, pos)) {
        if (!textutil::is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Decodes each "%XX" that has two hex digits; a '%' without them is copied as it is. The result is
// kept only if it is valid UTF-8 and is otherwise made lossy: "VLC%2F3.0" gives "VLC/3.0".
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return utf8::is_valid(bytes) ? bytes : utf8::lossy(bytes);
}

void parse_header_option(Entry& entry, std::string_view key, std::string_view value) {
    // A control character would let a list add or split request headers.
    if (value.empty() || textutil::has_control(value)) return;
    // Only User-Agent and Referer names are taken, each assignment replacing any earlier value;
    // any other key is ignored.
    if (equals_ci(key, "user-agent") || equals_ci(key, "http-user-agent")) {
        entry.ua.assign(value);
    } else if (equals_ci(key, "referer") || equals_ci(key, "referrer") || equals_ci(key, "http-referer") ||
               equals_ci(key, "http-referrer")) {
        entry.referer.assign(value);
    }
}

void parse_entry(std::string_view text, Entry& entry) {
    // A leading duration such as "-1" or "0.5" is skipped up to a comma or white space.
    size_t pos = textutil::skip_space(text, 0);
    if (pos < text.size() && (textutil::is_digit(text[pos]) || text[pos] == '+' || text[pos] == '-' || text[pos] == '.')) {
        while (pos < text.size() && text[pos] != ',' && !textutil::space_at(text, pos)) ++pos;
    }
    // Each turn reads one token: a quoted run skipped whole, a comma that either separates
    // attributes or starts the title, a stray '=', or a key=value attribute. If no title-starting
    // comma is found before the end, the entry has no title.
    while (true) {
        pos = textutil::skip_space(text, pos);
        if (pos >= text.size()) {
            entry.name = {};
            return;
        }
        const char c = text[pos];
        // A quoted run outside an attribute is skipped as one unit, so a comma inside it never
        // starts the title.
        if (c == '"') {
            const size_t close = text.find('"', pos + 1);
            pos = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        }
        // A comma followed by key= and a quote separates attributes rather than beginning the
        // title. In -1,tvg-id="a",News the first comma is passed over, the attribute is read, and
        // the title is "News"; in -1,A=B the title is "A=B", because no quote follows the '='.
        if (c == ',') {
            size_t look = textutil::skip_space(text, pos + 1);
            const size_t keyStart = look;
            while (look < text.size() && is_key_char(text[look])) ++look;
            bool separates = false;
            if (look > keyStart) {
                look = textutil::skip_space(text, look);
                if (look < text.size() && text[look] == '=') {
                    look = textutil::skip_space(text, look + 1);
                    separates = look < text.size() && text[look] == '"';
                }
            }
            if (separates) {
                ++pos;
                continue;
            }
            entry.name = trim(text.substr(pos + 1));
            return;
        }
        if (c == '=') {
            ++pos;
            continue;
        }
        const size_t keyStart = pos;
        while (pos < text.size() && text[pos] != '"' && text[pos] != ',' && text[pos] != '=' && !textutil::space_at(text, pos)) {
            ++pos;
        }
        const std::string_view key = text.substr(keyStart, pos - keyStart);
        const size_t afterKey = textutil::skip_space(text, pos);
        // The position is already past the key, so a key without '=' is simply skipped and the
        // next token is read.
        if (afterKey >= text.size() || text[afterKey] != '=') continue;  // a key without '=' is dropped
        size_t valueStart = textutil::skip_space(text, afterKey + 1);
        size_t valueEnd = 0;
        if (valueStart < text.size() && text[valueStart] == '"') {
            ++valueStart;
            const size_t close = text.find('"', valueStart);
            valueEnd = close == std::string_view::npos ? text.size() : close;
            pos = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            // An unquoted value ends at a comma or at white space.
            valueEnd = valueStart;
            while (valueEnd < text.size() && text[valueEnd] != ',' && !textutil::space_at(text, valueEnd)) ++valueEnd;
            pos = valueEnd;
        }
        const std::string_view value = trim(text.substr(valueStart, valueEnd - valueStart));
        // Keys longer than LowerKey's buffer are skipped. The five named attributes are matched
        // first, then catchup attributes; whatever catchup::take_attribute does not take is tried
        // as a request header.
        const LowerKey lowered(key);
        const std::string_view name = lowered.view();
        if (!lowered.fits) continue;
        if (name == "tvg-id") entry.tvg_id = value;
        else if (name == "tvg-name") entry.tvg_name = value;
        else if (name == "tvg-logo") entry.logo = value;
        else if (name == "group-title") entry.group_title = value;
        else if (name == "tvg-shift") entry.shift = value;
        else if (!catchup::take_attribute(entry.catchup, name, value)) parse_header_option(entry, name, value);
    }
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Uses the URL-safe alphabet, the one JSON web keys write their kid and k in.
    const std::optional<std::vector<uint8_t>> bytes = base64::decode(text, {.url_safe = true});
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Accepts exactly 32 hex digits in either case, ignoring hyphens as in a UUID-form key id, and
// returns them in lower case; it gives up as soon as a 33rd digit appears.
std::optional<std::string> normalize_key_hex(std::string_view text) {
    const std::string_view trimmed = trim(text);
    std::string out;
    out.reserve(32);
    for (char c : trimmed) {
        if (c == '-') continue;
        const char l = textutil::lower(c);
        if (!textutil::is_digit(l) && !(l >= 'a' && l <= 'f')) return std::nullopt;
        out.push_back(l);
        if (out.size() > 32) return std::nullopt;
    }
    if (out.size() != 32) return std::nullopt;
    return out;
}

// A narrow lookup, not a JSON parser. It finds the field name in double quotes (so "k" never
// matches inside "kid"), followed by ':' and a string, and returns the raw bytes up to the next
// quote without reading escapes. Matches not followed by ':' and a string are passed over.
std::optional<std::string_view> json_string_field(std::string_view text, std::string_view field) {
    std::string quoted;
    quoted.reserve(field.size() + 2);
    quoted += '"';
    quoted += field;
    quoted += '"';
    size_t pos = 0;
    while ((pos = text.find(quoted, pos)) != std::string_view::npos) {
        size_t p = textutil::skip_space(text, pos + quoted.size());
        pos += quoted.size();
        if (p >= text.size() || text[p] != ':') continue;
        p = textutil::skip_space(text, p + 1);
        if (p >= text.size() || text[p] != '"') continue;
        const size_t close = text.find('"', p + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return text.substr(p + 1, close - p - 1);
    }
    return std::nullopt;
}

// Gives nothing when neither property is set. Known type names map to short names, an empty type
// means clearkey, and any other type is kept lower-cased. A key that is an http(s) address becomes
// the licence server, cut before any '|'; otherwise keys are gathered as "kid:key" hex pairs
// joined by commas.
std::optional<DrmInfo> parse_drm_props(std::string_view license_type, std::string_view license_key) {
    if (license_type.empty() && license_key.empty()) return std::nullopt;
    DrmInfo drm;
    const std::string type = textutil::lower(license_type);
    if (type.empty() || type == "clearkey" || type == "org.w3.clearkey") drm.type = "clearkey";
    else if (type == "widevine" || type == "com.widevine.alpha") drm.type = "widevine";
    else if (type == "playready" || type == "com.microsoft.playready") drm.type = "playready";
    else drm.type = type;

    if (license_key.starts_with("http://") || license_key.starts_with("https://")) {
        drm.license = license_key.substr(0, license_key.find('|'));
        return drm;
    }
    std::string keys;
    auto add_pair = [&keys](std::string_view kid, std::string_view key) {
        if (!keys.empty()) keys += ',';
        keys += kid;
        keys += ':';
        keys += key;
    };
    if (textutil::trim_start(license_key).starts_with('{')) {
        size_t pos = 0;
        // Each '{' opens a piece that ends at the next '{', cut at its first '}'. For
        // {"keys":[{"kty":"oct","k":"...","kid":"..."}]}, the first piece holds only "keys":[ and
        // is skipped, and the second yields the pair.
        while ((pos = license_key.find('{', pos)) != std::string_view::npos) {
            ++pos;
            size_t end = license_key.find('{', pos);
            std::string_view piece = license_key.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            piece = piece.substr(0, piece.find('}'));
            const auto kid = json_string_field(piece, "kid");
            const auto k = json_string_field(piece, "k");
            if (!kid || !k) continue;
            const auto kidBytes = base64_decode(*kid);
            const auto keyBytes = base64_decode(*k);
            // Both the id and the key must decode to 16 bytes; pairs of other sizes are dropped.
            if (kidBytes && keyBytes && kidBytes->size() == 16 && keyBytes->size() == 16) {
                add_pair(hex_lower(*kidBytes), hex_lower(*keyBytes));
            }
        }
    } else {
        size_t pos = 0;
        // Pieces are split at ',', ';' or space, and each needs a colon with 32 hex digits on both
        // sides. Setting pos to end+1, past the size, ends the loop after the last piece.
        while (pos <= license_key.size()) {
            size_t end = license_key.find_first_of(",; ", pos);
            if (end == std::string_view::npos) end = license_key.size();
            const std::string_view piece = license_key.substr(pos, end - pos);
            const size_t colon = piece.find(':');
            if (colon != std::string_view::npos) {
                const auto kid = normalize_key_hex(piece.substr(0, colon));
                const auto key = normalize_key_hex(piece.substr(colon + 1));
                if (kid && key) add_pair(*kid, *key);
            }
            pos = end + 1;
        }
    }
    drm.keys = std::move(keys);
    return drm;
}

// Rebuilds a line's attributes as ' key="value"' pairs, each with a leading space. The key is the
// last word before '=', lower-cased, and it is kept only when non-empty, made of letters, digits,
// '-', '.' and '_', and not group-title. So "-1 tvg-id=\"a\" group-title=\"G\"" gives "
// tvg-id=\"a\"".
std::string parse_extinf_attrs(std::string_view text) {
    std::string out;
    read_header_attrs(text, [&out](std::string_view before, std::string_view value) {
        const std::string key = textutil::lower(last_word(before));
        bool keep = !key.empty() && key != "group-title";
        for (char c : key) {
            if (!textutil::is_alnum(c) && c != '-' && c != '.' && c != '_') keep = false;
        }
        if (!keep) return;
        out += ' ';
        out += key;
        out += "=\"";
        out += value;
        out += '"';
    });
    return out;
}

namespace {

// Collects guide addresses from x-tvg-url, url-tvg or tvg-url. The value may be quoted with either
// quote character and may list several addresses separated by commas; only items that look like
// URLs and are not yet in epg are added, in their order.
void add_epg_addresses(std::string_view header, std::vector<std::string>& epg) {
    size_t pos = 0;
    while (true) {
        const size_t eq = header.find('=', pos);
        if (eq == std::string_view::npos) return;
        const std::string_view key = last_word(header.substr(pos, eq - pos));
        size_t valueStart = eq + 1;
        size_t valueEnd = 0;
        size_t resume = 0;
        if (valueStart < header.size() && (header[valueStart] == '"' || header[valueStart] == '\'')) {
            const char quote = header[valueStart++];
            const size_t close = header.find(quote, valueStart);
            valueEnd = close == std::string_view::npos ? header.size() : close;
            resume = close == std::string_view::npos ? header.size() : close + 1;
        } else {
            const size_t space = textutil::find_space(header, valueStart);
            valueEnd = space == std::string_view::npos ? header.size() : space;
            resume = valueEnd;
        }
        if (equals_ci(key, "x-tvg-url") || equals_ci(key, "url-tvg") || equals_ci(key, "tvg-url")) {
            std::string_view value = header.substr(valueStart, valueEnd - valueStart);
            size_t itemPos = 0;
            while (itemPos <= value.size()) {
                size_t comma = value.find(',', itemPos);
                if (comma == std::string_view::npos) comma = value.size();
                const std::string_view item = trim(value.substr(itemPos, comma - itemPos));
                if (looks_like_url(item) && std::find(epg.begin(), epg.end(), item) == epg.end()) epg.emplace_back(item);
                itemPos = comma + 1;
            }
        }
        pos = resume;
    }
}

std::string_view directive_rest(std::string_view line, size_t prefix) { return line.substr(prefix); }

}  // namespace

// Holds the entry state between lines and between feed calls; its views point into the text last
// fed until keep() copies them.
class M3uStream::Reader {
public:
    explicit Reader(Sink sink) : sink_(std::move(sink)) {}

    // Returns how much of the text was consumed. When more text may follow and an entry is waiting
    // for its address, the last address line is not read, because whether the entry stays for
    // another address depends on the line after it; the returned offset is where a later call,
    // with more text, can pick up.
    size_t feed(std::string_view text, bool final) {
        LineReader lines(text);
        while (true) {
            const size_t lineStart = lines.position();
            const auto next = lines.next();
            if (!next) break;
            const std::string_view line = *next;
            // LineReader never returns an empty line, so line[0] exists.
            if (line[0] == '#') {
                directive(line);
                continue;
            }
            // Whether the entry stays for the next address depends on the following line.
            if (!final && pending_ && !lines.peek()) return lineStart;
            address_line(line, lines);
        }
        return text.size();
    }

    // Copies every view the reader holds into storage of its own, so that the text they
    // point into may go.
    void keep() {
        std::string_view* views[] = {&entry_.name,
                                     &entry_.group_title,
                                     &entry_.ext_group,
                                     &entry_.logo,
                                     &entry_.tvg_id,
                                     &entry_.tvg_name,
                                     &entry_.shift,
                                     &entry_.catchup.catchup,
                                     &entry_.catchup.days,
                                     &entry_.catchup.time,
                                     &entry_.catchup.rec,
                                     &entry_.catchup.timeshift,
                                     &entry_.catchup.enable,
                                     &entry_.catchup.correction,
                                     &listCatchup_.catchup,
                                     &listCatchup_.days,
                                     &listCatchup_.time,
                                     &listCatchup_.rec,
                                     &listCatchup_.timeshift,
                                     &listCatchup_.enable,
                                     &listCatchup_.correction,
                                     &listShift_,
                                     &licenseType_,
                                     &licenseKey_};
        size_t total = 0;
        for (const std::string_view* view : views) total += view->size();
        // All views are packed into one new buffer. They are copied before held_ is replaced,
        // because some may still point into the buffer of an earlier keep().
        auto held = std::make_unique<char[]>(total + 1);
        size_t at = 0;
        for (std::string_view* view : views) {
            std::copy(view->begin(), view->end(), held.get() + at);
            *view = std::string_view(held.get() + at, view->size());
            at += view->size();
        }
        held_ = std::move(held);
    }

    std::vector<std::string>& epg() { return epg_; }

private:
    void directive(std::string_view line) {
        if (starts_with_ci(line, "#EXTINF:")) {
            // An #EXTINF discards any entry still pending, along with #EXTGRP and #EXTVLCOPT
            // options set before it, so those directives must follow their #EXTINF.
            entry_ = Entry{};
            pending_ = true;
            parse_entry(directive_rest(line, 8), entry_);
        } else if (starts_with_ci(line, "#EXTGRP:")) {
            entry_.ext_group = trim(directive_rest(line, 8));
        } else if (starts_with_ci(line, "#EXTVLCOPT:")) {
            const std::string_view rest = directive_rest(line, 11);
            const size_t eq = rest.find('=');
            if (eq == std::string_view::npos) return;
            parse_header_option(entry_, trim(rest.substr(0, eq)), trim(rest.substr(eq + 1)));
        } else if (starts_with_ci(line, "#EXTM3U")) {
            // The guide addresses come from the first header line only.
            if (!sawHeader_) add_epg_addresses(line.substr(7), epg_);
            sawHeader_ = true;
            // Catchup and tvg-shift attributes are read from every #EXTM3U line, a later line
            // replacing earlier values; they act as defaults for entries that lack their own.
            read_header_attrs(directive_rest(line, 7), [this](std::string_view before, std::string_view value) {
                const LowerKey lowered(trim(before));
                if (!lowered.fits) return;
                if (!catchup::take_attribute(listCatchup_, lowered.view(), value) && lowered.view() == "tvg-shift") {
                    listShift_ = value;
                }
            });
        } else if (starts_with_ci(line, "#KODIPROP:")) {
            const std::string_view rest = directive_rest(line, 10);
            const size_t eq = rest.find('=');
            if (eq == std::string_view::npos) return;
            const std::string_view key = trim(rest.substr(0, eq));
            // Licence properties are kept outside entry_, so a #KODIPROP written before its
            // #EXTINF still reaches the next address; they are cleared once an entry is finished.
            if (equals_ci(key, "inputstream.adaptive.license_type")) licenseType_ = trim(rest.substr(eq + 1));
            else if (equals_ci(key, "inputstream.adaptive.license_key")) licenseKey_ = trim(rest.substr(eq + 1));
        }
    }

    void address_line(std::string_view line, LineReader& lines) {
        const size_t bar = line.find('|');
        const std::string_view address = bar == std::string_view::npos ? line : trim(line.substr(0, bar));
        bool staysPending = false;
        if (pending_) {
            const auto following = lines.peek();
            staysPending = following && (*following)[0] != '#' && looks_like_url(*following) && looks_like_url(address);
        }
        // Options after '|' belong to this address only.
        std::string savedUa;
        std::string savedReferer;
        // Options after '|' change entry_; when the entry stays for another address, they are
        // undone after this channel is sent so they do not reach the next one.
        const bool restore = staysPending && bar != std::string_view::npos;
        if (restore) {
            savedUa = entry_.ua;
            savedReferer = entry_.referer;
        }
        if (bar != std::string_view::npos) apply_options(line.substr(bar + 1));

        // One channel value is filled again for every address: its texts keep their storage.
        PlaylistChannel& channel = channel_;
        // The name falls back from the title to tvg-name to the address itself; the group falls
        // back from group-title to #EXTGRP.
        channel.name = !entry_.name.empty() ? entry_.name : !entry_.tvg_name.empty() ? entry_.tvg_name : address;
        channel.url = address;
        channel.group = !entry_.group_title.empty() ? entry_.group_title : entry_.ext_group;
        channel.logo = entry_.logo;
        channel.ua = entry_.ua;
        channel.referer = entry_.referer;
        channel.tvg_id = entry_.tvg_id;
        channel.tvg_name = entry_.tvg_name;
        // The entry's own tvg-shift wins over the list's.
        channel.shift_s = shift_seconds(!entry_.shift.empty() ? entry_.shift : listShift_);
        channel.catchup = catchup::spec_from_attrs(entry_.catchup, listCatchup_, address);
        channel.drm = parse_drm_props(licenseType_, licenseKey_);
        channel.rule = nullptr;
        // The sink may move from the channel, so every field is set again before the next call.
        sink_(channel);

        if (restore) {
            entry_.ua = std::move(savedUa);
            entry_.referer = std::move(savedReferer);
        }
        // Once the entry is done, the entry, its pending state and the licence properties are
        // cleared, so the next address starts bare.
        if (!staysPending) {
            licenseType_ = {};
            licenseKey_ = {};
            entry_ = Entry{};
            pending_ = false;
        }
    }

    void apply_options(std::string_view options) {
        size_t pos = 0;
        while (pos <= options.size()) {
            size_t amp = options.find('&', pos);
            if (amp == std::string_view::npos) amp = options.size();
            const std::string_view piece = options.substr(pos, amp - pos);
            const size_t eq = piece.find('=');
            if (eq != std::string_view::npos) {
                parse_header_option(entry_, percent_decode(trim(piece.substr(0, eq))),
                                    percent_decode(trim(piece.substr(eq + 1))));
            }
            pos = amp + 1;
        }
    }

    Sink sink_;
    PlaylistChannel channel_;
    std::vector<std::string> epg_;
    bool sawHeader_ = false;
    std::unique_ptr<char[]> held_;  // texts copied by keep()
    Entry entry_;
    bool pending_ = false;
    catchup::CatchupAttrs listCatchup_;
    std::string_view listShift_;
    std::string_view licenseType_;
    std::string_view licenseKey_;
};

// M3uStream forwards each call to its Reader.
M3uStream::M3uStream(Sink sink) : reader_(std::make_unique<Reader>(std::move(sink))) {}
M3uStream::~M3uStream() = default;
size_t M3uStream::feed(std::string_view window, bool final) { return reader_->feed(window, final); }
void M3uStream::keep() { reader_->keep(); }
// Moves the collected guide addresses out of the reader.
std::vector<std::string> M3uStream::take_epg() { return std::move(reader_->epg()); }

namespace {

// Reads TXT lists. A "Group,#genre#" line sets the group for the lines below it, and a
// "name,address" line adds a channel; several addresses on one line are split at '#' and each is
// cut before any '$'. A bare URL line becomes a channel named after its address, while "//" lines
// and lines with an empty address part are skipped. Catchup is inferred from the address alone.
void read_txt(std::string_view text, std::vector<PlaylistChannel>& channels) {
    LineReader lines(text);
    std::string_view group;
    std::vector<std::string_view> taken;
    auto add = [&](std::string_view name, std::string_view address) {
        PlaylistChannel& channel = channels.emplace_back();
        channel.name = name;
        channel.url = address;
        channel.group = group;
        channel.catchup = catchup::infer_rule(address);
    };
    while (const auto next = lines.next()) {
        const std::string_view line = *next;
        if (line.starts_with("//")) continue;
        const size_t comma = line.find(',');
        if (comma == std::string_view::npos) {
            if (looks_like_url(line)) add(line, line);
            continue;
        }
        const std::string_view name = trim(line.substr(0, comma));
        const std::string_view rest = trim(line.substr(comma + 1));
        if (rest.starts_with("#genre#")) {
            group = name;
            continue;
        }
        if (rest.empty()) continue;
        taken.clear();
        size_t pieceStart = 0;
        for (size_t pos = 0; pos <= rest.size(); ++pos) {
            // A '#' separates two addresses only when an address with a scheme follows it.
            if (pos < rest.size() && !(rest[pos] == '#' && has_scheme_at(rest.substr(pos + 1)))) continue;
            // When pos reaches rest.size(), the last piece is closed here.
            std::string_view piece = rest.substr(pieceStart, pos - pieceStart);
            piece = trim(piece.substr(0, piece.find('$')));
            if (looks_like_url(piece) && std::find(taken.begin(), taken.end(), piece) == taken.end()) {
                taken.push_back(piece);
                add(name, piece);
            }
            pieceStart = pos + 1;
        }
    }
}

// Lines that do not start with '#' and hold "://": an upper bound of the channels except for
// TXT lines naming several addresses, which only make the vector grow.
size_t address_lines(std::string_view text) {
    size_t count = 0;
    LineReader lines(text);
    while (const auto line = lines.next()) {
        if (!line->empty() && line->front() != '#' && line->find("://") != std::string_view::npos) ++count;
    }
    return count;
}

}  // namespace

// Any line in the text that starts with "#EXTM3U" or "#EXTINF", in exactly that case, makes the
// text M3U; only a text with none of these is read as TXT.
bool is_m3u(std::string_view text) {
    LineReader lines(text);
    while (const auto line = lines.next()) {
        if (line->starts_with("#EXTM3U") || line->starts_with("#EXTINF")) return true;
    }
    return false;
}

namespace {

// Lists each non-empty group once, in order of first appearance.
void collect_groups(ParsedList& list) {
    std::unordered_set<std::string_view> seen;
    for (const PlaylistChannel& channel : list.channels) {
        if (channel.group.empty()) continue;
        if (seen.insert(channel.group).second) list.groups.push_back(channel.group);
    }
}

}  // namespace

ListText list_text(std::string_view text) {
    // One mark only: a second one is text, as U+FEFF is no white space.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return ListText{text, is_m3u(text)};
}

ParsedList parse_list(const ListText& text) {
    ParsedList list;
    // Reserving saves moving every channel as the list grows. Only lines holding an address
    // can make a channel: counting all lines would let a file of blank lines reserve hundreds
    // of bytes per input byte.
    list.channels.reserve(address_lines(text.body));
    if (text.m3u) {
        // The sink moves each channel into the list, and the reader fills its own channel again
        // for the next address.
        M3uStream stream([&list](PlaylistChannel& channel) { list.channels.push_back(std::move(channel)); });
        // Fed once with final set, so no address line is held back.
        stream.feed(text.body, true);
        list.epg = stream.take_epg();
    } else {
        read_txt(text.body, list.channels);
    }
    collect_groups(list);
    return list;
}

ParsedList parse_text(std::string_view text) { return parse_list(list_text(text)); }

}  // namespace playlist
