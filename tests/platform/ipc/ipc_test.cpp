// The installer link: the strict wire format, and the application's end against stand-in
// services that answer, crash or hang (the real service is tested with its bundles).
#include "PlatTestSupport.h"

#include "platform/ipc/UpdaterEndpoint.h"
#include "platform/ipc/UpdaterLink.h"
#include "platform/ipc/UpdaterProtocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ob::plat;

namespace {

// A byte view of the string's characters with no copy, valid only while text lives; each use
// finishes within the full expression that holds text.
std::span<const uint8_t> bytes(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

InstallRequest sample() { return {"/c/Orbeline-101.zip", 101, "AB01", 5000, "c2ln", "/a/Orbeline.app"}; }

TEST(UpdaterProtocolTest, RequestsRoundTripAndAreReadStrictly) {
    const std::string text = encodeInstallRequest(sample());
    ASSERT_EQ(decodeInstallRequest(bytes(text)), sample());
    // Each text differs from a good request in one way: no app, an extra key, code as a string, a
    // fractional code, a size of the largest unsigned 64-bit value, an escaped NUL in a string, a
    // null zip; then an array, an empty text and an unclosed object.
    const std::vector<std::string> bad = {
        R"({"zip":"a.zip","code":1,"sha256":"","size":1,"signature":""})",
        R"({"zip":"a.zip","code":1,"sha256":"","size":1,"signature":"","app":"x","more":1})",
        R"({"zip":"a.zip","code":"1","sha256":"","size":1,"signature":"","app":"x"})",
        R"({"zip":"a.zip","code":1.5,"sha256":"","size":1,"signature":"","app":"x"})",
        R"({"zip":"a.zip","code":1,"sha256":"","size":18446744073709551615,"signature":"","app":"x"})",
        R"({"zip":"a\u0000.zip","code":1,"sha256":"","size":1,"signature":"","app":"x"})",
        R"({"zip":null,"code":1,"sha256":"","size":1,"signature":"","app":"x"})",
        R"([])", "", "{",
    };
    for (const auto& text : bad) EXPECT_FALSE(decodeInstallRequest(bytes(text))) << text;
    std::string big = text;
    // Spaces after the opening brace keep the JSON valid, so only the length, now past
    // kMaxUpdaterRequestBytes, can cause the refusal.
    big.insert(1, std::string(kMaxUpdaterRequestBytes, ' '));
    EXPECT_FALSE(decodeInstallRequest(bytes(big)));
}

TEST(UpdaterProtocolTest, Replies) {
    // A missing reply encodes as null and decodes to a default InstallReply, not to nullopt; a
    // non-string value or another key fails to decode.
    EXPECT_EQ(encodeInstallReply(std::nullopt), R"({"reply":null})");
    EXPECT_EQ(decodeInstallReply(bytes(R"({"reply":null})")), std::optional<InstallReply>(InstallReply{}));
    EXPECT_EQ(decodeInstallReply(bytes(R"({"reply":"verify"})")), std::optional<InstallReply>(InstallReply{"verify"}));
    EXPECT_FALSE(decodeInstallReply(bytes(R"({"reply":1})")));
    EXPECT_FALSE(decodeInstallReply(bytes(R"({"answer":null})")));
}

TEST(UpdaterEndpointTest, PeerThatIsNotOurParentIsRefused) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    // The other end is held by this test process itself, not by a parent, and checkPeer answers
    // foreignPeer.
    auto endpoint = UpdaterEndpoint::adopt(ends[0]);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->checkPeer("/proc/self/exe").error(), EndpointProblem::foreignPeer);
    close(ends[1]);
    // A stream socket is not a link.
    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    EXPECT_EQ(UpdaterEndpoint::adopt(stream[0]).error(), EndpointProblem::notALink);
    close(stream[0]);
    close(stream[1]);
}

class UpdaterLinkTest : public ::testing::Test {
protected:
    fs::path work = plattest::workDir();

