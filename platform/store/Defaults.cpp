/*
 * Keeps typed settings in memory and stores them as a JSON file in which every value is an object
 * with a type tag "t" and a body "v". The constructor loads the file once. Getters copy values
 * under a mutex, while set and remove bump a generation count and ask for a flush. A flush
 * snapshots the values under the mutex, writes them atomically outside it, then records the
 * generation written, so a flush with nothing new returns early. With a flush queue, changes
 * coalesce into one queued write; without one, every change writes the file at once.
 */
#include "platform/store/Defaults.h"

#include "platform/crypto/Base64.h"
#include "platform/store/AtomicFile.h"
#include "platform/store/Folders.h"
#include "platform/store/PrivateDir.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

namespace ob::plat {

namespace {

using json = nlohmann::json;

// The version decode requires; a file whose "format" differs is refused and moved aside by the
// constructor.
constexpr int kFormat = 1;
// Deeper nesting is no setting this application writes; refusing it keeps the reader's stack small.
constexpr int kMaxDepth = 64;

json encodeValue(const Value& value);

json encodeArray(const Array& array) {
    json out = json::array();
    for (const Value& item : array) out.push_back(encodeValue(item));
    return out;
}

json encodeDict(const Dict& dict) {
    json out = json::object();
    for (const auto& [key, item] : dict) out[key] = encodeValue(item);
    return out;
}

// Each alternative of the variant gets its own tag: integer 5 becomes {"t":"int","v":5}, and bytes
// become base64 text. A non-finite real is written as null, because JSON has no NaN or infinity,
// and it reads back as NaN, so an infinity returns as NaN.
json encodeValue(const Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return {{"t", "bool"}, {"v", v}};
            else if constexpr (std::is_same_v<T, int64_t>) return {{"t", "int"}, {"v", v}};
            else if constexpr (std::is_same_v<T, double>) return {{"t", "real"}, {"v", std::isfinite(v) ? json(v) : json(nullptr)}};
            else if constexpr (std::is_same_v<T, std::string>) return {{"t", "string"}, {"v", v}};
            else if constexpr (std::is_same_v<T, Bytes>) return {{"t", "data"}, {"v", base64Encode(v)}};
            else if constexpr (std::is_same_v<T, Date>) return {{"t", "date"}, {"v", v.secondsSince1970}};
            else if constexpr (std::is_same_v<T, Array>) return {{"t", "array"}, {"v", encodeArray(v)}};
            else return {{"t", "dict"}, {"v", encodeDict(v)}};
        },
        static_cast<const Value::variant&>(value));
}

std::optional<Value> decodeValue(const json& node, int depth);

// One undecodable entry fails the whole dict, so a single bad value makes the whole file
// unreadable. Depth grows both here and in decodeValue, so one level of dict nesting counts twice
// against kMaxDepth.
std::optional<Dict> decodeDict(const json& node, int depth) {
    if (!node.is_object() || depth > kMaxDepth) return std::nullopt;
    Dict out;
    for (const auto& [key, item] : node.items()) {
        auto value = decodeValue(item, depth + 1);
        if (!value) return std::nullopt;
        out.emplace(key, std::move(*value));
    }
    return out;
}

