// The installer service's test cases: bundles made by make-bundle.py whose "Orbeline" is the
// test client, archives packed and signed as a release does, and a client run per request.
#pragma once

#include "PlatTestSupport.h"
#include "test_hooks_required.h"
#include "bundle_files.h"

#include "platform/base/UniqueFd.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Sha256.h"
#include "updater/Service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;


namespace updatertest {

using plattest::run;

// Why a case skips in a tree without the test hooks (-DORBELINE_TEST_HOOKS=OFF).
inline constexpr const char* kNoTestKeys =
    "no throwaway keys sign the cases' bundles and releases";

inline std::string firstLine(std::string text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// The test client and the service, copied once per file system so bundles can hard-link them.
inline fs::path masters(const fs::path& root) {
    const fs::path folder = root / "masters";
    if (!fs::exists(folder / "OrbelineUpdater")) {
        fs::create_directories(folder);
        fs::copy_file(UPDATE_CLIENT_PATH, folder / "Orbeline", fs::copy_options::overwrite_existing);
        fs::copy_file(UPDATER_PATH, folder / "OrbelineUpdater", fs::copy_options::overwrite_existing);
        fs::permissions(folder / "Orbeline", fs::perms(0755));
        fs::permissions(folder / "OrbelineUpdater", fs::perms(0755));
    }
    return folder;
}

inline std::string infoJson(int64_t code) {
    return nlohmann::json{{"CFBundleIdentifier", "io.orbeline.mac"},
                          {"CFBundleShortVersionString", "1." + std::to_string(code)},
                          {"CFBundleVersion", std::to_string(code)}}
        .dump();
}

inline void sign(const fs::path& bundle, const std::string& flags = "", const fs::path& key = fs::path(TEST_KEY_DIR) / "bundle.pem") {
    ASSERT_EQ(run("python3 " + quoted(MAKE_BUNDLE) + " sign " + quoted(bundle) + " --key " + quoted(key) + " " + flags), 0);
}

// An installed bundle whose programs are the real client and service.
inline fs::path makeInstalled(const fs::path& folder, int64_t code, const fs::path& root) {
    const fs::path bundle = folder / "Orbeline.app";
    const fs::path bin = bundle / "Contents" / "bin";
    fs::create_directories(bin);
    const fs::path from = masters(root);
    for (const char* name : {"Orbeline", "OrbelineUpdater"}) {
        std::error_code error;
        fs::create_hard_link(from / name, bin / name, error);
        if (error) fs::copy_file(from / name, bin / name);
    }
    writeFile(bundle / "Contents" / "Info.json", infoJson(code));
    writeFile(bundle / "Contents" / "Resources" / "en.txt", "old\n");
    sign(bundle);
    return bundle;
}

// A new bundle of small files: the service never runs what it installs.
inline fs::path makeNew(const fs::path& folder, int64_t code, const std::string& name = "Orbeline.app") {
    const fs::path bundle = folder / name;
    writeFile(bundle / "Contents" / "Info.json", infoJson(code));
    writeFile(bundle / "Contents" / "bin" / "Orbeline", "#!/bin/sh\necho new " + std::to_string(code) + "\n", fs::perms(0755));
    writeFile(bundle / "Contents" / "bin" / "OrbelineUpdater", "new service\n", fs::perms(0755));
    writeFile(bundle / "Contents" / "Resources" / "en.txt", "new\n");
    writeFile(bundle / "Contents" / "lib" / "libfoo.so.1", "library\n");
    fs::create_symlink("libfoo.so.1", bundle / "Contents" / "lib" / "libfoo.so");
    return bundle;
}

struct Release {
    std::string sha256;
    int64_t size = 0;
    std::string signature;
};

// The feed's digest, size and signature of an archive, signed here with the release key as
// make-bundle.py's "release" does (it is exercised once below; here it would cost a Python start
// per case).
inline Release release(const fs::path& zip, int64_t code, const fs::path& key = fs::path(TEST_KEY_DIR) / "release.pem") {
    Release r;
    ob::plat::UniqueFd fd(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    r.sha256 = ob::plat::sha256HexOfFile(fd.get()).value();
    r.size = int64_t(fs::file_size(zip));
    const std::string text = ob::updater::updateText(code, r.sha256, r.size);
    FILE* pem = fopen(key.c_str(), "r");
    EVP_PKEY* pkey = pem ? PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
    if (pem) fclose(pem);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    uint8_t signature[64];
    size_t length = sizeof signature;
    const bool signedOk = pkey && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                          EVP_DigestSign(context, signature, &length, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    EXPECT_TRUE(signedOk);
    r.signature = ob::plat::base64Encode(std::span(signature, length));
    return r;
}

struct Case {
    fs::path root;     // the folder holding the installed bundle
    fs::path app;      // the installed bundle
    fs::path src;      // where new bundles are made
    fs::path cache;    // XDG_CACHE_HOME of the service
};

inline Case freshCase(const fs::path& root) {
    Case c;
    c.root = root / "place";
    c.src = root / "src";
    c.cache = root / "cache";
    fs::create_directories(c.root);
    fs::create_directories(c.src);
    fs::create_directories(c.cache);
    c.app = makeInstalled(c.root, 100, root);
    return c;
}

// Runs the bundle's client with the request; answers the reply line.
inline std::string install(const Case& c, const fs::path& zip, int64_t code, const Release& r, const fs::path& app,
                    const fs::path& client = {}, const std::string& environment = {}) {
    const fs::path program = client.empty() ? c.app / "Contents" / "bin" / "Orbeline" : client;
    std::string out;
    run("env -i " + environment + " HOME=" + quoted(c.root.parent_path()) + " PATH=/usr/bin:/bin XDG_CACHE_HOME=" + quoted(c.cache) + " XDG_STATE_HOME=" + quoted(c.root.parent_path() / "state") + " " + quoted(program) + " " + quoted(zip) +
            " " + std::to_string(code) + " " + r.sha256 + " " + std::to_string(r.size) + " " + testsupport::shell_quote(r.signature) + " " + quoted(app) +
            " 2>/dev/null",
        &out);
    return firstLine(out);
}

// Nothing but the bundle beside it and nothing in the caches folder.
inline void expectNothingLeft(const Case& c) {
    for (const auto& item : fs::directory_iterator(c.root)) EXPECT_EQ(item.path().filename(), "Orbeline.app");
    // The service makes its caches folder; nothing may stay inside it.
    const fs::path caches = c.cache / "io.orbeline.mac";
    if (fs::exists(caches))
        for (const auto& item : fs::recursive_directory_iterator(caches)) ADD_FAILURE() << "left in caches: " << item.path();
}

inline std::string installedVersion(const Case& c) {
    std::ifstream in(c.app / "Contents" / "Info.json");
    return nlohmann::json::parse(in)["CFBundleVersion"];
}

// bsdtar packs the cases' archives (a Python start per case would dominate the run); the good
// case packs with make-bundle.py's own zip.
inline fs::path zipOf(const fs::path& bundle, const fs::path& out) {
    fs::remove(out);
    EXPECT_EQ(run("cd " + quoted(bundle.parent_path()) + " && bsdtar --format zip -cf " + quoted(out) + " " + quoted(bundle.filename())), 0);
    return out;
}

// The raw 32-byte public half of a PEM key of the build tree.
inline std::array<uint8_t, 32> publicKey(const fs::path& pem) {
    std::array<uint8_t, 32> key{};
    FILE* file = fopen(pem.c_str(), "r");
    EVP_PKEY* pkey = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) fclose(file);
    size_t length = key.size();
    EXPECT_TRUE(pkey && EVP_PKEY_get_raw_public_key(pkey, key.data(), &length) == 1 && length == key.size()) << pem;
    EVP_PKEY_free(pkey);
    return key;
}

inline std::array<uint8_t, 32> bundleKey() { return publicKey(fs::path(TEST_KEY_DIR) / "bundle.pem"); }

// The service of the case run inside the test's own process, with the build tree's keys.
inline ob::updater::ServiceConfig inProcessConfig(const Case& c) {
    ob::updater::ServiceConfig config;
    config.ownBundle = fs::canonical(c.app);
    config.caches = c.cache / "io.orbeline.mac";
    config.releaseKey = publicKey(fs::path(TEST_KEY_DIR) / "release.pem");
    config.bundleKey = bundleKey();
    return config;
}

inline ob::plat::InstallRequest requestFor(const Case& c, const fs::path& zip, int64_t code, const Release& r) {
    ob::plat::InstallRequest request;
    request.zip = zip.string();
    request.code = code;
    request.sha256 = r.sha256;
    request.size = r.size;
    request.signature = r.signature;
    request.app = fs::canonical(c.app).string();
    return request;
}

// A signed bundle of version code packed as a release does, with its release signature.
inline std::pair<fs::path, Release> signedArchive(const Case& c, int64_t code) {
    const fs::path fresh = makeNew(c.src / ("v" + std::to_string(code)), code);
    sign(fresh);
    const fs::path zip = zipOf(fresh, c.src / ("Orbeline-" + std::to_string(code) + ".zip"));
    return {zip, release(zip, code)};
}

}  // namespace updatertest
