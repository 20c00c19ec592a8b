/*
 * Wraps an OpenSSL SHA-256 digest context that the class owns through a unique_ptr. Hashing goes
 * through update and then finish, which also resets the context for reuse. Helpers hash one
 * buffer, hash a file read from its current position, and print digests as lowercase hex.
 */
#include "platform/crypto/Sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ob::plat {

namespace {

evp_md_ctx_st* startContext() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // A failed start aborts, so every constructed Sha256 holds a ready context.
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        std::fprintf(stderr, "Sha256: OpenSSL could not start a digest\n");
        std::abort();
    }
    return context;
}

}  // namespace

// The deleter is defined here, where the OpenSSL type is complete, because the header only
// forward-declares it.
void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(startContext()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
    EVP_DigestUpdate(context_.get(), text.data(), text.size());
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    // Re-initialising right after the final step lets the same object hash a new message without
    // being rebuilt.
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    return digest;
}

std::array<uint8_t, 32> Sha256::of(std::span<const uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string hexLower(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        // The high nibble comes first: 0x0f gives "0f".
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Result<std::string> sha256HexOfFile(int fd, size_t chunk) {
    Sha256 hash;
    // The buffer is never smaller than 4096 bytes, even when a smaller or zero chunk is asked for.
    std::vector<uint8_t> buffer(std::max<size_t>(chunk, 4096));
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read is retried; any other error returns errno, and the partial hash
            // is dropped.
            if (errno == EINTR) continue;
            return SysError{errno};
        }
        if (n == 0) break;
        hash.update(std::span(buffer.data(), size_t(n)));
    }
    return hexLower(hash.finish());
}

}  // namespace ob::plat