// A value has to be an object with exactly the two members t and v; anything else, an unknown tag,
// or a body of the wrong kind answers nullopt. {"t":"int","v":1.5} fails, while {"t":"real","v":3}
// reads as 3.0, since a real accepts any number.
std::optional<Value> decodeValue(const json& node, int depth) {
    if (!node.is_object() || node.size() != 2 || depth > kMaxDepth) return std::nullopt;
    auto tag = node.find("t");
    auto body = node.find("v");
    if (tag == node.end() || body == node.end() || !tag->is_string()) return std::nullopt;
    const std::string& t = tag->get_ref<const std::string&>();
    if (t == "bool" && body->is_boolean()) return Value(body->get<bool>());
    if (t == "int" && body->is_number_integer()) {
        // The library holds integers above INT64_MAX as unsigned, and those are refused rather
        // than wrapped; 9223372036854775808 fails.
        if (body->is_number_unsigned() && body->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return Value(body->get<int64_t>());
    }
    if (t == "real" && body->is_number()) return Value(body->get<double>());
    if (t == "real" && body->is_null()) return Value(std::nan(""));
    if (t == "string" && body->is_string()) return Value(body->get<std::string>());
    if (t == "data" && body->is_string()) {
        auto bytes = base64DecodeStrict(body->get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        return Value(std::move(*bytes));
    }
    // A date accepts whole or fractional seconds.
    if (t == "date" && body->is_number()) return Value(Date{body->get<double>()});
    if (t == "array" && body->is_array()) {
        Array out;
        for (const json& item : *body) {
            auto value = decodeValue(item, depth + 1);
            if (!value) return std::nullopt;
            out.push_back(std::move(*value));
        }
        return Value(std::move(out));
    }
    if (t == "dict") {
        auto dict = decodeDict(*body, depth + 1);
        if (!dict) return std::nullopt;
        return Value(std::move(*dict));
    }
    return std::nullopt;
}

// NSString's boolValue, the reading the settings' lenient booleans follow.
bool textBoolValue(std::string_view text) {
    // Skips leading whitespace, one sign and any leading zeros, then judges the first character
    // left: Y, y, T, t or a digit from 1 to 9 means true. " yes", "+007", "-1" and "true" are
    // true, while "", "000", "no" and "0.5" are false.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Strict about the type: a value stored as another type answers nullopt, so integer() on a stored
// string "5" gives nothing.
template <class T>
std::optional<T> getAs(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    if (const T* v = std::get_if<T>(&*value)) return *v;
    return std::nullopt;
}

}  // namespace

// Shared between the Defaults object and every queued flush task, which holds its own shared_ptr.
// A flush queued before the Defaults object goes away can therefore still run on it.
struct Defaults::State {
    explicit State(std::filesystem::path f) : file(std::move(f)) {}

    const std::filesystem::path file;
    std::mutex mutex;
    Dict values;
    uint64_t generation = 0;  // bumped by every change
    // The generation of the last snapshot written to disk. It equals generation when nothing is
    // pending.
    uint64_t writtenGeneration = 0;
    bool flushQueued = false;
    std::mutex writeMutex;  // keeps file writes in order

    // writeMutex is taken before mutex and held through the file write, so flushes write one after
    // another and a later one carries a later snapshot. mutex is held only while copying, so
    // readers and setters never wait on the disk. flushQueued is cleared inside the lock before
    // encoding, so a change made after that point queues a new flush instead of being lost. A
    // failed write leaves writtenGeneration behind, so the next flush tries again.
    void flush() {
        std::lock_guard writeLock(writeMutex);
        std::string text;
        uint64_t snapshot;
        {
            std::lock_guard lock(mutex);
            flushQueued = false;
            if (generation == writtenGeneration) return;
            snapshot = generation;
            text = encode(values);
        }
        (void)makePrivateDirs(file.parent_path());
        if (writeFileAtomically(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
            std::lock_guard lock(mutex);
            writtenGeneration = std::max(writtenGeneration, snapshot);
        }
    }
};

// Parses without exceptions: malformed text gives a discarded value, which is not an object and
// answers nullopt. The root needs a format equal to kFormat and a values object, so
// {"format":2,...} is refused.
std::optional<Dict> Defaults::decode(std::string_view fileText) {
    json root = json::parse(fileText, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return std::nullopt;
    auto format = root.find("format");
    auto values = root.find("values");
    if (format == root.end() || !format->is_number_integer() || format->get<int64_t>() != kFormat) return std::nullopt;
    if (values == root.end()) return std::nullopt;
    return decodeDict(*values, 0);
}

// dump indents by one space and keeps non-ASCII text as UTF-8. Invalid UTF-8 in a string has its
// bad bytes replaced instead of throwing. The trailing newline ends the file.
std::string Defaults::encode(const Dict& values) {
    json root = {{"format", kFormat}, {"values", encodeDict(values)}};
    return root.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

Defaults& Defaults::standard() {
    struct Standard {
        SerialQueue queue{"orbeline.work", Priority::utility};
        Defaults defaults{folders::config() / "defaults.json", &queue};
    };
    // Never destroyed, since threads may still read settings while the process exits; what is
    // not yet written is written at exit.
    static Standard* instance = [] {
        // The queue is declared before defaults, so it already exists when Defaults keeps its
        // address.
        auto* made = new Standard();
        // At exit the pending values are written directly on the exiting thread, not through the
        // queue.
        std::atexit([] { instance->defaults.flushNow(); });
        return made;
    }();
    return instance->defaults;
}

// A missing or empty file leaves the settings empty and the file untouched. Only text that decode
// refuses is moved aside, to the same path with ".unreadable" appended, so defaults.json becomes
// defaults.json.unreadable. A failed rename is ignored.
Defaults::Defaults(std::filesystem::path file, SerialQueue* flushQueue)
    : flushQueue_(flushQueue), state_(std::make_shared<State>(std::move(file))) {
    const std::filesystem::path& path = state_->file;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (content.empty()) return;
    if (auto values = decode(content)) {
        state_->values = std::move(*values);
        return;
    }
    // Kept for a person to look at; the application starts over with its defaults.
    std::filesystem::path aside = path;
    aside += ".unreadable";
    std::error_code ignored;
    std::filesystem::rename(path, aside, ignored);
}

// Writes synchronously whatever changed since the last write, even while a queued flush is still
// waiting.
Defaults::~Defaults() { flushNow(); }

// Answers a copy made under the mutex, so the caller keeps no reference into the map once the lock
// is released.
std::optional<Value> Defaults::value(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->values.find(key);
    if (found == state_->values.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Defaults::string(std::string_view key) const { return getAs<std::string>(value(key)); }
std::optional<int64_t> Defaults::integer(std::string_view key) const { return getAs<int64_t>(value(key)); }
std::optional<Bytes> Defaults::data(std::string_view key) const { return getAs<Bytes>(value(key)); }
std::optional<Date> Defaults::date(std::string_view key) const { return getAs<Date>(value(key)); }
std::optional<Array> Defaults::array(std::string_view key) const { return getAs<Array>(value(key)); }
std::optional<Dict> Defaults::dict(std::string_view key) const { return getAs<Dict>(value(key)); }

// An integer counts as a real, so a stored 3 reads as 3.0; a string does not.
std::optional<double> Defaults::real(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (const double* d = std::get_if<double>(&*v)) return *d;
    if (const int64_t* i = std::get_if<int64_t>(&*v)) return double(*i);
    return std::nullopt;
}

// Besides a bool, only the numbers 0 and 1 are accepted, as integer or real: 1.0 gives true, while
// 2 or "yes" give nullopt.
std::optional<bool> Defaults::storedBool(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&*v)) return *b;
    if (const int64_t* i = std::get_if<int64_t>(&*v); i && (*i == 0 || *i == 1)) return *i == 1;
    if (const double* d = std::get_if<double>(&*v); d && (*d == 0.0 || *d == 1.0)) return *d == 1.0;
    return std::nullopt;
}

// Any nonzero number is true, such as 2 or -0.5, and strings go through textBoolValue. A missing
// key, data, a date, an array or a dict all give false.
bool Defaults::lenientBool(std::string_view key) const {
    auto v = value(key);
    if (!v) return false;
    if (const bool* b = std::get_if<bool>(&*v)) return *b;
    if (const int64_t* i = std::get_if<int64_t>(&*v)) return *i != 0;
    if (const double* d = std::get_if<double>(&*v)) return *d != 0.0;
    if (const std::string* s = std::get_if<std::string>(&*v)) return textBoolValue(*s);
    return false;
}

// The change is counted under the lock, and the flush is requested only after the lock is
// released. Without a queue, scheduleFlush writes at once, and flush takes the same mutex.
void Defaults::set(std::string_view key, Value value) {
    {
        std::lock_guard lock(state_->mutex);
        state_->values.insert_or_assign(std::string(key), std::move(value));
        ++state_->generation;
    }
    scheduleFlush();
}

// Removing a key that is not there changes nothing and schedules no write.
void Defaults::remove(std::string_view key) {
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->values.find(key);
        if (found == state_->values.end()) return;
        state_->values.erase(found);
        ++state_->generation;
    }
    scheduleFlush();
}

bool Defaults::contains(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    return state_->values.find(key) != state_->values.end();
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [key, ignored] : state_->values) out.push_back(key);
    return out;
}

bool Defaults::domainIsEmpty() const {
    std::lock_guard lock(state_->mutex);
    return state_->values.empty();
}

// Without a queue, the write happens on the caller's thread. With one, three set calls in a row
// queue a single task, and that task writes all three changes, because flush reads the values when
// it runs, not when it was queued.
void Defaults::scheduleFlush() {
    if (!flushQueue_) {
        state_->flush();
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->flushQueued) return;  // the queued flush will write this change too
        state_->flushQueued = true;
    }
    flushQueue_->async([state = state_] { state->flush(); });
}

void Defaults::flushNow() { state_->flush(); }

}  // namespace ob::plat
