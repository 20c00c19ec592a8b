// The diagnostics tests' HTTPS peer (upload_peer.py): started once per program, stopped at exit.
// It names its CA in OB_TEST_CA, and keeps what it received in its folder.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ob::test {

class UploadPeer {
public:
    // Null when the peer did not start within ten seconds.
    static UploadPeer* shared(const std::filesystem::path& folder) {
        static UploadPeer peer(folder);
        return peer.port_ ? &peer : nullptr;
    }
    ~UploadPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (closedFd_ >= 0) ::close(closedFd_);
    }

    // A base address whose answers follow the mode ("ok", "s503", "reset", "stall", ...).
    std::string base(const std::string& mode) const {
        return "https://localhost:" + std::to_string(port_) + "/" + mode;
    }
    // A base address on a loopback port that refuses connections.
    std::string closedBase() const { return "https://127.0.0.1:" + std::to_string(closedPort_) + "/closed"; }
    std::string host() const { return "localhost:" + std::to_string(port_); }
    const std::filesystem::path& folder() const { return folder_; }

    // The POSTs received so far, in order.
    std::vector<nlohmann::json> requests(const char* log = "requests.jsonl") const {
        std::vector<nlohmann::json> found;
        std::ifstream in(folder_ / log);
        for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line));
        return found;
    }
    void forget() const {
        std::filesystem::remove(folder_ / "requests.jsonl");
        std::filesystem::remove(folder_ / "promo-requests.jsonl");
    }

private:
    explicit UploadPeer(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        const std::string script = std::string(ORBELINE_DIAG_TEST_DIR) + "/upload_peer.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test program that dies takes its peer with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execlp("python3", "python3", script.c_str(), folder_.c_str(), nullptr);
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(folder_ / "port");
            if (in >> port_) break;
            port_ = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::setenv("OB_TEST_CA", (folder_ / "ca.pem").c_str(), 1);
        // Bound but never listening: connecting there is refused at once.
        closedFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(closedFd_, reinterpret_cast<sockaddr*>(&address), size);
        ::getsockname(closedFd_, reinterpret_cast<sockaddr*>(&address), &size);
        closedPort_ = ntohs(address.sin_port);
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
    int closedFd_ = -1;
    int closedPort_ = 0;
};

}  // namespace ob::test
