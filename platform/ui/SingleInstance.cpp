#include "platform/ui/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/store/Folders.h"

namespace ob::plat {

namespace {

constexpr QByteArrayView kReopen = "reopen\n";
constexpr QByteArrayView kAnswer = "ok\n";
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 5000;

std::unique_ptr<QLocalServer>& server() {
    static std::unique_ptr<QLocalServer> held;
    return held;
}

// Reads at most one short line per peer; anything but "reopen" closes the connection unanswered.
void serve(QLocalSocket* peer, const std::function<void()>& onReopen) {
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, onReopen] {
        if (peer->bytesAvailable() < qint64(kReopen.size()) && !peer->canReadLine()) return;
        const QByteArray line = peer->read(kReopen.size());
        if (line == kReopen) {
            peer->write(kAnswer.data(), kAnswer.size());
            peer->flush();
            if (onReopen) onReopen();
        }
        peer->disconnectFromServer();
    });
}

// True when a live instance took the request and answered.
bool forward(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectMs)) return false;
    socket.write(kReopen.data(), kReopen.size());
    if (!socket.waitForBytesWritten(kConnectMs)) return false;
    while (socket.bytesAvailable() < qint64(kAnswer.size()))
        if (!socket.waitForReadyRead(kAnswerMs)) return false;
    return socket.read(kAnswer.size()) == kAnswer;
}

}  // namespace

std::filesystem::path SingleInstance::socketPath() {
    std::filesystem::path path = folders::runtime() / "instance";
    // A socket path holds at most 107 bytes; a longer runtime folder would leave every start
    // without the socket. Then a private folder of this user's in /tmp serves.
    if (path.string().size() <= 107) return path;
    const std::filesystem::path folder = "/tmp/orbeline-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0)
        return path;  // not ours alone: rather no socket than one others could reach
    return folder / "instance";
}

bool SingleInstance::claimOrForward(std::function<void()> onReopen) {
    return claimOrForward(std::move(onReopen), socketPath());
}

bool SingleInstance::claimOrForward(std::function<void()> onReopen, const std::filesystem::path& socket) {
    const QString path = QString::fromStdString(socket.string());
    if (forward(path)) return false;
    // Nobody answered: what is there is a crash's leftover (or nothing). The folder is ours alone
    // (0700), so removing the name cannot hit another user's socket.
    QLocalServer::removeServer(path);
    auto listening = std::make_unique<QLocalServer>();
    listening->setSocketOptions(QLocalServer::UserAccessOption);
    if (!listening->listen(path)) {
        // Another start won the race between our check and our listen: hand it the request.
        if (forward(path)) return false;
        return true;  // no socket, but a working application beats none
    }
    QObject::connect(listening.get(), &QLocalServer::newConnection, listening.get(),
                     [raw = listening.get(), onReopen = std::move(onReopen)] {
                         while (QLocalSocket* peer = raw->nextPendingConnection()) serve(peer, onReopen);
                     });
    server() = std::move(listening);
    return true;
}

void SingleInstance::release() {
    if (auto& held = server()) {
        held->close();
        held.reset();
    }
}

}  // namespace ob::plat
