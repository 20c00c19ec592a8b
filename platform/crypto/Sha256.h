// SHA-256 over OpenSSL's EVP interface.
#pragma once

#include "platform/base/Result.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ob::plat {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const uint8_t> bytes);
    void update(std::string_view text);
    // The digest; the object starts over afterwards.
    std::array<uint8_t, 32> finish();

    static std::array<uint8_t, 32> of(std::span<const uint8_t> bytes);

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// Lowercase hex, two digits a byte.
std::string hexLower(std::span<const uint8_t> bytes);

// The SHA-256 of what remains to be read from fd, as lowercase hex.
Result<std::string> sha256HexOfFile(int fd, size_t chunk = 1 << 20);

}  // namespace ob::plat
