// Saved passwords: the desktop's Secret Service through libsecret, or, where none runs, a 0600
// file in the application's 0700 support folder so sources keep working without a keyring.
// Calls block (D-Bus round trips); run them on a worker queue, never on the main thread.
#pragma once

#include "platform/base/Bytes.h"
#include "platform/base/Result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ob::plat {

// Secret bytes that are wiped from memory when released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
    explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(Bytes&& bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

private:
    void wipe();
    Bytes bytes_;
};

struct SecretItem {
    std::string account;
    std::string label;
    SecretBytes secret;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Every item of the service, in no particular order.
    virtual Result<std::vector<SecretItem>> findAll(std::string_view service) = 0;
    virtual Result<std::optional<SecretBytes>> lookup(std::string_view service, std::string_view account) = 0;
    // Adds the item or replaces the one with the same service and account.
    virtual Status store(std::string_view service, std::string_view account, std::string_view label,
                         const SecretBytes& secret) = 0;
    virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service when one answers on the session bus, else the file store at fallbackFile.
std::unique_ptr<SecretStore> makeSecretStore(const std::filesystem::path& fallbackFile);

// Only the Secret Service; nullptr when none answers.
std::unique_ptr<SecretStore> makeSecretServiceStore();

// The fallback: a JSON file of 0600 written atomically.
std::unique_ptr<SecretStore> makeFileSecretStore(const std::filesystem::path& file);

}  // namespace ob::plat
