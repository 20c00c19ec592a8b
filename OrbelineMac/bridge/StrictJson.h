// Strict reading of JSON values into plain records, shared by the core answers, stored
// records and rule-file answers. A member of the wrong JSON type fails the whole read;
// an absent or null optional member leaves its field empty; unknown members are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ob::strict {

using Json = nlohmann::json;

// The JSON value of a text, or nothing when it is not JSON. Never throws.
std::optional<Json> parse(std::string_view text) noexcept;

// A JSON integer, or an integral number within the 64-bit signed range.
bool readAs(const Json& value, int64_t& out);
bool readAs(const Json& value, bool& out);
bool readAs(const Json& value, std::string& out);

template <class T>
bool readAs(const Json& value, std::vector<T>& out);

template <class T>
bool readAs(const Json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    T element{};
    if (!readAs(value, element)) return false;
    out = std::move(element);
    return true;
}

template <class T>
bool readAs(const Json& value, std::vector<T>& out) {
    if (!value.is_array()) return false;
    std::vector<T> elements;
    elements.reserve(value.size());
    for (const Json& item : value) {
        T element{};
        if (!readAs(item, element)) return false;
        elements.push_back(std::move(element));
    }
    out = std::move(elements);
    return true;
}

// Reads the members of one JSON object; ok() turns false at the first member that does not fit.
class ObjectReader {
public:
    explicit ObjectReader(const Json& value) : object_(value.is_object() ? &value : nullptr), ok_(object_ != nullptr) {}

    template <class T>
    ObjectReader& required(std::string_view key, T& out) {
        const Json* member = find(key);
        if (!member || member->is_null() || !readAs(*member, out)) ok_ = false;
        return *this;
    }

    // Absent or null keeps the field's empty value.
    template <class T>
    ObjectReader& optional(std::string_view key, T& out) {
        const Json* member = find(key);
        if (member && !member->is_null() && !readAs(*member, out)) ok_ = false;
        return *this;
    }

    bool ok() const { return ok_; }

private:
    const Json* find(std::string_view key) const {
        if (!ok_) return nullptr;
        const auto found = object_->find(key);
        return found == object_->end() ? nullptr : &*found;
    }

    const Json* object_;
    bool ok_;
};

}  // namespace ob::strict
