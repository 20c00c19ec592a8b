// The pairing server's life: start, the accept thread, the event exchange with the front end, stop.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/i18n.h"
#include "base/json.h"
#include "pairing/web.h"
#include "pairing/web_http.h"

namespace web {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
// Subfolder made inside the given folder with mode 0700; every upload and backup file lives there.
constexpr std::string_view kPrivateFolderName = "pairing-uploads";

// Shared by every server in the process so file names do not repeat while it runs; it restarts at
// zero with the process, which is why start_server clears old files first.
std::atomic<uint64_t> fileNameCounter{0};

// Linux keeps thread names to 15 bytes.
void name_this_thread(const char* name) {
    // 16 bytes leave room for the terminating NUL after at most 15 name bytes, so
    // "orbeline.web.conn" is cut to its first 15 characters.
    char shortName[16] = {};
    std::memcpy(shortName, name, std::min(std::strlen(name), sizeof shortName - 1));
    pthread_setname_np(pthread_self(), shortName);
}

std::optional<sockaddr_storage> parse_bind_address(std::string_view text, uint16_t port, socklen_t& length) {
    std::string address(text.empty() ? std::string_view("127.0.0.1") : text);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return storage;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return storage;
    }
    return std::nullopt;
}

void set_port(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
}

// SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
int bind_listener(sockaddr_storage& address, socklen_t length) {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // errno from bind is restored after close so start_server can test it for EADDRINUSE.
        const int bindError = errno;
        ::close(fd);
        errno = bindError;
        return -1;
    }
    if (::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Answers 503 without reading the request; bytes already queued are dropped first so the close
// does not reset the connection under the answer.
void refuse_busy(int fd) {
    // SO_SNDTIMEO keeps the write of the 503 from blocking more than two seconds on a peer that
    // does not read.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Connection connection(fd, 2000);
    write_response(connection, 503, kJsonType, json::error_object(i18n::translate("电视忙，请稍后重试")));
    char sink[4096];
    // Non-blocking reads empty what is already queued and stop at the first call that returns
    // nothing.
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

// Holds a shared_ptr to the server, as does each connection thread, keeping the PairingServer
// alive while any of them runs.
void accept_loop(int listenFd, std::shared_ptr<PairingServer> server) {
    name_this_thread("orbeline.web");
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        // A failed accept or a peer that is neither IPv4 nor IPv6 counts as a failure; any socket
        // it produced is closed at once.
        const bool failed = fd < 0 || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6);
        if (failed && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        // closing is read after every accept, so the error that shutdown in stop_server causes
        // ends the loop here.
        bool closing;
        {
            std::lock_guard guard(server->lock);
            closing = server->closing;
        }
        if (closing) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (failed) {
            // Pauses after a failed accept so a repeating error does not spin the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Peers outside what is_local_peer accepts are closed without an answer.
        if (!is_local_peer(peer)) {
            ::close(fd);
            continue;
        }
        // A slot is reserved before the limit test; over kMaxConnections it is given back and the
        // peer gets a 503. Each started thread returns its slot after closing its socket.
        const uint32_t before = server->activeConnections.fetch_add(1);
        if (before >= kMaxConnections) {
            server->activeConnections.fetch_sub(1);
            refuse_busy(fd);
            continue;
        }
        // std::thread throws system_error when it cannot start; the socket is then closed and the
        // slot returned.
        try {
            std::thread([fd, server] {
                name_this_thread("orbeline.web.conn");
                handle_connection(fd, server);
                ::close(fd);
                server->activeConnections.fetch_sub(1);
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            server->activeConnections.fetch_sub(1);
        }
    }
}

// in(net, bits) compares only the top bits of both values. Example: 0xC0A80105 >> 16 is 0xC0A8,
// equal to 0xC0A80000 >> 16, so it falls in that 16-bit range.
bool in_v4_private_range(uint32_t address) {
    const auto in = [address](uint32_t net, int bits) { return (address >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16);
}

}  // namespace

// IPv4 peers go through in_v4_private_range; IPv6 peers pass when they are ::1, an IPv4-mapped
// address whose embedded address passes that same check, or in fc00::/7 or fe80::/10.
bool is_local_peer(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return in_v4_private_range(ntohl(v4.sin_addr.s_addr));
    }
    if (peer.ss_family != AF_INET6) return false;
    const auto& bytes = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr.s6_addr;
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kLoopback, 16) == 0) return true;
    if (std::memcmp(bytes, kMappedPrefix, 12) == 0) {
        // The mapped IPv4 address sits big-endian in the last four bytes.
        const uint32_t v4 = (uint32_t{bytes[12]} << 24) | (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) | bytes[15];
        return in_v4_private_range(v4);
    }
    if ((bytes[0] & 0xFE) == 0xFC) return true;                         // unique local fc00::/7
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;    // link local fe80::/10
    return false;
}

// Returns the private subfolder or nothing. Errors from create_directories are ignored; a missing
// parent shows up as the mkdir failure below.
std::optional<std::filesystem::path> prepare_upload_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return std::nullopt;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const auto privateFolder = folder / kPrivateFolderName;
    // mkdir sets 0700 only when it creates the folder; an existing entry must be a real directory
    // (lstat does not follow a symlink) owned by the effective user, and is then reset to 0700.
    if (::mkdir(privateFolder.c_str(), 0700) != 0) {
        if (errno != EEXIST) return std::nullopt;
        struct stat info {};
        if (::lstat(privateFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            return std::nullopt;
        if (::chmod(privateFolder.c_str(), 0700) != 0) return std::nullopt;
    }
    return privateFolder;
}

// Removes only entries named with the web-upload- or web-backup- prefix; unlinkat with flag 0 does
// not remove directories.
void clean_upload_folder(const std::filesystem::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    const int folderFd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Both prefixes are eleven characters long, hence the size test.
        if (name.size() >= 11 && (name.starts_with("web-upload-") || name.starts_with("web-backup-")))
            ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(listing);
}

// Names are the prefix followed by the counter in decimal, e.g. web-upload-0, then web-upload-1.
std::filesystem::path next_file_path(const PairingServer& server, std::string_view prefix) {
    return server.uploadFolder / (std::string(prefix) + std::to_string(fileNameCounter.fetch_add(1)));
}

// Returns nullptr on any failure, closing the listening socket once one exists.
std::unique_ptr<WebServerHandle> start_server(std::string_view bindAddress, uint32_t port,
                                              const std::filesystem::path& folder, const Timing& timing) {
    if (port > 65535) return nullptr;
    socklen_t addressLength = 0;
    auto address = parse_bind_address(bindAddress, static_cast<uint16_t>(port), addressLength);
    if (!address) return nullptr;
    int listenFd = bind_listener(*address, addressLength);
    // If the requested port is taken, the same address is retried with port 0 so the system picks
    // a free port; handle->port then reports that one.
    if (listenFd < 0 && errno == EADDRINUSE) {
        set_port(*address, 0);
        listenFd = bind_listener(*address, addressLength);
    }
    if (listenFd < 0) return nullptr;

    auto server = std::make_shared<PairingServer>(timing);
    server->boundLength = sizeof server->boundAddress;
    // getsockname yields the port actually bound, which matters after the port-0 retry.
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&server->boundAddress), &server->boundLength) != 0 ||
        (server->boundAddress.ss_family != AF_INET && server->boundAddress.ss_family != AF_INET6)) {
        ::close(listenFd);
        return nullptr;
    }
    const auto uploadFolder = prepare_upload_folder(folder);
    if (!uploadFolder) {
        ::close(listenFd);
        return nullptr;
    }
    // Leftovers from a previous run go before any new file is made, since the counter starts again
    // at zero.
    clean_upload_folder(*uploadFolder);
    server->uploadFolder = *uploadFolder;
    server->listenFd = listenFd;

    auto handle = std::make_unique<WebServerHandle>();
    handle->server = server;
    handle->port = server->boundAddress.ss_family == AF_INET
                       ? ntohs(reinterpret_cast<sockaddr_in&>(server->boundAddress).sin_port)
                       : ntohs(reinterpret_cast<sockaddr_in6&>(server->boundAddress).sin6_port);
    try {
        handle->acceptThread.emplace(accept_loop, listenFd, server);
    } catch (const std::system_error&) {
        ::close(listenFd);
        return nullptr;
    }
    return handle;
}

