// A private Samba smbd on a loopback port, with its own configuration, state and shares,
// for the SMB client's tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "socket_folder.h"
#include "shell_quote.h"

namespace testsupport {

struct SmbServerConfig {
    std::string minProtocol;  // e.g. "SMB2_02"; empty keeps smbd's default
    std::string maxProtocol;
    bool signingMandatory = false;
    bool guestAllowed = true;
    uint32_t maxCredits = 0;  // smbd's credit limit per connection; 0 keeps its default
};

class SmbServer {
public:
    // Writes the configuration under dir, adds the test user and starts smbd. Answers null
    // with the reason in why when smbd cannot run here.
    static std::unique_ptr<SmbServer> start(const std::filesystem::path& dir, const SmbServerConfig& config,
                                            std::string& why);
    ~SmbServer();
    SmbServer(const SmbServer&) = delete;
    SmbServer& operator=(const SmbServer&) = delete;

    uint16_t port() const { return port_; }
    // "smb://127.0.0.1:<port>/" followed by rest.
    std::string address(const std::string& rest = "") const;
    const std::filesystem::path& userShare() const { return userShare_; }    // share "user"
    const std::filesystem::path& guestShare() const { return guestShare_; }  // share "guest"
    const std::filesystem::path& configFile() const { return configFile_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // Runs smbclient against the server as the test user, with extra command-line options;
    // answers its exit status.
    int smbclient(const std::string& service, const std::string& commands, std::string* out,
                  const std::string& options = "") const;
    // Stops smbd and its helpers at once; connections in progress end. Safe to call twice.
    void stop();

private:
    SmbServer() = default;
    void stop_helpers() const;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::filesystem::path dir_, configFile_, userShare_, guestShare_;
    std::optional<SocketFolder> state_;  // smbd's private, state, lock, ... folders
    std::string user_, password_ = "Orbeline-pw1";
};

}  // namespace testsupport
