// AMF0 values as RTMP commands carry them: the subset the client writes and reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rtmp {

struct AmfValue;
using AmfProperty = std::pair<std::string, AmfValue>;

struct AmfNull {};
struct AmfObject {
    std::vector<AmfProperty> properties;
};
struct AmfArray {
    std::vector<AmfValue> elements;
};

struct AmfValue {
    std::variant<AmfNull, double, bool, std::string, AmfObject, AmfArray> value;

    bool is_number() const { return std::holds_alternative<double>(value); }
    bool is_string() const { return std::holds_alternative<std::string>(value); }
    bool is_object() const { return std::holds_alternative<AmfObject>(value); }
    // The property of an object by name, or null when absent or not an object.
    const AmfValue* property(std::string_view name) const;
    // The property's text when it exists and is a string.
    std::optional<std::string> string_property(std::string_view name) const;
};

inline AmfValue amf_number(double v) { return AmfValue{v}; }
inline AmfValue amf_bool(bool v) { return AmfValue{v}; }
inline AmfValue amf_string(std::string v) { return AmfValue{std::move(v)}; }
inline AmfValue amf_null() { return AmfValue{AmfNull{}}; }

// A cursor over received bytes; reads advance it only on success.
struct AmfReader {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
    size_t left() const { return bytes.size() - pos; }
};

void amf_write(std::vector<uint8_t>& out, const AmfValue& value);

std::optional<AmfValue> amf_read_value(AmfReader& reader, int depth);
std::optional<std::vector<AmfProperty>> amf_read_object(AmfReader& reader, int depth);
std::optional<std::string> amf_read_string(AmfReader& reader, bool longLength);

// Decodes values until the data ends or one cannot be read.
std::vector<AmfValue> amf_read_all(std::span<const uint8_t> bytes);

const AmfValue* amf_find_description(const AmfValue& value);

}  // namespace rtmp
