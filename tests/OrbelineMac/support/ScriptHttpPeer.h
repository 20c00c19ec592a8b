// A local HTTP peer written in Python (the list server, the preview peer): it serves a scratch
// folder under /files/, answers GET /seen?path=... with what it saw of a path, and prints its
// port as its first line. Each test program starts its peer once and keeps it to the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "peer_process.h"
#include "shell_quote.h"

namespace ob::test {

class ScriptHttpPeer {
public:
    const std::filesystem::path& www() const { return www_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    bool running() const { return port_ != 0; }

    // What the server saw of the last request for a path (its headers), and how many came.
    nlohmann::json seen(const std::string& path) const {
        testsupport::TcpClient client;
        if (!client.connect_to(static_cast<uint16_t>(port_))) return {};
        const std::string request = "GET /seen?path=" + path + " HTTP/1.0\r\n\r\n";
        client.send_all(reinterpret_cast<const uint8_t*>(request.data()), request.size());
        std::string answer;
        while (!client.closed()) {
            auto got = client.receive(5000);
            if (got.empty() && !client.closed()) break;
            answer.append(got.begin(), got.end());
        }
        const auto body = answer.find("\r\n\r\n");
        if (body == std::string::npos) return {};
        return nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
    }

    ScriptHttpPeer(const ScriptHttpPeer&) = delete;
    ScriptHttpPeer& operator=(const ScriptHttpPeer&) = delete;

protected:
    // Runs the script over a fresh folder <name>_www; its output goes to <name>.log beside it.
    ScriptHttpPeer(const std::string& script, std::string_view name) {
        www_ = scratch(std::string(name) + "_www");
        std::filesystem::create_directories(www_);
        const auto log = www_.parent_path() / (std::string(name) + ".log");
        std::filesystem::remove(log);
        process_.start("exec python3 " + testsupport::shell_quote(script) + " " + testsupport::shell_quote(www_), log.string());
        // The server prints its port first; wait for that line (or for the process to end).
        for (int i = 0; i < 20000 && process_.running(); ++i) {
            std::ifstream in(log);
            std::string line;
            if (std::getline(in, line) && !line.empty() && in.good()) {
                port_ = std::stoi(line);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (port_) testsupport::wait_for_port(static_cast<uint16_t>(port_), 10000);
    }

private:
    testsupport::ChildProcess process_;
    std::filesystem::path www_;
    int port_ = 0;
};

}  // namespace ob::test
