// The bundle pieces on their own: the manifest reader, the secure extraction's caps, the
// assessment and the version text.
#include "PlatTestSupport.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/bundle/BundleManifest.h"
#include "platform/bundle/ExtractZip.h"
#include "platform/bundle/PolicyCheck.h"
#include "platform/bundle/SwapDirs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ob::plat;

namespace {

// Views the string's characters as bytes without copying, so the span is valid only while the
// string is.
std::span<const uint8_t> bytes(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// A failed open gives a UniqueFd that holds -1, which the calls it is passed to then see.
UniqueFd openDir(const fs::path& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(BundleManifestTest, ReaderIsStrict) {
    const std::string file = R"({"path":"Contents/a","type":"file","mode":420,"size":1,"sha256":")" + std::string(64, 'a') + R"("})";
    const std::string link = R"({"path":"Contents/b","type":"symlink","mode":511,"target":"a"})";
    // Builds a manifest document around the given file entries. The default head has a numeric
    // version and a boolean distribution, which the last two bad cases vary one at a time.
    auto manifest = [](const std::string& files, const std::string& head = R"("bundleId":"io.orbeline.mac","version":101,"distribution":true)") {
        return "{" + head + R"(,"files":[)" + files + "]}";
    };
    // The good manifest lists Contents/a before Contents/b, which is sorted by path, and the
    // symlink's target is kept as text.
    const auto good = BundleManifest::parse(bytes(manifest(file + "," + link)));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->version, 101);
    ASSERT_NE(good->find("Contents/b"), nullptr);
    EXPECT_EQ(good->find("Contents/b")->target, "a");
    // Each entry must be refused. In order: out of sort, a path listed twice, a parent step, an
    // absolute path, an empty component, an uppercase digest, a negative size, a fractional mode,
    // an unknown type, a quoted version, a numeric distribution, a non-object, a truncated
    // document and empty input.
    for (const std::string& bad : {
             manifest(link + "," + file),                                            // not sorted
             manifest(file + "," + file),                                            // listed twice
             manifest(R"({"path":"../a","type":"file","mode":420,"size":1,"sha256":")" + std::string(64, 'a') + R"("})"),
             manifest(R"({"path":"/a","type":"file","mode":420,"size":1,"sha256":")" + std::string(64, 'a') + R"("})"),
             manifest(R"({"path":"a//b","type":"file","mode":420,"size":1,"sha256":")" + std::string(64, 'a') + R"("})"),
             manifest(R"({"path":"a","type":"file","mode":420,"size":1,"sha256":")" + std::string(64, 'A') + R"("})"),
             manifest(R"({"path":"a","type":"file","mode":420,"size":-1,"sha256":")" + std::string(64, 'a') + R"("})"),
             manifest(R"({"path":"a","type":"file","mode":420.5,"size":1,"sha256":")" + std::string(64, 'a') + R"("})"),
             manifest(R"({"path":"a","type":"device","mode":420})"),
             manifest(file, R"("bundleId":"io.orbeline.mac","version":"101","distribution":true)"),
             manifest(file, R"("bundleId":"io.orbeline.mac","version":101,"distribution":1)"),
             std::string("[]"), std::string("{"), std::string(""),
         }) {
        // Names the failing input in the report, since the loop runs one assertion for every case.
        SCOPED_TRACE(bad);
        EXPECT_FALSE(BundleManifest::parse(bytes(bad)));
    }
}

TEST(BundleInfoTest, VersionCodes) {
    EXPECT_EQ(parseVersionCode("101"), 101);
    EXPECT_EQ(parseVersionCode("+7"), 7);
    EXPECT_EQ(parseVersionCode("-3"), -3);
    // Both ends of the 64-bit range must parse exactly.
    EXPECT_EQ(parseVersionCode("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseVersionCode("-9223372036854775808"), INT64_MIN);
    // One past INT64_MAX must be refused, not wrapped; a sign alone, a doubled sign, a leading
    // space, a fraction and a hex prefix are also refused.
    for (const char* bad : {"", "+", "1.5", " 1", "9223372036854775808", "++1", "0x10"}) EXPECT_FALSE(parseVersionCode(bad)) << bad;
}

class ExtractTest : public ::testing::Test {
protected:
    fs::path work = plattest::workDir();

    // Writes a Python script that builds a deflated zip with zipfile. create_system 3 marks each
    // entry as Unix, so the high 16 bits of external_attr carry its mode. The body adds the
    // entries, and python3 must exit with 0.
    fs::path python(const std::string& name, const std::string& body) {
        const fs::path zip = work / name;
        const fs::path script = work / (name + ".py");
        std::ofstream(script) << "import sys, zipfile, stat\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                              << "def add(n, mode, data=b'x'):\n    i = zipfile.ZipInfo(n); i.create_system = 3; i.external_attr = mode << 16\n"
                              << "    i.compress_type = zipfile.ZIP_DEFLATED; z.writestr(i, data)\n"
                              << body << "\nz.close()\n";
        EXPECT_EQ(plattest::run("python3 " + testsupport::shell_quote(script) + " " + testsupport::shell_quote(zip)), 0);
        return zip;
    }

    // Extracts into its own staging folder named after the zip's stem: "modes.zip" gives
    // staging-modes, which the modes test then reads. top receives the archive's top folder name
    // when it is given.
    BasicStatus<ExtractProblem> extract(const fs::path& zip, const ExtractLimits& limits, std::string* top = nullptr) {
        const fs::path staging = work / ("staging-" + zip.stem().string());
        fs::create_directories(staging);
        UniqueFd archive(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd dir = openDir(staging);
        return extractZipSecure(archive.get(), dir.get(), limits, top);
    }
};

TEST_F(ExtractTest, ModesAreTheEntriesOwnAndFoldersAre0755) {
    const fs::path zip = python("modes.zip", "add('A.app/Contents/bin/run', stat.S_IFREG | 0o750)\nadd('A.app/Contents/w', stat.S_IFREG | 0o666)");
    std::string top;
    ASSERT_TRUE(extract(zip, {}, &top));
    EXPECT_EQ(top, "A.app");
    const fs::path root = work / "staging-modes";
    EXPECT_EQ(fs::status(root / "A.app/Contents/bin/run").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(root / "A.app/Contents/w").permissions(), fs::perms(0666));
    // Contents is created with 0755 even though no entry names it or gives it a mode.
    EXPECT_EQ(fs::status(root / "A.app/Contents").permissions(), fs::perms(0755));
    // The assessment refuses what is writable by others, and execute bits nobody granted.
    BundleManifest manifest;
    UniqueFd bundle = openDir(root / "A.app");
    // The assessment reports one problem at a time, so each fix below moves it on to the next.
    // Here the 0666 file comes first.
    EXPECT_EQ(policyCheck(bundle.get(), manifest).error(), PolicyProblem::writableByOthers);
    fs::permissions(root / "A.app/Contents/w", fs::perms(0644));
    EXPECT_EQ(policyCheck(bundle.get(), manifest).error(), PolicyProblem::ungrantedExecute);
    ManifestEntry run;
    run.path = "Contents/bin/run";
    run.mode = 0750;
    manifest.files.push_back(run);
    // Once the manifest grants run its 0750, nothing is left to refuse.
    EXPECT_TRUE(policyCheck(bundle.get(), manifest));
    // With 1 as the third argument, the same bundle is refused as too large.
    EXPECT_EQ(policyCheck(bundle.get(), manifest, 1).error(), PolicyProblem::tooLarge);
}

TEST_F(ExtractTest, CapsOnEntriesAndBytes) {
    const fs::path many = python("many.zip", "for i in range(20): add('A.app/f%d' % i, stat.S_IFREG | 0o644)");
    // The limits are entries and then bytes: 20 entries against a cap of 10.
    EXPECT_EQ(extract(many, {10, 1 << 20}).error(), ExtractProblem::tooManyEntries);
    const fs::path big = python("big.zip", "add('A.app/zeros', stat.S_IFREG | 0o644, bytes(3 << 20))");
    // A 3 MiB file against a 1 MiB cap.
    EXPECT_EQ(extract(big, {100, 1 << 20}).error(), ExtractProblem::tooLarge);
}

// A deflate bomb that lies about its size is stopped by the count of written bytes.
TEST_F(ExtractTest, BombWithSmallDeclaredSizeStopsAtTheCap) {
    // 4 MiB of zeros deflates to very little, so the archive is small while the written file would
    // not be.
    const fs::path zip = python("bomb.zip", "add('A.app/zeros', stat.S_IFREG | 0o644, bytes(4 << 20))");
    // Declare 100 bytes in the local header and the central directory.
    ASSERT_EQ(plattest::run("python3 -c \"import struct,sys; p=sys.argv[1]; d=bytearray(open(p,'rb').read()); c=d.rfind(b'PK\\x01\\x02'); "
                            "l=struct.unpack_from('<I',d,c+42)[0]; struct.pack_into('<I',d,c+24,100); struct.pack_into('<I',d,l+22,100); "
                            "open(p,'wb').write(bytes(d))\" " + testsupport::shell_quote(zip)),
              0);
    // The bomb declares 100 bytes, but the 1 MiB byte cap has to stop it by counting the bytes
    // actually written.
    const auto status = extract(zip, {100, 1 << 20});
    ASSERT_FALSE(status);
    const fs::path file = work / "staging-bomb/A.app/zeros";
    // The file may be missing after the refusal; if it is left, it must not be larger than the 1
    // MiB cap.
    if (fs::exists(file)) EXPECT_LE(fs::file_size(file), uintmax_t(1 << 20));
}

TEST_F(ExtractTest, RemoveTreeNeverFollowsLinks) {
    const fs::path outside = work / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "x";
    fs::create_directories(work / "tree/a");
    // The tree holds a link to a folder outside it, and the link must be removed without its
    // target being entered.
    fs::create_directory_symlink(outside, work / "tree/a/link");
    UniqueFd dir = openDir(work);
    // removeTreeAt works from an open directory and a name, and returns 0 when the tree is gone.
    EXPECT_EQ(removeTreeAt(dir.get(), "tree"), 0);
    EXPECT_FALSE(fs::exists(work / "tree"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

}  // namespace
