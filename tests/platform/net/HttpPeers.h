// Real servers for the HTTP client tests, each started on first use and stopped at exit: the
// Python peer (behaviours by path) and nginx (static files over HTTP and TLS, with a test CA
// made by openssl at start).
#pragma once

#include <filesystem>
#include <string>

namespace httppeers {

struct Python {
    int port = 0;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

struct Nginx {
    int port = 0;
    int tlsPort = 0;
    std::filesystem::path www;    // served files
    std::filesystem::path caPem;  // the authority that signed the server's certificate (localhost)
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string tlsUrl(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(tlsPort) + path;
    }
};

// Binds a TCP socket to a loopback port the OS picks, without listening; answers the port.
// With fdOut the socket stays open (nothing else can take the port, and connecting is refused);
// without, it is closed and the port was free a moment ago.
int bindLoopbackPort(int* fdOut = nullptr);

// Null when the peer could not start (the tests then fail with the reason in the log).
const Python* python();
const Nginx* nginx();

}  // namespace httppeers