// A second call returns at once because closing is already set.
void stop_server(WebServerHandle& handle) {
    PairingServer& server = *handle.server;
    {
        std::lock_guard guard(server.lock);
        if (server.closing) return;
        server.closing = true;
    }
    // Wakes every wait on the condition variable: delayed key checks, next_event and pending push
    // calls all recheck closing.
    server.wake.notify_all();
    // Wakes the accept thread, which then sees the closing flag; the socket stays open (and its
    // number unused by anything else) until the thread has ended.
    ::shutdown(server.listenFd, SHUT_RDWR);
    // acceptLock keeps two callers from joining the same thread; the listening socket is closed
    // only after the join.
    std::lock_guard acceptGuard(handle.acceptLock);
    if (handle.acceptThread) {
        handle.acceptThread->join();
        handle.acceptThread.reset();
        ::close(server.listenFd);
    }
}

// Blocks until an event is queued or the server is closing; returns nothing only when the queue is
// empty and closing is set, so queued events still come out first.
std::optional<std::string> next_event(PairingServer& server) {
    std::unique_lock guard(server.lock);
    server.wake.wait(guard, [&] { return !server.queue.empty() || server.closing; });
    if (server.queue.empty()) return std::nullopt;
    // Only the JSON text is returned; the id inside it is what the front end passes to
    // answer_event.
    std::string event = std::move(server.queue.front().second);
    server.queue.pop_front();
    return event;
}

