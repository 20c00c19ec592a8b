// The typed settings store: a JSON file of tagged values, so a boolean stays a boolean and an
// integer an integer after a reload. Every change is kept in memory at once and written through
// to the file (atomically, in order). Safe to use from any thread.
#pragma once

#include "platform/base/Bytes.h"
#include "platform/exec/SerialQueue.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ob::plat {

// A point in time as seconds since 1970, the precision the settings need.
struct Date {
    double secondsSince1970 = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

struct Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;

struct Value : std::variant<bool, int64_t, double, std::string, Bytes, Date, Array, Dict> {
    using variant::variant;
    Value(const char* text) : variant(std::string(text)) {}
    Value(int number) : variant(int64_t(number)) {}
};

class Defaults {
public:
    // $XDG_CONFIG_HOME/io.orbeline.mac/defaults.json (0600), flushed on its own serial queue.
    static Defaults& standard();

    // Loads the file; an unreadable one is renamed "<name>.unreadable" and the store starts
    // empty. With a flush queue, writes happen there in order; without one, inside set().
    explicit Defaults(std::filesystem::path file, SerialQueue* flushQueue = nullptr);
    ~Defaults();  // writes what is still pending
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    std::optional<Value> value(std::string_view key) const;
    // Each typed getter answers nullopt for a missing key or a value of another type.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;  // integers read as reals too
    std::optional<Bytes> data(std::string_view key) const;
    std::optional<Date> date(std::string_view key) const;
    std::optional<Array> array(std::string_view key) const;
    std::optional<Dict> dict(std::string_view key) const;
    // A stored boolean: a boolean, or a number that is exactly 0 or 1.
    std::optional<bool> storedBool(std::string_view key) const;
    // The lenient reading: numbers are true when not zero; a text is true when, after white
    // space, an optional sign and leading zeros, it starts with Y, y, T, t or a digit 1-9.
    bool lenientBool(std::string_view key) const;

    void set(std::string_view key, Value value);
    void remove(std::string_view key);
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;
    // True when the store holds nothing: a first launch, or a file without values.
    bool domainIsEmpty() const;
    // Writes pending changes now, on the calling thread.
    void flushNow();

    // The file format, exposed for the reader's fuzz target and tests.
    static std::optional<Dict> decode(std::string_view fileText);
    static std::string encode(const Dict& values);

private:
    struct State;
    void scheduleFlush();

    SerialQueue* flushQueue_;
    // Shared with queued flushes, which may run after the store is gone.
    std::shared_ptr<State> state_;
};

}  // namespace ob::plat
