// A library with its source loader on a hand-run main queue and fake clock, real HTTP on the
// network queue, and the list server (list_peer.py) started once per test program.
#pragma once

#include "library_fixture.h"
#include "library/SourceLoader.h"
#include "peer_process.h"
#include "platform/net/HttpClient.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace ob::testing {

class ListPeer {
public:
    static ListPeer& shared() {
        static ListPeer peer;
        return peer;
    }
    const std::filesystem::path& www() const { return www_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    bool running() const { return port_ != 0; }

    // What the server saw of the last request for a path, and how many came.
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

private:
    ListPeer() {
        www_ = test::scratch("list_peer_www");
        std::filesystem::create_directories(www_);
        const auto log = www_.parent_path() / "list_peer.log";
        std::filesystem::remove(log);
        process_.start("exec python3 " + std::string(ORBELINE_LOADER_TEST_DIR) + "/list_peer.py " + www_.string(),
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

class LoaderTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        clock.setWall(std::chrono::system_clock::now());
        ASSERT_TRUE(peer().running()) << "the list server did not start";
    }
    void TearDown() override {
        if (library) settle();
        loader.reset();
        LibraryTest::TearDown();
    }

    ListPeer& peer() { return ListPeer::shared(); }

    SourceLoader& makeLoader() {
        if (!library) make();
        loader = std::make_unique<SourceLoader>(
            SourceLoader::Config{library.get(), &http, &worker, &clock, smbSecrets});
        return *loader;
    }

    // Serves a file under /files/ and answers its address.
    std::string serve(const std::string& name, const std::string& text) {
        std::ofstream(peer().www() / name, std::ios::binary | std::ios::trunc) << text;
        return peer().url("/files/" + name);
    }

    Outcome<Download> download(DownloadRequest request) {
        std::optional<Outcome<Download>> got;
        loader->downloads().start(std::move(request), [&](Outcome<Download> outcome) { got = std::move(outcome); });
        EXPECT_TRUE(until([&] { return got.has_value(); }));
        return got.value_or(Outcome<Download>{std::nullopt, CoreError{"no answer"}});
    }

    void refresh(const std::string& id, bool force = false) {
        bool done = false;
        loader->refresh(id, force, [&] { done = true; });
        // A refresh started by loading the active source may be the one running.
        ASSERT_TRUE(until([&] { return done && library->updating().empty(); }));
        settle();
    }

    // Files the downloads left in the private temporary folder.
    size_t leftovers() {
        std::error_code error;
        size_t count = 0;
        for (auto it = std::filesystem::directory_iterator(root / "cache" / "tmp", error);
             !error && it != std::filesystem::directory_iterator(); ++it)
            ++count;
        return count;
    }

    std::string listText(const std::string& id) { return test::readFile(library->listFile(id)); }

    plat::SerialQueue net{"orbeline.net"};
    plat::HttpClient http{net};
    plat::WorkerPool worker{"orbeline.work", 2, plat::Priority::utility};
    plat::SecretStore* smbSecrets = nullptr;
    std::unique_ptr<SourceLoader> loader;
};

}  // namespace ob::testing
