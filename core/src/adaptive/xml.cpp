/*
 * Reads XML text into a flat Document of Nodes addressed by uint32_t index. Each node holds source
 * offsets for its local name, attribute span, inner markup and first text run, and is linked to
 * others by first_child and next_sibling. parse makes one forward pass with a stack of open
 * elements, and it is lenient: a closing tag shuts every element opened inside it, an element
 * never closed runs to the end of the text, and a bad comment or the node cap ends the pass with
 * what was built so far. attr rescans an element's attribute span on each call, text and node_text
 * slice the stored offsets, and decode_entities turns the five named references and numeric
 * references back into characters.
 */
#include "adaptive/xml.h"

#include "base/textutil.h"
#include "base/utf8.h"

namespace xml {
namespace {

// The five characters treated as white space in names, attributes and closing tags.
bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Everything after the last colon: "tts:extent" gives "extent".
std::string_view local_name(std::string_view qualified) {
    const size_t colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// An element still open during parse. lastChild is its most recent child, kNone until the first,
// so the next child can be linked as a sibling directly and text runs can tell whether a child has
// come yet.
struct Open {
    uint32_t node;
    uint32_t lastChild;
};

// The end of a tag: the first '>' outside a quoted run, or npos.
size_t tag_end(std::string_view text, size_t from) {
    // Quoted runs let a value hold '>', as in title="a>b"; an unclosed quote means no tag end is
    // found.
    char quote = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// A leading '+' is allowed but no other sign. The value is checked after each digit, so it fails
// above 0xFFFFFFFF before the uint64_t can overflow. Example: "1F600" in base 16 gives 128512.
std::optional<uint32_t> parse_number(std::string_view digits, int base) {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * uint64_t(base) + uint64_t(d);
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(value);
}

}  // namespace

std::optional<Document> parse(std::string_view text) {
    // Offsets are stored as uint32_t, so texts of 0xFFFFFFFF bytes or more are refused.
    if (text.empty() || text.size() >= 0xFFFFFFFFull) return std::nullopt;
    Document doc;
    doc.source = text;
    std::vector<Open> stack;
    stack.reserve(kMaxOpen);
    uint32_t lastTop = kNone;
    const size_t n = text.size();
    size_t pos = 0;
    while (pos < n) {
        if (text[pos] != '<') {
            size_t lt = text.find('<', pos);
            if (lt == std::string_view::npos) lt = n;
            // A run is recorded only while the element has no child and no text yet, even a run of
            // white space alone: in "<p>a<br/>b</p>" the text of p is "a".
            if (!stack.empty() && stack.back().lastChild == kNone) {
                Node& top = doc.nodes[stack.back().node];
                if (top.text_start == top.text_end) {
                    top.text_start = uint32_t(pos);
                    top.text_end = uint32_t(lt);
                }
            }
            pos = lt;
            continue;
        }
        const std::string_view rest = text.substr(pos);
        if (rest.starts_with("<!--")) {
            // A comment needs "-->" after "<!--"; without one parsing stops, keeping the nodes
            // made so far.
            if (n - pos - 4 < 3) break;
            const size_t close = text.find("-->", pos + 4);
            if (close == std::string_view::npos) break;
            pos = close + 3;
            continue;
        }
        if (rest.size() >= 9 && rest.starts_with("<![CDATA[")) {
            const size_t start = pos + 9;
            size_t close = text.find("]]>", start);
            if (close == std::string_view::npos) close = n;
            // CDATA replaces any text already recorded while the element has no child, and its
            // contents are not scanned for tags; an unclosed section runs to the end.
            if (!stack.empty() && stack.back().lastChild == kNone) {
                Node& top = doc.nodes[stack.back().node];
                top.text_start = uint32_t(start);
                top.text_end = uint32_t(close);
            }
            pos = std::min(n, close + 3);
            continue;
        }
        if (rest.starts_with("<?")) {
            if (n - pos - 2 < 2) break;
            const size_t close = text.find("?>", pos + 2);
            if (close == std::string_view::npos) break;
            pos = close + 2;
            continue;
        }
        if (rest.starts_with("<!")) {
            // A declaration such as a doctype is skipped up to its first '>'.
            const size_t close = text.find('>', pos);
            if (close == std::string_view::npos) break;
            pos = close + 1;
            continue;
        }
        const size_t gt = tag_end(text, pos + 1);
        const bool closed = gt != std::string_view::npos;
        // An unclosed tag takes the rest of the text as its content, and the pass stops after it.
        const size_t contentEnd = closed ? gt : n;
        if (pos + 1 < n && text[pos + 1] == '/') {
            size_t nameEnd = pos + 2;
            while (nameEnd < contentEnd && !is_ws(text[nameEnd])) ++nameEnd;
            const std::string_view name = local_name(text.substr(pos + 2, nameEnd - (pos + 2)));
            // Open elements are searched from the innermost outward by local name. The match and
            // every element opened inside it end at the "</", and a closing tag that matches none
            // is ignored.
            for (size_t i = stack.size(); i-- > 0;) {
                if (doc.name(stack[i].node) == name) {
                    for (size_t j = i; j < stack.size(); ++j) doc.nodes[stack[j].node].inner_end = uint32_t(pos);
                    stack.resize(i);
                    break;
                }
            }
            if (!closed) break;
            pos = gt + 1;
            continue;
        }
        // A '/' right before '>' marks an empty element, and it is left out of the attribute span.
        const bool selfClosing = closed && contentEnd > pos + 1 && text[contentEnd - 1] == '/';
        const size_t tagContentEnd = selfClosing ? contentEnd - 1 : contentEnd;
        size_t nameEnd = pos + 1;
        while (nameEnd < tagContentEnd && !is_ws(text[nameEnd])) ++nameEnd;
        size_t nameStart = pos + 1;
        const std::string_view qualified = text.substr(nameStart, nameEnd - nameStart);
        const size_t colon = qualified.rfind(':');
        // name_start skips the prefix, so doc.name gives the local name: "<tt:p>" is named "p".
        if (colon != std::string_view::npos) nameStart += colon + 1;
        // At kMaxNodes the pass stops, and the nodes already made are kept.
        if (doc.nodes.size() >= kMaxNodes) break;
        Node node;
        node.name_start = uint32_t(nameStart);
        node.name_end = uint32_t(nameEnd);
        node.attrs_start = uint32_t(nameEnd);
        node.attrs_end = uint32_t(tagContentEnd);
        node.inner_start = uint32_t(std::min(n, contentEnd + 1));
        // inner_end is the end of the text until a closing tag sets it; a self-closing element has
        // empty inner markup.
        node.inner_end = selfClosing ? node.inner_start : uint32_t(n);
        const auto index = uint32_t(doc.nodes.size());
        doc.nodes.push_back(node);
        if (!stack.empty()) {
            Open& top = stack.back();
            if (top.lastChild == kNone) doc.nodes[top.node].first_child = index;
            else doc.nodes[top.lastChild].next_sibling = index;
            top.lastChild = index;
        } else {
            // Top-level elements are chained as siblings of each other.
            if (lastTop != kNone) doc.nodes[lastTop].next_sibling = index;
            lastTop = index;
        }
        // Once kMaxOpen elements are open, a new one is not pushed, so deeper content is linked to
        // the innermost element still on the stack.
        if (!selfClosing && stack.size() < kMaxOpen) stack.push_back({index, kNone});
        if (!closed) break;
        pos = gt + 1;
    }
    // Text with no element at all gives no document.
    if (doc.nodes.empty()) return std::nullopt;
    return doc;
}

// The first attribute whose local name matches wins, so "tts:extent" is found by "extent". A name
// with no '=' is skipped. Quoted values run to the matching quote or the span's end, and unquoted
// ones run to white space. Example: asking for "end" in ` begin="1s" end=2s` gives "2s",
// entity-decoded.
std::optional<std::string> attr(const Document& doc, uint32_t node, std::string_view name) {
    const Node& nd = doc.nodes[node];
    const std::string_view span = doc.source.substr(nd.attrs_start, nd.attrs_end - nd.attrs_start);
    size_t i = 0;
    const size_t n = span.size();
    while (true) {
        while (i < n && is_ws(span[i])) ++i;
        if (i >= n) return std::nullopt;
        const size_t nameStart = i;
        while (i < n && !is_ws(span[i]) && span[i] != '=') ++i;
        if (i >= n) return std::nullopt;
        const std::string_view attrName = span.substr(nameStart, i - nameStart);
        while (i < n && is_ws(span[i])) ++i;
        if (i >= n || span[i] != '=') continue;
        ++i;
        while (i < n && is_ws(span[i])) ++i;
        std::string_view value;
        if (i < n && (span[i] == '"' || span[i] == '\'')) {
            const char quote = span[i];
            const size_t start = i + 1;
            size_t close = span.find(quote, start);
            if (close == std::string_view::npos) close = n;
            value = span.substr(start, close - start);
            i = std::min(n, close + 1);
        } else {
            const size_t start = i;
            while (i < n && !is_ws(span[i])) ++i;
            value = span.substr(start, i - start);
        }
        if (local_name(attrName) == name) return decode_entities(value);
    }
}

std::optional<uint32_t> child(const Document& doc, uint32_t node, std::string_view name) {
    // Only direct children are searched, and the first match by local name is returned.
    for (uint32_t c = first(doc, node); c != kNone; c = next(doc, c)) {
        if (doc.name(c) == name) return c;
    }
    return std::nullopt;
}

std::string text(const Document& doc, uint32_t node) {
    const Node& nd = doc.nodes[node];
    // Returns the first text run or CDATA section, trimmed and entity-decoded, or empty when there
    // was none.
    if (nd.text_end <= nd.text_start) return {};
    return decode_entities(textutil::trim(doc.source.substr(nd.text_start, nd.text_end - nd.text_start)));
}

std::string_view node_text(const Document& doc, uint32_t node) {
    const Node& nd = doc.nodes[node];
    // The raw markup between the start tag and its closing tag, not decoded; for an element never
    // closed it runs to the end of the source.
    if (nd.inner_end <= nd.inner_start) return {};
    return doc.source.substr(nd.inner_start, nd.inner_end - nd.inner_start);
}

std::string decode_entities(std::string_view in) {
    size_t amp = in.find('&');
    // Without any '&' the input is copied unchanged.
    if (amp == std::string_view::npos) return std::string(in);
    std::string out;
    out.reserve(in.size());
    size_t pos = 0;
    while (amp != std::string_view::npos) {
        out.append(in.substr(pos, amp - pos));
        // The ';' must fall within 12 characters of the '&', which bounds the entity's length:
        // "&#x1F600;" fits.
        const std::string_view window = in.substr(amp, 12);
        const size_t semi = window.find(';');
        bool decoded = false;
        if (semi != std::string_view::npos) {
            const std::string_view entity = window.substr(1, semi - 1);
            std::optional<uint32_t> code;
            if (entity == "lt") out += '<', decoded = true;
            else if (entity == "gt") out += '>', decoded = true;
            else if (entity == "amp") out += '&', decoded = true;
            else if (entity == "quot") out += '"', decoded = true;
            else if (entity == "apos") out += '\'', decoded = true;
            else if (entity.starts_with("#x") || entity.starts_with("#X")) code = parse_number(entity.substr(2), 16);
            else if (entity.starts_with("#")) code = parse_number(entity.substr(1), 10);
            // Code points above U+10FFFF and surrogates are not decoded; "&#65;" and "&#x41;" both
            // give "A".
            if (code && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF)) {
                utf8::append(out, char32_t(*code));
                decoded = true;
            }
            if (decoded) pos = amp + semi + 1;
        }
        // An unknown or malformed reference keeps its '&' as text and scanning resumes just after
        // it, so "&foo;" stays "&foo;".
        if (!decoded) {
            out += '&';
            pos = amp + 1;
        }
        amp = in.find('&', pos);
    }
    out.append(in.substr(pos));
    return out;
}

}  // namespace xml
