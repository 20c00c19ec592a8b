// A library with its source loader on a hand-run main queue and fake clock, real HTTP on the
// network queue, and the list server (list_peer.py) started once per test program.
#pragma once

#include "library_fixture.h"
#include "library/SourceLoader.h"
#include "ScriptHttpPeer.h"
#include "platform/net/HttpClient.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace ob::testing {

// The list server (list_peer.py).
class ListPeer : public test::ScriptHttpPeer {
public:
    static ListPeer& shared() {
        static ListPeer peer;
        return peer;
    }

private:
    ListPeer() : ScriptHttpPeer(std::string(ORBELINE_LOADER_TEST_DIR) + "/list_peer.py", "list_peer") {}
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
