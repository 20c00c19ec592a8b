// A small non-validating XML reader: one pass indexes the elements of a text into a flat node
// table of byte offsets; attribute values and texts are found and entity-decoded on request.
// Used for DASH manifests and TTML subtitle documents. The document borrows the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;
inline constexpr size_t kMaxNodes = 200000;  // bounds the table a hostile text can demand
inline constexpr size_t kMaxOpen = 64;

struct Node {
    uint32_t name_start = 0;
    uint32_t name_end = 0;
    uint32_t attrs_start = 0;
    uint32_t attrs_end = 0;
    uint32_t text_start = 0;
    uint32_t text_end = 0;
    uint32_t inner_start = 0;
    uint32_t inner_end = 0;
    uint32_t first_child = kNone;
    uint32_t next_sibling = kNone;
};

struct Document {
    std::vector<Node> nodes;
    std::string_view source;

    std::string_view name(uint32_t node) const {
        const Node& n = nodes[node];
        return source.substr(n.name_start, n.name_end - n.name_start);
    }
};

// None when the text is empty, holds no element, or is 4 GiB or longer.
std::optional<Document> parse(std::string_view text);

// The decoded value of the first attribute whose local name is `name`.
std::optional<std::string> attr(const Document& doc, uint32_t node, std::string_view name);
// The first child element with that local name.
std::optional<uint32_t> child(const Document& doc, uint32_t node, std::string_view name);
// The element's first text run (or CDATA), trimmed of Unicode white space and decoded.
std::string text(const Document& doc, uint32_t node);
// Everything between the start and the end tag, undecoded.
std::string_view node_text(const Document& doc, uint32_t node);
// Replaces the five named and the numeric character references; unknown forms stay as written.
std::string decode_entities(std::string_view text);

// Walks the children of a node: for (uint32_t c = first(doc, n); c != kNone; c = next(doc, c)).
inline uint32_t first(const Document& doc, uint32_t node) { return doc.nodes[node].first_child; }
inline uint32_t next(const Document& doc, uint32_t node) { return doc.nodes[node].next_sibling; }

}  // namespace xml
