// Stream connections against real peers on loopback: a listener of the test's own, nginx's TLS
// port with the test authority, refused and resetting peers, an unknown name, a full backlog
// and an unroutable address inside a private network namespace.
#include "platform/exec/SerialQueue.h"
#include "test_hooks_required.h"
#include "platform/net/StreamConnection.h"

#include "HttpPeers.h"
#include "PlatTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace ob::plat;

namespace {

using namespace std::chrono_literals;

// One queue serves every test in the process. It is a function-local static so it is built on
// first use, and the environment below reaches the same thread at teardown.
SerialQueue& queue() {
    static SerialQueue q("stream-test");
    return q;
}

// OpenSSL keeps per-thread state on the queue's thread; it is released there before the
// exit-time leak check, which runs after that thread is gone.
class ReleaseThreadState : public testing::Environment {
public:
    // sync runs the release on the queue's own thread and waits for it, so the state is freed
    // while that thread still exists.
    void TearDown() override {
        queue().sync([] { OPENSSL_thread_stop(); });
    }
};
// Registering during static initialisation attaches the environment to the run without a main in
// this file; gtest owns the object from here on.
const auto* const kReleaseThreadState = testing::AddGlobalTestEnvironment(new ReleaseThreadState);

// A listening loopback socket; `backlog` as listen() takes it.
struct Listener {
    UniqueFd fd;
    uint16_t port = 0;
    // Binding port 0 lets the kernel pick a free loopback port, and getsockname then reads the
    // chosen port back. The results of bind and listen are not checked.
    explicit Listener(int backlog = 8) {
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd.get(), backlog);
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // Blocks until a peer connects; the null address arguments mean the peer's address is not
    // recorded.
    UniqueFd accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// The first state other than preparing, and what later receives and sends saw.
struct Run {
    std::shared_ptr<StreamConnection> connection;
    std::promise<std::pair<StreamConnection::State, std::optional<ConnError>>> settled;
    // A promise takes one value, so only the first state past preparing is reported, and later
    // ones such as cancelled are dropped.
    bool reported = false;
};

std::pair<StreamConnection::State, std::optional<ConnError>> connect(StreamConnection::Params params,
                                                                     std::shared_ptr<StreamConnection>* out = nullptr) {
    // Run is shared with the callback, so it stays alive even if the connection calls back after
    // this function has returned.
    auto run = std::make_shared<Run>();
    auto future = run->settled.get_future();
    run->connection = StreamConnection::open(queue(), params, [run](StreamConnection::State state, std::optional<ConnError> error) {
        if (run->reported || state == StreamConnection::State::preparing) return;
        run->reported = true;
        run->settled.set_value({state, error});
    });
    // If no state settles within 30 seconds, the answer is preparing, which every caller's
    // expectation treats as a failure.
    if (future.wait_for(30s) != std::future_status::ready) return {StreamConnection::State::preparing, std::nullopt};
    auto result = future.get();
    // With out, the caller takes the connection and cancels it itself. Without it, the connection
    // is cancelled on the queue before the result is returned.
    if (out) *out = run->connection;
    else queue().sync([run] { run->connection->cancel(); });
    return result;
}

// Receives until eof, an error or `want` bytes; answers the bytes and the error.
std::pair<std::string, std::optional<ConnError>> receiveAll(const std::shared_ptr<StreamConnection>& connection, size_t want) {
    // Chains receives one after another. Each callback holds the reader through self, so the
    // reader lives until the last callback has run.
    struct Reader : std::enable_shared_from_this<Reader> {
        std::shared_ptr<StreamConnection> connection;
        std::string text;
        size_t want = 0;
        std::promise<std::optional<ConnError>> done;
        void next() {
            auto self = shared_from_this();
            connection->receive(1, 262144, [self](std::span<const uint8_t> bytes, bool eof, std::optional<ConnError> error) {
                self->text.append(bytes.begin(), bytes.end());
                // Ends at the first of an error, eof or want bytes. Callers pass 1 << 20, so in
                // practice the loop reads until eof or an error; otherwise it issues the next
                // receive, keeping one outstanding at a time.
                if (error || eof || self->text.size() >= self->want) self->done.set_value(error);
                else self->next();
            });
        }
    };
    auto reader = std::make_shared<Reader>();
    reader->connection = connection;
    reader->want = want;
    auto future = reader->done.get_future();
    // The first receive is started on the queue thread, where every call on the connection is made
    // in these tests.
    queue().async([reader] { reader->next(); });
    // A 20-second silence reads as a posix error with code -1, so the caller's failure check
    // trips.
    if (future.wait_for(20s) != std::future_status::ready) return {"", ConnError{ConnError::posix, -1}};
    auto error = future.get();
    return {reader->text, error};
}

void send(const std::shared_ptr<StreamConnection>& connection, const std::string& text) {
    // text is captured by value because the lambda runs later on the queue; this call returns
    // without waiting.
    queue().async([connection, text] { connection->send(Bytes(text.begin(), text.end())); });
}

StreamConnection::Params local(uint16_t port, double timeout = 10) {
    return {"127.0.0.1", port, false, timeout};
}

}  // namespace

// Each row pairs an error kind and code with the exact text connErrorText must give. EPIPE and
// ECONNRESET share one text, as do the two unreachable codes. EACCES has no text of its own and
// falls back to a generic text that carries its number, 13.
TEST(StreamConnection, ErrorsReadAsTheUserSeesThem) {
    const struct {
        ConnError error;
        const char* text;
    } cases[] = {
        {{ConnError::posix, EPIPE}, "连接被服务器断开"},        {{ConnError::posix, ECONNRESET}, "连接被服务器断开"},
        {{ConnError::posix, ENETUNREACH}, "网络不通"},          {{ConnError::posix, EHOSTUNREACH}, "网络不通"},
        {{ConnError::posix, ETIMEDOUT}, "连接超时"},            {{ConnError::posix, ECONNREFUSED}, "服务器拒绝连接"},
        {{ConnError::dns, EAI_NONAME}, "域名解析失败"},         {{ConnError::tls, 0}, "加密连接失败"},
        {{ConnError::posix, EACCES}, "网络错误（13）"},
    };
    // Streaming the code names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(connErrorText(c.error), c.text) << c.error.code;
}

TEST(StreamConnection, CarriesBytesBothWaysAndSeesTheEnd) {
    Listener listener;
    // The peer reads exactly five bytes, looping over short reads, then answers. Its socket closes
    // when client leaves scope, and that close is the eof receiveAll stops on.
    std::thread peer([&] {
        UniqueFd client = listener.accept();
        std::string got(5, '\0');
        size_t have = 0;
        while (have < 5) {
            const ssize_t n = ::recv(client.get(), got.data() + have, 5 - have, 0);
            // If the peer sees an error or an early close it just returns, and the test then fails
            // on the text.
            if (n <= 0) return;
            have += size_t(n);
        }
        const std::string answer = "answer to " + got;
        ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    std::shared_ptr<StreamConnection> connection;
    const auto [state, error] = connect(local(listener.port), &connection);
    ASSERT_EQ(state, StreamConnection::State::ready);
    auto remote = queue().sync([connection] { return connection->remoteEndpoint(); });
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->family(), AF_INET);
    send(connection, "hello");
    // With want at one mebibyte, the loop ends only on the eof that follows the peer's answer.
    const auto [text, failure] = receiveAll(connection, 1 << 20);
    EXPECT_EQ(text, "answer to hello");
    EXPECT_FALSE(failure);
    peer.join();
    queue().sync([connection] { connection->cancel(); });
}

TEST(StreamConnection, ResetByThePeerReadsAsDisconnected) {
    Listener listener;
    std::thread peer([&] {
        UniqueFd client = listener.accept();
        char byte;
        ::recv(client.get(), &byte, 1, 0);
        // Linger on with a zero timeout makes the close at scope exit send a reset rather than a
        // normal close. This happens after the one byte has arrived.
        linger hard{1, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    std::shared_ptr<StreamConnection> connection;
    ASSERT_EQ(connect(local(listener.port), &connection).first, StreamConnection::State::ready);
    send(connection, "x");
    const auto [text, failure] = receiveAll(connection, 1 << 20);
    peer.join();
    // The reset also moves the connection's own state to failed, not only the receive's error.
    EXPECT_EQ(queue().sync([connection] { return connection->state(); }), StreamConnection::State::failed);
    queue().sync([connection] { connection->cancel(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(connErrorText(*failure), "连接被服务器断开");
}

TEST(StreamConnection, ConnectFailuresNameTheirCause) {
    // hold keeps the bound socket open for the whole test, so the port stays taken while nothing
    // accepts on it and the connect is refused.
    int holder = -1;
    const uint16_t closedPort = uint16_t(httppeers::bindLoopbackPort(&holder));
    UniqueFd hold(holder);
    const auto refused = connect(local(closedPort));
    EXPECT_EQ(refused.first, StreamConnection::State::failed);
    ASSERT_TRUE(refused.second);
    EXPECT_EQ(connErrorText(*refused.second), "服务器拒绝连接");

    // The .invalid top-level domain never resolves, so the failure has kind dns rather than a
    // posix code.
    const auto unknown = connect({"no-such-host.invalid", 554, false, 10});
    EXPECT_EQ(unknown.first, StreamConnection::State::failed);
    ASSERT_TRUE(unknown.second);
    EXPECT_EQ(unknown.second->kind, ConnError::dns);
}

// A listener whose backlog is full drops new handshakes; the one deadline ends the attempt.
TEST(StreamConnection, FullBacklogTimesOutAtTheDeadline) {
    // Backlog 0, plus four nonblocking connects that return at once, fills the pending queue. The
    // kernel then leaves the next handshake unanswered.
    Listener listener(0);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(std::move(fd));
    }
    const auto started = std::chrono::steady_clock::now();
    // A one-second deadline. took of at least 900 ms shows the attempt waited for the deadline and
    // did not fail early.
    const auto result = connect(local(listener.port, 1.0));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.first, StreamConnection::State::failed);
    ASSERT_TRUE(result.second);
    EXPECT_EQ(connErrorText(*result.second), "连接超时");
    EXPECT_GE(took, 900ms);
}

TEST(StreamConnection, TlsVerifiesTheAuthorityAndTheHost) {
    ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
    const auto* nginx = httppeers::nginx();
    ASSERT_NE(nginx, nullptr);
    const uint16_t port = uint16_t(nginx->tlsPort);
    {
        // OB_TEST_CA names nginx's authority only inside this block.
        plattest::ScopedEnv ca("OB_TEST_CA", nginx->caPem.string());
        std::shared_ptr<StreamConnection> connection;
        ASSERT_EQ(connect({"localhost", port, true, 10}, &connection).first, StreamConnection::State::ready);
        // An HTTP/1.0 request makes the server close after its response, which gives receiveAll
        // its eof.
        send(connection, "GET /missing HTTP/1.0\r\nHost: localhost\r\n\r\n");
        const auto [text, failure] = receiveAll(connection, 1 << 20);
        EXPECT_FALSE(failure);
        // A 404 for a missing path shows that bytes crossed the TLS session in both directions.
        EXPECT_TRUE(text.starts_with("HTTP/1.1 404")) << text;
        queue().sync([connection] { connection->cancel(); });

        // The certificate names localhost, not the address.
        const auto wrongHost = connect({"127.0.0.1", port, true, 10});
        EXPECT_EQ(wrongHost.first, StreamConnection::State::failed);
        ASSERT_TRUE(wrongHost.second);
        EXPECT_EQ(connErrorText(*wrongHost.second), "加密连接失败");
    }
    // With the variable unset the test authority is not trusted, so the host that passed above now
    // fails with a tls error.
    plattest::ScopedEnv none("OB_TEST_CA", std::nullopt);
    const auto unknownCa = connect({"localhost", port, true, 10});
    EXPECT_EQ(unknownCa.first, StreamConnection::State::failed);
    ASSERT_TRUE(unknownCa.second);
    EXPECT_EQ(unknownCa.second->kind, ConnError::tls);
}

// Cancelling while the handshake waits on a silent peer: nothing but `cancelled` follows.
TEST(StreamConnection, CancelStopsEveryCallback) {
    Listener listener;
    std::atomic<int> calls{0};
    // TLS is on, so after the TCP accept the handshake waits on a peer that never writes.
    auto connection = StreamConnection::open(queue(), {"127.0.0.1", listener.port, true, 10},
                                             [&calls](StreamConnection::State state, std::optional<ConnError>) {
                                                 if (state != StreamConnection::State::cancelled) ++calls;
                                             });
    // Accepting first means TCP is connected and the handshake has started before cancel runs.
    UniqueFd accepted = listener.accept();
    queue().sync([connection] { connection->cancel(); });
    // An empty sync runs anything the connection queued before cancel, so calls is read only after
    // those callbacks.
    queue().sync([] {});
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(queue().sync([connection] { return connection->state(); }), StreamConnection::State::cancelled);
}

// Inside a network namespace of its own with only loopback, an outside address has no route.
// The test program runs itself again in a new namespace (a user namespace too where not root);
// that run answers by its exit status before any test starts.
namespace {
// Runs in static initialisation, before any test starts. In the parent process the variable is
// absent and nothing happens.
const int kUnroutableRun = [] {
    if (!std::getenv("OB_STREAM_NETNS_CHILD")) return 0;
    std::promise<std::optional<ConnError>> settled;
    SerialQueue own("stream-netns");
    // The namespace holds only lo, so this address has no route. The five-second timeout falls
    // inside the ten-second wait.
    auto connection = StreamConnection::open(own, {"10.255.1.1", 554, false, 5},
                                             [&settled](StreamConnection::State state, std::optional<ConnError> error) {
                                                 if (state == StreamConnection::State::failed) settled.set_value(error);
                                                 if (state == StreamConnection::State::ready) settled.set_value(std::nullopt);
                                             });
    auto future = settled.get_future();
    // The exit code is 43 unless the wait settles with the no-network text, which makes it 42.
    int code = 43;
    if (future.wait_for(10s) == std::future_status::ready) {
        const auto error = future.get();
        if (error && connErrorText(*error) == "网络不通") code = 42;
    }
    own.sync([connection] { connection->cancel(); });
    // _Exit ends the process at once, without static destructors or gtest, so the status alone
    // carries the answer.
    std::_Exit(code);
}();
}  // namespace

TEST(StreamConnection, UnroutableAddressReadsAsNoNetwork) {
    // Whether a namespace can be made is asked of the machine before the product runs in one.
    std::string unshare;
    // Plain unshare -n is tried first, since it needs root. Then -rn adds a user namespace that
    // maps the caller to root.
    if (plattest::run("unshare -n true 2>/dev/null") == 0) unshare = "unshare -n";
    else if (plattest::run("unshare -rn true 2>/dev/null") == 0) unshare = "unshare -rn";
    else GTEST_SKIP() << "no network namespace can be made here";
    char self[4096];
    // readlink does not terminate the path, so one byte is kept free and the terminator is written
    // by hand.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    std::string said;
    // The variable makes the child's static initialiser run the check. The child's stderr is
    // merged into said for the failure message.
    const int code = plattest::run("OB_STREAM_NETNS_CHILD=1 " + unshare + " " + testsupport::shell_quote(self) + " 2>&1", &said);
    // 42: it failed as unroutable; 43: it answered otherwise or not at all; any other status is
    // the run in the namespace itself failing (a crash, a sanitizer's report).
    EXPECT_EQ(code, 42) << (code == 43 ? "the connection did not fail as unroutable"
                                       : "the run in the namespace exited with status " + std::to_string(code))
                        << "; it said:\n"
                        << said;
}
