// The preview and logo tests' HTTP peer (preview_peer.py), started once per test program, and
// channels made by the ffmpeg program once per build tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "peer_process.h"

namespace ob::test {

class PreviewPeer {
public:
    static PreviewPeer& shared() {
        static PreviewPeer peer;
        return peer;
    }
    const std::filesystem::path& www() const { return www_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    bool running() const { return port_ != 0; }

    // The last request the server saw for a path, with its headers, and how many came.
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

    // Links (or copies) a file into the served folder under a name.
    std::string serve(const std::filesystem::path& file, const std::string& name) const {
        std::error_code error;
        std::filesystem::remove(www_ / name, error);
        std::filesystem::create_hard_link(file, www_ / name, error);
        if (error) std::filesystem::copy_file(file, www_ / name, std::filesystem::copy_options::overwrite_existing);
        return url("/files/" + name);
    }

private:
    PreviewPeer() {
        www_ = scratch("preview_peer_www");
        std::filesystem::create_directories(www_);
        const auto log = www_.parent_path() / "preview_peer.log";
        std::filesystem::remove(log);
        process_.start("exec python3 " + std::string(ORBELINE_SOURCE_DIR) +
                           "/tests/OrbelineMac/previews/preview_peer.py " + www_.string(),
                       log.string());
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

    testsupport::ChildProcess process_;
    std::filesystem::path www_;
    int port_ = 0;
};

}  // namespace ob::test
