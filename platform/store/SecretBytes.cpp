#include "platform/store/SecretStore.h"

#include <openssl/crypto.h>

namespace ob::plat {

void SecretBytes::wipe() {
    // Cleared through OpenSSL so the compiler cannot drop the stores as dead.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.wipe();
    }
    return *this;
}

}  // namespace ob::plat
