// Lists on SMB shares: saved servers (read once from the secret store, never written) give the
// login for an address on the same host and port; the core's SMB client copies the file.
#pragma once

#include "library/ListDownload.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob::plat {
class SecretStore;
}

namespace ob::Smb {

inline constexpr std::string_view kService = "io.orbeline.smb";

struct Server {
    std::string address;
    std::string name;
    std::string user;
    std::string pass;
    bool operator==(const Server&) const = default;
};

// The canonical address: "smb://", the host with its port unless that is 445, then share and
// path; none when the text is not a usable SMB address.
std::optional<std::string> normalize(std::string_view address);
// The lower-case host (and port) that matches addresses with saved servers.
std::string hostKey(std::string_view address);
// A saved server from its stored JSON record; none unless all four texts are there.
std::optional<Server> decodeServer(std::string_view json);
// Sorted by name (or host key when unnamed), as people read them.
void sortServers(std::vector<Server>& servers);

// The saved servers of the secret store, read on first use and kept for the process.
class SavedServers {
public:
    explicit SavedServers(plat::SecretStore* store) : store_(store) {}
    const std::vector<Server>& servers();
    std::optional<Server> server(std::string_view address);

private:
    plat::SecretStore* store_;
    std::mutex lock_;
    std::optional<std::vector<Server>> cache_;
};

// Copies the file of a typed address with the login of its saved server (blocking).
Outcome<SmbCopy> fetch(SavedServers& saved, const std::string& address, const std::filesystem::path& destination,
                       const std::string& stamp);

}  // namespace ob::Smb
