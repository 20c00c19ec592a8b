// Passwords inside source addresses (Xtream Codes accounts, smb://user:pass@ addresses) are
// kept in the secret store; the stored address carries none, and the full address is built
// again only when a request is made.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ob {

// The part of the secret store the library needs: one password per source id.
class SecretStoreSeam {
public:
    virtual ~SecretStoreSeam() = default;
    virtual std::optional<std::string> password(std::string_view sourceID) = 0;
    virtual void keep(std::string_view sourceID, const std::string& password) = 0;
    virtual void forget(std::string_view sourceID) = 0;
};

// Keeps passwords for the life of the process; used when no secret store is given.
class MemorySecrets : public SecretStoreSeam {
public:
    std::optional<std::string> password(std::string_view sourceID) override;
    void keep(std::string_view sourceID, const std::string& password) override;
    void forget(std::string_view sourceID) override;

private:
    std::map<std::string, std::string, std::less<>> passwords_;
};

struct SplitAddress {
    std::string address;                  // without the password
    std::optional<std::string> password;  // as written in the address
};

// Takes the password out of an smb:// address's user information or an Xtream Codes
// account's "password=" parameter; other addresses come back unchanged.
SplitAddress splitSecret(std::string_view address);
// Puts a kept password back where splitSecret took it out.
std::string withSecret(std::string_view address, std::string_view password);

}  // namespace ob

namespace ob::plat {
class SecretStore;
class SerialQueue;
}

namespace ob {

// Source passwords in the desktop's secret store (service "io.orbeline.source", account = source
// id). Known passwords are kept in memory so requests need no D-Bus round trip; writes go to
// the store on the given worker queue.
class PlatformSecrets : public SecretStoreSeam {
public:
    PlatformSecrets(plat::SecretStore& store, plat::SerialQueue& worker) : store_(store), worker_(worker) {}
    std::optional<std::string> password(std::string_view sourceID) override;
    void keep(std::string_view sourceID, const std::string& password) override;
    void forget(std::string_view sourceID) override;

private:
    plat::SecretStore& store_;
    plat::SerialQueue& worker_;
    MemorySecrets known_;
};

}  // namespace ob
