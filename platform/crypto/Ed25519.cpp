/*
 * Checks an Ed25519 signature through OpenSSL's one-shot EVP verify, building a public key from
 * the raw 32 bytes. Any failure, whether a wrong signature length, a rejected key or a context
 * that cannot be set up, gives false.
 */
#include "platform/crypto/Ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace ob::plat {

bool ed25519Verify(std::span<const uint8_t, 32> key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
    // Rejected before OpenSSL is called.
    if (sig.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    // A key OpenSSL does not accept makes the signature false rather than an error.
    if (!publicKey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) return false;
    // Ed25519 is one-shot: the whole message goes to a single verify call.
    return EVP_DigestVerify(context.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace ob::plat
