/*
 * Encodes AMF0 values into command payloads and decodes received payloads into AmfValue variants.
 * Each reader works on a probe copy of the cursor and assigns it back only after the whole item
 * decodes, so a failed read leaves the caller's position unchanged. Object and strict-array
 * children are read at depth + 1 and refused past kMaxDepth.
 */
#include "pull/rtmp_amf.h"

#include <bit>
#include <cstring>

#include "base/bits.h"
#include "base/utf8.h"

namespace rtmp {
namespace {

// Nesting deeper than this is refused so a hostile reply cannot exhaust the stack.
constexpr int kMaxDepth = 16;
// Room reserved for a strict array whatever its announced count says.
constexpr size_t kArrayReserve = 64;

// Writes only the low 16 bits of v, big-endian; any higher bits are dropped.
void put_u16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Text over 65535 bytes is cut to its first 65535, so a 70000-byte string goes out as 65535 bytes;
// keys and string values both use this short form.
void put_name(std::vector<uint8_t>& out, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), 0xFFFF);
    put_u16(out, n);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// With fewer than n bytes left it returns nothing and the cursor stays put.
std::optional<uint64_t> read_be(AmfReader& r, size_t n) {
    if (r.left() < n) return std::nullopt;
    const uint64_t v = bits::read_be(r.bytes.subspan(r.pos, n));
    r.pos += n;
    return v;
}

}  // namespace

// Linear search in stored order, so with a duplicate key the earlier property wins.
const AmfValue* AmfValue::property(std::string_view name) const {
    const auto* object = std::get_if<AmfObject>(&value);
    if (!object) return nullptr;
    for (const auto& [key, child] : object->properties)
        if (key == name) return &child;
    return nullptr;
}

std::optional<std::string> AmfValue::string_property(std::string_view name) const {
    const AmfValue* child = property(name);
    if (!child || !child->is_string()) return std::nullopt;
    return std::get<std::string>(child->value);
}

// A double goes out as its 8 IEEE bytes, most significant first; an object ends with an empty key
// and 0x09; AmfNull reaches the last branch as 0x05.
void amf_write(std::vector<uint8_t>& out, const AmfValue& value) {
    if (const auto* number = std::get_if<double>(&value.value)) {
        out.push_back(0x00);
        const uint64_t bits = std::bit_cast<uint64_t>(*number);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
    } else if (const auto* flag = std::get_if<bool>(&value.value)) {
        out.push_back(0x01);
        out.push_back(*flag ? 1 : 0);
    } else if (const auto* text = std::get_if<std::string>(&value.value)) {
        out.push_back(0x02);
        put_name(out, *text);
    } else if (const auto* object = std::get_if<AmfObject>(&value.value)) {
        out.push_back(0x03);
        for (const auto& [key, child] : object->properties) {
            put_name(out, key);
            amf_write(out, child);
        }
        out.insert(out.end(), {0x00, 0x00, 0x09});
    } else if (const auto* array = std::get_if<AmfArray>(&value.value)) {
        out.push_back(0x0A);
        put_u32(out, static_cast<uint32_t>(array->elements.size()));
        for (const auto& child : array->elements) amf_write(out, child);
    } else {
        out.push_back(0x05);
    }
}

// Invalid UTF-8 is passed through utf8::lossy rather than failing the read.
std::optional<std::string> amf_read_string(AmfReader& reader, bool longLength) {
    AmfReader probe = reader;
    const auto length = read_be(probe, longLength ? 4 : 2);
    if (!length || probe.left() < *length) return std::nullopt;
    const std::string_view raw(reinterpret_cast<const char*>(probe.bytes.data() + probe.pos), *length);
    probe.pos += *length;
    reader = probe;
    return utf8::lossy(raw);
}

// The end marker is an empty name followed by 0x09; an empty name without 0x09 is kept as a
// property with an empty key.
std::optional<std::vector<AmfProperty>> amf_read_object(AmfReader& reader, int depth) {
    AmfReader probe = reader;
    std::vector<AmfProperty> properties;
    for (;;) {
        auto name = amf_read_string(probe, false);
        if (!name) return std::nullopt;
        if (name->empty() && probe.left() > 0 && probe.bytes[probe.pos] == 0x09) {
            ++probe.pos;
            break;
        }
        auto child = amf_read_value(probe, depth + 1);
        if (!child) return std::nullopt;
        properties.emplace_back(std::move(*name), std::move(*child));
    }
    reader = probe;
    return properties;
}

// Top-level values start at depth 0, so a value at depth 17 is refused.
std::optional<AmfValue> amf_read_value(AmfReader& reader, int depth) {
    if (depth > kMaxDepth || reader.left() == 0) return std::nullopt;
    AmfReader probe = reader;
    const uint8_t marker = probe.bytes[probe.pos++];
    AmfValue result;
    switch (marker) {
        case 0x00: {
            const auto bits = read_be(probe, 8);
            if (!bits) return std::nullopt;
            result.value = std::bit_cast<double>(*bits);
            break;
        }
        case 0x01: {
            const auto byte = read_be(probe, 1);
            if (!byte) return std::nullopt;
            result.value = *byte != 0;
            break;
        }
        case 0x02:
        case 0x0C: {
            auto text = amf_read_string(probe, marker == 0x0C);
            if (!text) return std::nullopt;
            result.value = std::move(*text);
            break;
        }
        // ECMA array: its 4-byte count is read and ignored, then entries are read as an object's.
        case 0x08:
            if (!read_be(probe, 4)) return std::nullopt;
            [[fallthrough]];
        case 0x03: {
            auto properties = amf_read_object(probe, depth);
            if (!properties) return std::nullopt;
            result.value = AmfObject{std::move(*properties)};
            break;
        }
        case 0x0A: {
            const auto count = read_be(probe, 4);
            if (!count) return std::nullopt;
            AmfArray array;
            // The count can reach 4294967295; reserving at most 64 avoids a large allocation from
            // a false count, and the loop still fails once bytes run out.
            array.elements.reserve(std::min<uint64_t>(*count, kArrayReserve));
            for (uint64_t i = 0; i < *count; ++i) {
                auto child = amf_read_value(probe, depth + 1);
                if (!child) return std::nullopt;
                array.elements.push_back(std::move(*child));
            }
            result.value = std::move(array);
            break;
        }
        case 0x05:
        case 0x06:
            result.value = AmfNull{};
            break;
        // Date: an 8-byte time and a 2-byte zone, skipped and kept as AmfNull.
        case 0x0B:
            if (probe.left() < 10) return std::nullopt;
            probe.pos += 10;
            result.value = AmfNull{};
            break;
        default:
            return std::nullopt;
    }
    reader = probe;
    return result;
}

// Reading stops at the first value that fails; values before it are still returned, so three good
// values followed by an unknown marker yield three.
std::vector<AmfValue> amf_read_all(std::span<const uint8_t> bytes) {
    AmfReader reader{bytes};
    std::vector<AmfValue> values;
    while (reader.left() > 0) {
        auto value = amf_read_value(reader, 0);
        if (!value) break;
        values.push_back(std::move(*value));
    }
    return values;
}

// Looks only at the top level of an object; any other kind of value gives null.
const AmfValue* amf_find_description(const AmfValue& value) { return value.property("description"); }

}  // namespace rtmp