    // Writes an executable Python script that wraps descriptor 3 as the socket link before the
    // given body runs; it needs python3 at /usr/bin, and the 0755 mode lets spawn execute it.
    fs::path service(const std::string& name, const std::string& python) {
        const fs::path path = work / name;
        std::ofstream(path) << "#!/usr/bin/python3\nimport os, socket, sys, json\n"
                            << "link = socket.socket(fileno=3)\n" << python << "\n";
        fs::permissions(path, fs::perms(0755));
        return path;
    }

    // Sends the sample request with a descriptor of the test binary as the archive, waiting at
    // most timeout seconds; the archive is closed here once exchange returns.
    LinkOutcome exchange(const fs::path& exe, double timeout) {
        auto link = UpdaterLink::spawn(exe);
        EXPECT_TRUE(link);
        const int archive = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        auto outcome = link->exchange(sample(), archive, timeout);
        close(archive);
        return outcome;
    }
};

TEST_F(UpdaterLinkTest, ServiceGetsOnlyItsLinkAndAScrubbedEnvironment) {
    plattest::ScopedEnv secret("OB_SECRET_TOKEN", std::string("hunter2"));
    plattest::ScopedEnv xdg("XDG_CACHE_HOME", (work / "cache").string());
    const fs::path report = work / "report.json";
    const fs::path exe = service("answers", R"(
message, fds, flags, address = socket.recv_fds(link, 70000, 4)
request = json.loads(message)
open_fds = sorted(int(f) for f in os.listdir("/proc/self/fd"))
with open(")" + report.string() + R"(", "w") as out:
    json.dump({"env": sorted(os.environ), "fds": open_fds,
               "received": len(fds), "code": request["code"]}, out)
link.send(b'{"reply":"verify"}')
)");
    const LinkOutcome outcome = exchange(exe, 10);
    EXPECT_EQ(outcome.reply, InstallReply{"verify"});
    EXPECT_EQ(outcome.problem, "");
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("OB_SECRET_TOKEN"), std::string::npos) << text;
    EXPECT_NE(text.find("XDG_CACHE_HOME"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("received": 1)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("code": 101)"), std::string::npos) << text;
    // stdin, stdout, stderr, the link, the received archive and the listing's own fd.
    EXPECT_NE(text.find(R"("fds": [0, 1, 2, 3, 4, 5])"), std::string::npos) << text;
}

// A null reply from the service means success, which the outcome shows as no reply word at all.
TEST_F(UpdaterLinkTest, SuccessIsNoWord) {
    const fs::path exe = service("success", "link.recv(70000)\nlink.send(b'{\"reply\":null}')");
    const LinkOutcome outcome = exchange(exe, 10);
    EXPECT_EQ(outcome.reply, std::nullopt);
}

TEST_F(UpdaterLinkTest, CrashedServiceIsFailed) {
    // Signal 11 kills the service after it has read the request; the outcome is the word failed
    // with the problem closed.
    const fs::path exe = service("crash", "link.recv(70000)\nos.kill(os.getpid(), 11)");
    const LinkOutcome outcome = exchange(exe, 10);
    EXPECT_EQ(outcome.reply, InstallReply{"failed"});
    EXPECT_EQ(outcome.problem, "closed");
}

TEST_F(UpdaterLinkTest, HungServiceIsKilledAtTheDeadline) {
    const fs::path exe = service("hang", "import time\ntime.sleep(600)");
    auto link = UpdaterLink::spawn(exe);
    ASSERT_TRUE(link);
    // The pid is taken before the exchange so it can be probed after the kill.
    const pid_t pid = link->pid();
    const int archive = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const auto started = std::chrono::steady_clock::now();
    const LinkOutcome outcome = link->exchange(sample(), archive, 0.5);
    close(archive);
    // A 0.5 s deadline must end the exchange well inside 5 s, although the service would sleep for
    // 600 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(outcome.reply, InstallReply{"failed"});
    EXPECT_EQ(outcome.problem, "timed out");
    // Killed and reaped: the pid no longer names a child of ours.
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
