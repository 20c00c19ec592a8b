// What a core operation gives back on the application side: a value, the core's own error
// answer (CoreError), or an answer that did not have the expected shape (DecodingError).
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/base/Result.h"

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

// A value, or the failure that stopped the operation.
template <class T>
class CoreResult : public plat::Result<T, CoreFailure> {
    using Base = plat::Result<T, CoreFailure>;

public:
    CoreResult(T value) : Base(std::move(value)) {}
    CoreResult(CoreFailure failure) : Base(std::move(failure)) {}
    CoreResult(CoreError error) : Base(CoreFailure(std::move(error))) {}
    CoreResult(DecodingError error) : Base(CoreFailure(std::move(error))) {}

    const CoreError* coreError() const { return this->ok() ? nullptr : std::get_if<CoreError>(&this->error()); }
    const DecodingError* decodingError() const {
        return this->ok() ? nullptr : std::get_if<DecodingError>(&this->error());
    }
    // Only valid when !ok().
    const CoreFailure& failure() const { return this->error(); }
};

}  // namespace ob
