// The single-instance socket: a second start forwards "reopen" to the live one and is told to
// end; anything else is refused; a socket a crash left behind is taken over; release frees it.
#include "platform/ui/SingleInstance.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "socket_folder.h"

using ob::plat::SingleInstance;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "single_instance_test";
        static char* argv[] = {name, nullptr};
        // Made once per process and reused by later tests; the static argc and argv stay valid for
        // Qt.
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        // Socket paths are limited to 107 bytes: a short private folder.
        folder_.emplace("ob-instance");
        ASSERT_TRUE(folder_->ok()) << folder_->error();
        socket_ = folder_->path() / "instance";
    }
    void TearDown() override {
        // The claim is released before the folder is removed, so the next test can claim again.
        SingleInstance::release();
        folder_.reset();
    }

    // Runs the event loop until the future is ready (the live side answers from the loop).
    template <class T>
    T serveUntil(std::future<T>& pending) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            // Unlike spinUntil the loop always runs; if the 10000 ms limit ends it first, get()
            // still blocks until the other thread's call returns.
            if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        return pending.get();
    }

    std::optional<testsupport::SocketFolder> folder_;
    std::filesystem::path socket_;
};

}  // namespace

TEST_F(SingleInstanceTest, ASecondStartForwardsReopenAndIsToldToEnd) {
    int reopened = 0;
    // The first claim owns the socket and answers true; its callback counts the reopen messages it
    // receives.
    ASSERT_TRUE(SingleInstance::claimOrForward([&] { ++reopened; }, socket_));
    // The socket file grants no permissions to other users.
    EXPECT_EQ(std::filesystem::status(socket_).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    // The second claim runs on another thread because the live side answers only from the event
    // loop that serveUntil runs on this one.
    auto second = std::async(std::launch::async, [&] { return SingleInstance::claimOrForward([] {}, socket_); });
    // False tells the second start to end, and the live side's callback has run exactly once.
    EXPECT_FALSE(serveUntil(second));
    EXPECT_EQ(reopened, 1);
}

TEST_F(SingleInstanceTest, OnlyReopenIsAccepted) {
    int reopened = 0;
    ASSERT_TRUE(SingleInstance::claimOrForward([&] { ++reopened; }, socket_));
    auto stranger = std::async(std::launch::async, [&] {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(socket_.string()));
        if (!socket.waitForConnected(2000)) return QByteArray("no connection");
        // Any line but reopen is refused: the test expects an empty reply and no callback.
        socket.write("quit!!!\n");
        socket.waitForBytesWritten(2000);
        socket.waitForReadyRead(2000);
        return socket.readAll();
    });
    EXPECT_EQ(serveUntil(stranger), QByteArray());
    EXPECT_EQ(reopened, 0);
}

TEST_F(SingleInstanceTest, ACrashedInstancesSocketIsTakenOver) {
    // A bound socket nobody listens on: what a killed instance leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    // Binding creates the socket file, and closing without unlinking leaves it on disk with no
    // listener, so connections to it are refused.
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socket_));
    int reopened = 0;
    // The refused connection must be taken as a dead owner and the path taken over; a second start
    // then reaches it like a live instance.
    EXPECT_TRUE(SingleInstance::claimOrForward([&] { ++reopened; }, socket_));
    auto second = std::async(std::launch::async, [&] { return SingleInstance::claimOrForward([] {}, socket_); });
    EXPECT_FALSE(serveUntil(second));
    EXPECT_EQ(reopened, 1);
}

TEST_F(SingleInstanceTest, ReleaseFreesTheSocketForASuccessor) {
    ASSERT_TRUE(SingleInstance::claimOrForward([] {}, socket_));
    SingleInstance::release();
    // Release removes the socket file, not only stops listening.
    EXPECT_FALSE(std::filesystem::exists(socket_));
    auto successor = std::async(std::launch::async, [&] {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(socket_.string()));
        // Nobody listens, so a short connect attempt must fail; afterwards a fresh claim on the
        // same path succeeds.
        return socket.waitForConnected(500);
    });
    EXPECT_FALSE(serveUntil(successor));
    EXPECT_TRUE(SingleInstance::claimOrForward([] {}, socket_));
}
