// A library on a temporary settings file and folders, with a hand-run main queue; lists are
// written as M3U files and parsed by the real core.
#pragma once

#include "library/Library.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "AppTestSupport.h"
#include "StoredSource.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <orbeline/ffi.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace ob::testing {

struct M3UChannel {
    std::string name;
    std::string group;
    std::string url;
};

// The address of the first channel the core holds in a slot, empty when none.
inline std::string coreFirstURL(uint32_t slot) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    char* answer = ffi_catchup_resolve(static_cast<int32_t>(slot << 24), now - 7200, now - 3600, now, 0);
    if (!answer) return {};
    auto json = nlohmann::json::parse(answer, nullptr, false);
    ffi_free_string(answer);
    if (!json.is_object() || !json.contains("url") || !json["url"].is_string()) return {};
    std::string url = json["url"];
    return url.substr(0, url.find("?replay"));
}

inline std::string m3u(const std::vector<M3UChannel>& channels) {
    std::string text = "#EXTM3U\n";
    for (const auto& c : channels) {
        text += "#EXTINF:-1";
        // A replay template lets tests ask the core which list a slot holds.
        text += " catchup=\"append\" catchup-days=\"7\" catchup-source=\"?replay\"";
        if (!c.group.empty()) text += " group-title=\"" + c.group + "\"";
        text += "," + c.name + "\n" + c.url + "\n";
    }
    return text;
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = test::scratch(std::string("library_") + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "support");
        std::filesystem::create_directories(root / "cache");
        defaults = std::make_unique<plat::Defaults>(root / "defaults.json", &flushQueue);
    }
    void TearDown() override {
        if (library) settle();
        library.reset();
    }

    Library& make() {
        library.reset();
        ++librariesMade;
        prefs = std::make_unique<Prefs>(*defaults);
        library = std::make_unique<Library>(
            Library::Config{defaults.get(), root / "support", root / "cache", &secrets, {}, prefs.get()});
        recordChanges();
        return *library;
    }

    // Records in `told`, in order, each change of a tracked field that observers are told of.
    void recordChanges() {
        using Read = void (*)(const Library&);
        static const std::pair<const char*, Read> fields[] = {
            {"profiles", [](const Library& l) { (void)l.profiles(); }},
            {"activeID", [](const Library& l) { (void)l.activeID(); }},
            {"loadedID", [](const Library& l) { (void)l.loadedID(); }},
            {"updating", [](const Library& l) { (void)l.updating(); }},
            {"playlist", [](const Library& l) { (void)l.playlist(); }},
            {"loaded", [](const Library& l) { (void)l.loaded(); }},
            {"lines", [](const Library& l) { (void)l.lines(); }},
            {"favorites", [](const Library& l) { (void)l.favorites(); }},
            {"chosenLines", [](const Library& l) { (void)l.chosenLines(); }},
            {"hiddenGroups", [](const Library& l) { (void)l.hiddenGroups(); }},
            {"manualVersion", [](const Library& l) { (void)l.manualVersion(); }},
            {"epgVersion", [](const Library& l) { (void)l.epgVersion(); }},
            {"epgUpdated", [](const Library& l) { (void)l.epgUpdated(); }},
            {"epgURL", [](const Library& l) { (void)l.epgURL(); }},
            {"lastChannelKey", [](const Library& l) { (void)l.lastChannelKey(); }},
            {"lastPlayed", [](const Library& l) { (void)l.lastPlayed(); }},
            {"shownSources", [](const Library& l) { (void)l.shownSources(); }},
            {"sourceFold", [](const Library& l) { (void)l.sourceFold(); }},
            {"sourcesVersion", [](const Library& l) { (void)l.sourcesVersion(); }},
            {"sourceFavoritesVersion", [](const Library& l) { (void)l.sourceFavoritesVersion(); }},
        };
        for (const auto& [name, read] : fields) recordField(name, read);
    }
    void recordField(std::string name, void (*read)(const Library&)) {
        // The library is told by the count made, not its address: a library made again may take
        // the freed one's address.
        const int observed = librariesMade;
        // Observation is one-shot: each delivery records the field and arms the next one.
        withObservationTracking([this, read] { read(*library); },
                                [this, observed, name, read] {
                                    if (!library || librariesMade != observed) return;
                                    told.push_back(name);
                                    recordField(name, read);
                                });
    }

    // Runs main-queue work until the condition holds (parse jobs run on their own thread).
    template <class Condition>
    bool until(Condition condition, int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            main.runPending();
            if (condition()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    void settle() { ASSERT_TRUE(until([&] { return library->pendingParseJobs() == 0; })); }

    std::filesystem::path writeList(const std::string& name, const std::string& text) {
        const auto path = root / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A stored source with its list file in place.
    Profile storeSource(const std::string& name, const std::optional<std::string>& text,
                        Profile::Kind kind = Profile::Kind::subscription) {
        return test::storeSource(*defaults, stored, root, name, text, kind);
    }
    void loadActive() {
        bool done = false;
        library->loadActive([&] { done = true; });
        ASSERT_TRUE(until([&] { return done; }));
    }

    std::filesystem::path root;
    // Settings files are written on their own queue, as in the application.
    plat::SerialQueue flushQueue{"orbeline.work", plat::Priority::utility};
    std::unique_ptr<plat::Defaults> defaults;
    plat::FakeClock clock;
    plat::ManualMainQueue main{clock};
    MemorySecrets secrets;
    std::unique_ptr<Prefs> prefs;
    std::unique_ptr<Library> library;
    int librariesMade = 0;
    std::vector<Profile> stored;
    std::vector<std::string> told;
};

}  // namespace ob::testing
