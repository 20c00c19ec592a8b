// What a core operation gives back on the application side: a value, the core's own error
// answer (CoreError), or an answer that did not have the expected shape (DecodingError).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ob {

// The error answer {"error": message} of a core entry, or "内核返回空" for a missing answer.
struct CoreError {
    std::string message;

    // The message in the current interface language, translated each time it is asked for.
    std::string localizedDescription() const;

    friend bool operator==(const CoreError&, const CoreError&) = default;
};

// An answer whose JSON did not match the record it was read as; never a CoreError.
struct DecodingError {
    std::string detail;  // for diagnostics: which record did not fit

    std::string localizedDescription() const;

    friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

using CoreFailure = std::variant<CoreError, DecodingError>;

std::string localizedDescription(const CoreFailure& failure);

template <class T>
class CoreResult {
public:
    CoreResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    CoreResult(CoreError error) : state_(std::in_place_index<1>, std::move(error)) {}
    CoreResult(DecodingError error) : state_(std::in_place_index<2>, std::move(error)) {}
    CoreResult(CoreFailure failure)
        : state_(std::holds_alternative<CoreError>(failure)
                     ? State(std::in_place_index<1>, std::get<CoreError>(std::move(failure)))
                     : State(std::in_place_index<2>, std::get<DecodingError>(std::move(failure)))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T* operator->() const { return &value(); }
    const T& operator*() const& { return value(); }

    const CoreError* coreError() const { return std::get_if<1>(&state_); }
    const DecodingError* decodingError() const { return std::get_if<2>(&state_); }

    // The failure; only valid when !ok().
    CoreFailure failure() const {
        if (const CoreError* error = coreError()) return *error;
        return std::get<2>(state_);
    }

private:
    using State = std::variant<T, CoreError, DecodingError>;
    State state_;
};

}  // namespace ob