void answer_event(PairingServer& server, uint64_t id, std::string text) {
    {
        std::lock_guard guard(server.lock);
        // An answer for a request that gave up (or never was) would stay forever: drop it.
        if (!server.waiting.count(id)) return;
        // insert_or_assign lets a second answer for the same id replace the first if push has not
        // taken it yet.
        server.answers.insert_or_assign(id, std::move(text));
    }
    server.wake.notify_all();
}

void set_key(PairingServer& server, std::string key) {
    std::lock_guard guard(server.lock);
    server.key = std::move(key);
}

// Queues one JSON event and blocks until answer_event supplies its answer, the wait runs out, or
// the server closes. Members become string members after id and kind. Example: kind "pushinfo"
// with key "abc" and lastId 6 queues {"id":7,"kind":"pushinfo","key":"abc"}.
PushResult push(PairingServer& server, std::string_view kind,
                const std::vector<std::pair<std::string_view, std::string_view>>& members) {
    uint64_t id;
    {
        std::lock_guard guard(server.lock);
        if (!server.closing) {
            // Ids come from a pre-increment, so id 0 below marks a push refused because the server
            // is closing.
            id = ++server.lastId;
            std::string event = "{\"id\":" + std::to_string(id) + ",\"kind\":";
            json::escape_into(event, kind);
            for (const auto& [name, value] : members) {
                event.push_back(',');
                json::escape_into(event, name);
                event.push_back(':');
                json::escape_into(event, value);
            }
            event.push_back('}');
            server.queue.emplace_back(id, std::move(event));
            server.waiting.insert(id);
        } else {
            id = 0;
        }
    }
    if (id == 0) return {json::error_object(i18n::translate("电视端页面已关闭")), false};
    server.wake.notify_all();

    // The deadline is fixed once, so wakeups for other ids do not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(server.timing.answerWaitMs.load());
    bool closing = false;
    bool removed = false;
    {
        std::unique_lock guard(server.lock);
        for (;;) {
            if (const auto found = server.answers.find(id); found != server.answers.end()) {
                PushResult result{std::move(found->second), true};
                server.answers.erase(found);
                server.waiting.erase(id);
                return result;
            }
            // On timeout or close the event is removed if still queued and the id leaves waiting,
            // so a late answer_event is dropped; removed records whether the front end never took
            // the event.
            if (server.closing || Clock::now() >= deadline) {
                closing = server.closing;
                const auto before = server.queue.size();
                std::erase_if(server.queue, [id](const auto& pair) { return pair.first == id; });
                removed = server.queue.size() != before;
                server.waiting.erase(id);
                break;
            }
            server.wake.wait_until(guard, deadline);
        }
    }
    const std::string message = i18n::translate(closing ? "电视端页面已关闭" : "电视无响应");
    // seen is !removed: true when the front end had taken the event but sent no answer, so callers
    // leave any file it may be using.
    return {json::error_object(message), !removed};
}

}  // namespace web
