// A whole SMB client conversation against a peer whose replies are the fuzzer's bytes:
// framing, login, tree connect, create, then a folder listing, a copy or a share listing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "smb/smb_ntlm.h"
#include "smb/smb_ops.h"
#include "smb/smb_srvsvc.h"
#include "smb/smb_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int bufferBytes = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    const smb::Socket peer(fds[1]);
    // Everything the "server" will say is queued up front; then it stops talking.
    size_t written = 0;
    while (written < size - 1) {
        const ssize_t n = ::send(fds[1], data + 1 + written, size - 1 - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        written += size_t(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    smb::SmbSession session;
    session.host = "fuzz";
    session.socket = smb::Socket(fds[0]);
    session.deadline = smb::Clock::now() + std::chrono::seconds(2);
    smb::Bytes negotiate(36, 0);
    smb::put_u16(negotiate, 0, 36);
    auto reply = smb::transact(session, smb::kNegotiate, negotiate, 0);
    if (!reply || !smb::apply_negotiate_reply(session, *reply)) return 0;
    if (!smb::session_setup(session, (data[0] & 1) ? "" : "DOM\\user", "pw")) return 0;
    if ((data[0] & 6) == 4) {
        (void)smb::list_shares(session);
        return 0;
    }
    if (!smb::tree_connect(session, "share")) return 0;
    const bool copy = (data[0] & 6) == 2;
    const auto file = smb::create(session, "dir\\name", copy ? smb::OpenKind::File : smb::OpenKind::Directory,
                                  copy ? smb::kAccessFileRead : smb::kAccessDirectoryList);
    if (!file) return 0;
    if (copy) {
        const std::string path = "/tmp/orbeline-smb-fuzz-" + std::to_string(::getpid());
        if (smb::download_to_file(session, *file, path)) ::unlink(path.c_str());
    } else {
        (void)smb::list_directory(session, *file);
    }
    smb::close(session, *file);
    return 0;
}
