// Results of platform calls: a value or an error number, never an exception.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace ob::plat {

// An operating-system failure: the errno value the failing call set.
struct SysError {
    int number = 0;
    friend bool operator==(const SysError&, const SysError&) = default;
};

template <class T, class E = SysError>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// Success, or the error of the first step that failed.
template <class E = SysError>
class BasicStatus {
public:
    BasicStatus() = default;
    BasicStatus(E error) : error_(std::move(error)) {}
    static BasicStatus success() { return {}; }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

using Status = BasicStatus<SysError>;

}  // namespace ob::plat
