// Bodies written and hashed off the receiving thread: every byte lands in order, the digest is
// the digest of those bytes, and a failed write is reported rather than a digest.
#include "library/BodyFile.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <random>

using namespace ob;

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(static_cast<uint32_t>(size));
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

std::vector<uint8_t> readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BodyFile, WritesAndHashesEveryByteInOrder) {
    const auto file = test::scratch("body_file") / "body";
    std::filesystem::create_directories(file.parent_path());
    // Empty, one byte, around one buffer and many buffers (more than may wait at once), fed in
    // chunk sizes that straddle the buffer edges.
    const struct {
        size_t size;
        size_t chunk;
    } cases[] = {{0, 1}, {1, 1}, {1048575, 4096}, {1048576, 1048576}, {1048577, 100000},
                 {9 * 1024 * 1024 + 17, 262144}, {3 * 1024 * 1024, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto bytes = pattern(c.size);
        BodyFile body(plat::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
        for (size_t at = 0; at < bytes.size(); at += c.chunk)
            body.append(std::span(bytes).subspan(at, std::min(c.chunk, bytes.size() - at)));
        const auto digest = body.finish();
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, plat::Sha256::of(bytes));
        EXPECT_FALSE(body.failed());
        EXPECT_EQ(readAll(file), bytes);
    }
}

TEST(BodyFile, AFailedWriteGivesNoDigest) {
    // /dev/full refuses every write with ENOSPC.
    BodyFile body(plat::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    const auto bytes = pattern(3 * 1024 * 1024);
    for (size_t at = 0; at < bytes.size(); at += 65536) body.append(std::span(bytes).subspan(at, 65536));
    EXPECT_FALSE(body.finish());
    EXPECT_TRUE(body.failed());
}

TEST(BodyFile, DroppingAnUnfinishedBodyDoesNotWait) {
    const auto file = test::scratch("body_file") / "dropped";
    std::filesystem::create_directories(file.parent_path());
    const auto bytes = pattern(4 * 1024 * 1024);
    {
        BodyFile body(plat::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
        body.append(bytes);
    }
    EXPECT_LE(std::filesystem::file_size(file), bytes.size());
}

}  // namespace
