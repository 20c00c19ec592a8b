// A folder of this test process served over HTTP for a whole suite by the engine tests' stream
// server, which logs every request it answers: the engine and player tests fill it with streams
// made by ffmpeg and play from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "peer_process.h"
#include "stream_server.h"

namespace ob::test {

class ServedFolder {
public:
    struct Request {
        std::string path;
        nlohmann::json headers;
    };

    // Makes the folder (scratch(name)); start() once it holds what the suite plays.
    explicit ServedFolder(const std::string& name) : folder_(scratch(name)) {}

    // Starts the server over the folder; false when it did not come up.
    bool start() {
        port_ = testsupport::start_stream_server(server_, folder_, folder_ / "server.log");
        return port_ != 0;
    }

    const std::filesystem::path& folder() const { return folder_; }
    uint16_t port() const { return port_; }
    // The address of a path below the folder ("hls/index.m3u8").
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

    // The requests answered since the last forgetRequests(), in order.
    std::vector<Request> requests() const {
        std::vector<Request> seen;
        std::ifstream log(folder_ / "requests.log");
        for (std::string line; std::getline(log, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object()) seen.push_back({entry["path"].get<std::string>(), entry["headers"]});
        }
        return seen;
    }
    void forgetRequests() const { std::filesystem::remove(folder_ / "requests.log"); }

private:
    std::filesystem::path folder_;
    testsupport::ChildProcess server_;
    uint16_t port_ = 0;
};

}  // namespace ob::test
