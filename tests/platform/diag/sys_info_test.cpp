// The device facts read from fixture files laid out as a system's own.
#include "platform/diag/SysInfo.h"

#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using ob::plat::osReleasePrettyName;
using ob::plat::readSysInfo;

// Parent directories are made first, so a fixture path nested as deep as sys/class/dmi/id can be
// written under a fresh work directory.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// readSysInfo treats root as the top of the tree, so etc/os-release and the dmi product_name are
// read from under the work directory, and the trailing newline of product_name is dropped from the
// model.
TEST(SysInfo, ReadsTheModelAndTheSystemName) {
    const fs::path root = plattest::workDir();
    write(root / "sys/class/dmi/id/product_name", "ThinkPad X1 Carbon\n");
    write(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    const auto info = readSysInfo(root);
    EXPECT_EQ(info.model, "ThinkPad X1 Carbon");
    EXPECT_EQ(info.systemName, "Debian GNU/Linux 12 (bookworm)");
    // No fixture supplies processor or memory figures, so these checks ask only for plausible
    // positive values.
    EXPECT_GE(info.processors, 1);
    EXPECT_GT(info.memoryBytes, 0u);
}

// Without etc/os-release the name comes from usr/lib/os-release, a single-quoted value is
// accepted, and a missing product_name gives an empty model rather than a failure.
TEST(SysInfo, FallsBackAndStaysEmptyWithoutFiles) {
    const fs::path root = plattest::workDir();
    write(root / "usr/lib/os-release", "PRETTY_NAME='Fedora Linux 39'\n");
    const auto info = readSysInfo(root);
    EXPECT_EQ(info.model, "");
    EXPECT_EQ(info.systemName, "Fedora Linux 39");
}

TEST(SysInfo, PrettyNameForms) {
    // The value may be bare; a double-quoted value has its backslash escapes undone and a CRLF
    // ending dropped.
    EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=Arch"), "Arch");
    EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=\"A \\\"quoted\\\" name\"\r\n"), "A \"quoted\" name");
    // A text without a PRETTY_NAME key, and the empty text, both give an empty name.
    EXPECT_EQ(osReleasePrettyName("NAME=x\n"), "");
    // The control byte does not appear in the result.
    EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=\"bad\x01\"\n"), "bad");
    EXPECT_EQ(osReleasePrettyName(""), "");
}

}  // namespace
