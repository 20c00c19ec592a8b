/*
 * Opens one TCP connection to a host and port, with optional TLS, and drives every step on one
 * SerialQueue. open() queues start(), which arms the connect deadline and hands the name lookup to
 * a small blocking worker pool. The answer returns on the queue to resolved(), which tries each
 * address in turn through connectNext() and finishConnect() and then steps the TLS handshake. Once
 * ready, pump() writes queued sends and fills the single pending receive, while updateInterest()
 * keeps the queue's epoll watch matched to what is being waited on. State changes go to the
 * handler; failed and cancelled are each reported once, and the handler is then dropped.
 */
#include "platform/net/StreamConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/exec/WorkerPool.h"

namespace ob::plat {

namespace {

// Blocking name lookups; two threads, as many as lookups may run at once without holding up
// a queue.
WorkerPool& dnsPool() {
    // Built on first use; C++ runs a function-local static's construction exactly once, even when
    // lookups start on several threads.
    static WorkerPool pool("orbeline.dns", 2, Priority::userInitiated);
    return pool;
}

// True for a dotted IPv4 or textual IPv6 address, which TLS must check as an IP rather than a
// name; brackets must already be stripped.
bool isAddressLiteral(const std::string& host) {
    in6_addr v6;
    in_addr v4;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// "[::1]" as URLs write it is the address ::1.
std::string bareHost(const std::string& host) {
    // Example: "[::1]" becomes "::1"; a lone "[" has size 1 and comes back unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Peer and host verification always on; test builds trust one more authority (extraCa).
std::unique_ptr<SSL_CTX, CtxFree> makeContext(const std::string& extraCa) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    // A server that offers only TLS 1.0 or 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    if (!extraCa.empty()) SSL_CTX_load_verify_locations(ctx.get(), extraCa.c_str(), nullptr);
    // With a null callback OpenSSL's own verdict stands: a chain that does not verify fails the
    // handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Servers that drop the connection without a closing alert end the stream like plain TCP.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write return after sending part of a buffer, and flushSends loops on
    // the rest; moving-buffer mode lets a retried write pass a different address from the one that
    // returned WANT_WRITE.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// One context for every connection that trusts the same authorities: the system's trust store is
// parsed as the context is made, tens of milliseconds of CPU and seconds on a loaded machine, and
// each connection that made its own spent them inside its time to connect. Kept for the process
// (never freed at exit, where it would outlive OpenSSL's own clean-up); made anew only when a test
// build's OB_TEST_CA names another authority.
std::unique_ptr<SSL_CTX, CtxFree> clientContext() {
    // Stays empty unless a test build sets OB_TEST_CA, so in any other build every call asks for
    // the same context.
    std::string extraCa;
#ifdef ORBELINE_HONOUR_TEST_CA
    if (const char* testCa = std::getenv("OB_TEST_CA"); testCa && *testCa) extraCa = testCa;
#endif
    // Guarded because connections on different queues may ask for a context at the same time.
    static std::mutex lock;
    static SSL_CTX* shared = nullptr;
    static std::string sharedExtraCa;
    std::lock_guard guard(lock);
    // Example: the first call builds the context; later calls with the same extraCa only take a
    // reference; a new OB_TEST_CA value builds another one and replaces the static.
    if (!shared || extraCa != sharedExtraCa) {
        SSL_CTX* made = makeContext(extraCa).release();
        if (!made) return nullptr;
        // Only the static reference is dropped: connections that already hold the old context keep
        // it alive through their own references. On the first build shared is null, and freeing
        // null does nothing.
        SSL_CTX_free(shared);
        shared = made;
        sharedExtraCa = extraCa;
    }
    // Each caller gets its own reference, so the unique_ptr's free on destruction leaves the
    // static reference in place; that reference is never released, which keeps the context for the
    // whole process.
    SSL_CTX_up_ref(shared);
    return std::unique_ptr<SSL_CTX, CtxFree>(shared);
}

}  // namespace

// Gives a fixed display message for each error: the dns and tls kinds have one message each. Posix
// errors are grouped by errno, with EPIPE alongside ECONNRESET and ENETUNREACH alongside
// EHOSTUNREACH, and any other errno is shown by its number.
std::string connErrorText(const ConnError& error) {
    switch (error.kind) {
        case ConnError::dns: return "域名解析失败";
        case ConnError::tls: return "加密连接失败";
        case ConnError::posix: break;
    }
    switch (error.code) {
        case EPIPE:
        case ECONNRESET: return "连接被服务器断开";
        case ENETUNREACH:
        case EHOSTUNREACH: return "网络不通";
        case ETIMEDOUT: return "连接超时";
        case ECONNREFUSED: return "服务器拒绝连接";
        default: return "网络错误（" + std::to_string(error.code) + "）";
    }
}

// Owns a context reference and the SSL object. The destructor body frees ssl before the ctx member
// is destroyed, so the context outlives its SSL. Freeing a null ssl does nothing, so a Tls without
// an SSL object can be dropped at any point.
struct StreamConnection::Tls {
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    SSL* ssl = nullptr;
    ~Tls() { SSL_free(ssl); }
};

// The connection is returned before start() runs on the queue, so no handler call happens inside
// open(); the lambda's shared copy keeps the connection alive until start() has run.
std::shared_ptr<StreamConnection> StreamConnection::open(SerialQueue& queue, Params params, StateHandler handler) {
    auto connection = std::shared_ptr<StreamConnection>(new StreamConnection(queue, std::move(params), std::move(handler)));
    queue.async([connection] { connection->start(); });
    return connection;
}

StreamConnection::StreamConnection(SerialQueue& queue, Params params, StateHandler handler)
    : queue_(queue), params_(std::move(params)), handler_(std::move(handler)) {}

// Stops the watch and the timer from calling in once the object is gone; their callbacks hold only
// weak references in any case.
StreamConnection::~StreamConnection() {
    watch_.cancel();
    deadline_.cancel();
}

// Records the state before calling the handler. For failed, the handler is moved out first, so a
// handler that drops the last outside reference or calls back in finds no handler left.
void StreamConnection::report(State state, std::optional<ConnError> error) {
    state_ = state;
    if (state != State::failed) {
        if (handler_) handler_(state, error);
        return;
    }
    // A failed connection reports nothing more, so its handler (which may hold it) goes.
    StateHandler handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(state, error);
}

void StreamConnection::start() {
    // A cancel between open() and this queued call has already set cancelled.
    if (state_ != State::preparing) return;
    // The trust store is read before the time to connect starts: it is this machine's work, not
    // the network's.
    if (params_.tls) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = clientContext();
    }
    // The timer and the lookup hold only weak references, so neither keeps alive a connection its
    // owner has released; a late answer finds nothing.
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    // One deadline covers the lookup, every address tried and the TLS handshake together; only
    // becomeReady, a failure or a cancel stops it.
    deadline_ = queue_.after(params_.connectTimeout, [weak] {
        auto self = weak.lock();
        if (!self || self->state_ != State::preparing) return;
        // A lookup that has not answered by then is the name's failure, not the connection's.
        if (!self->resolvedOnce_) self->failWith({ConnError::dns, EAI_AGAIN});
        else self->failWith({ConnError::posix, ETIMEDOUT});
    });
    const std::string host = bareHost(params_.host);
    const uint16_t port = params_.port;
    SerialQueue* queue = &queue_;
    // The worker touches no connection member: it gets copies of host and port and posts its
    // answer back to the queue, where resolved() runs.
    dnsPool().async([weak, host, port, queue] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::vector<SocketAddress> addresses;
        for (addrinfo* at = found; at; at = at->ai_next) {
            // An entry larger than sockaddr_storage is skipped rather than copied past the buffer.
            if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SocketAddress address;
            std::memcpy(&address.storage, at->ai_addr, at->ai_addrlen);
            address.length = at->ai_addrlen;
            addresses.push_back(address);
        }
        if (found) freeaddrinfo(found);
        // Skips posting for a connection that is already gone; the weak lock on the queue side
        // still covers one released in between.
        if (weak.expired()) return;
        std::optional<ConnError> error;
        // Example: a successful lookup that yields only oversized entries gives code 0 and no
        // addresses, which is still reported as a dns failure with code 0.
        if (code != 0 || addresses.empty()) error = ConnError{ConnError::dns, code};
        queue->async([weak, addresses = std::move(addresses), error] {
            if (auto self = weak.lock()) self->resolved(std::move(addresses), error);
        });
    });
}

void StreamConnection::resolved(std::vector<SocketAddress> addresses, std::optional<ConnError> error) {
    // A deadline or a cancel that got here first means the late answer is ignored.
    if (state_ != State::preparing) return;
    // From here on the deadline blames the connection (ETIMEDOUT) instead of the lookup.
    resolvedOnce_ = true;
    if (error) {
        failWith(*error);
        return;
    }
    addresses_ = std::move(addresses);
    next_ = 0;
    connectNext();
}

// Tries addresses in lookup order from next_, recording lastError_ for each one that fails at
// socket() or connect(). Example: with two addresses where the first refuses at once, the second
// is tried in the same call. If all fail, the last recorded error is reported, or ECONNREFUSED if
// none was recorded.
void StreamConnection::connectNext() {
    while (next_ < addresses_.size()) {
        const SocketAddress& address = addresses_[next_++];
        UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.valid()) {
            lastError_ = ConnError{ConnError::posix, errno};
            continue;
        }
        if (params_.noDelay) {
            const int on = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        const int result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
        // EINPROGRESS is the normal answer of a non-blocking connect; the outcome arrives as
        // writability and is read in finishConnect.
        if (result != 0 && errno != EINPROGRESS) {
            lastError_ = ConnError{ConnError::posix, errno};
            continue;
        }
        fd_ = std::move(fd);
        connecting_ = true;
        // A connect that completes at once still goes through finishConnect, which reads SO_ERROR
        // and starts TLS.
        if (result == 0) {
            finishConnect();
            return;
        }
        updateInterest();
        return;
    }
    failWith(lastError_.value_or(ConnError{ConnError::posix, ECONNREFUSED}));
}

// Runs when the socket turns writable during a connect, and SO_ERROR tells whether the connect
// succeeded. On failure the socket is closed and the next address is tried, all under the same
// deadline.
void StreamConnection::finishConnect() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        lastError_ = ConnError{ConnError::posix, error};
        connecting_ = false;
        closeSocket();
        connectNext();
        return;
    }
    connecting_ = false;
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    // remoteEndpoint stays empty if getpeername fails; this does not fail the connection.
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) == 0) remote_ = peer;
    if (!params_.tls) {
        becomeReady();
        return;
    }
    // closeSocket drops tls_ when an address fails, so a later address rebuilds it here; a context
    // that failed to build in start() is also tried again.
    if (!tls_) tls_ = std::make_unique<Tls>();
    if (!tls_->ctx) tls_->ctx = clientContext();
    if (tls_->ctx && !tls_->ssl) tls_->ssl = SSL_new(tls_->ctx.get());
    // Binds TLS to the non-blocking socket, so SSL_connect, SSL_read and SSL_write return
    // WANT_READ or WANT_WRITE instead of blocking.
    if (!tls_->ssl || SSL_set_fd(tls_->ssl, fd_.get()) != 1) {
        failWith({ConnError::tls, 0});
        return;
    }
    const std::string host = bareHost(params_.host);
    // An IP literal is checked against the certificate's IP entries and is not sent as SNI, which
    // carries names only; a name is sent as SNI and checked against the certificate's names.
    if (isAddressLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_->ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(tls_->ssl, host.c_str());
        SSL_set1_host(tls_->ssl, host.c_str());
    }
    handshaking_ = true;
    stepHandshake();
}

// Advances the non-blocking handshake once per readiness event; the error queue is cleared first
// so it holds only this call's reasons.
void StreamConnection::stepHandshake() {
    ERR_clear_error();
    const int result = SSL_connect(tls_->ssl);
    if (result == 1) {
        handshaking_ = false;
        tlsWantsRead_ = tlsWantsWrite_ = false;
        becomeReady();
        return;
    }
    const int error = SSL_get_error(tls_->ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // While handshaking, this flag makes updateInterest wait for EPOLLOUT instead of EPOLLIN.
        tlsWantsWrite_ = error == SSL_ERROR_WANT_WRITE;
        updateInterest();
        return;
    }
    // A certificate verification failure is reported by its X509 code; otherwise the first queued
    // OpenSSL reason is used, which is 0 when the queue is empty.
    const long verify = SSL_get_verify_result(tls_->ssl);
    const unsigned long reason = ERR_peek_error();
    ERR_clear_error();
    failWith({ConnError::tls, verify != X509_V_OK ? int(verify) : int(ERR_GET_REASON(reason))});
}

// The deadline stops at ready, and this class sets no later time limit. The local reference keeps
// the connection alive through the handler, which may drop the owner's last reference; pump runs
// only if the handler did not cancel or fail the connection.
void StreamConnection::becomeReady() {
    deadline_.cancel();
    auto self = shared_from_this();
    report(State::ready, std::nullopt);
    if (state_ == State::ready) pump();
}

// The event mask is not read: the phase flags decide what to try, and each attempt finds out from
// the socket what it allows.
void StreamConnection::onEvents(uint32_t) {
    auto self = shared_from_this();
    if (connecting_) finishConnect();
    else if (handshaking_) stepHandshake();
    else if (state_ == State::ready) pump();
}

// Sends come before receives. flushSends returns false only after a failure, and state is checked
// again after each step because the handlers called inside may cancel or fail the connection.
// Interest is then set for whatever is still pending.
void StreamConnection::pump() {
    auto self = shared_from_this();
    if (state_ == State::ready && flushSends() && state_ == State::ready) fillReceive();
    if (state_ == State::ready) updateInterest();
}

// Writes queued sends in order, each from its offset, and runs a send's completion once all its
// bytes are written. Returns true when the socket or TLS must wait or nothing is left, and false
// after a failure.
bool StreamConnection::flushSends() {
    tlsWantsRead_ = false;
    while (!sends_.empty() && state_ == State::ready) {
        PendingSend& front = sends_.front();
        const std::span<const uint8_t> rest(front.bytes.data() + front.offset, front.bytes.size() - front.offset);
        if (!rest.empty()) {
            ssize_t written;
            if (tls_) {
                ERR_clear_error();
                // SSL_write takes an int length, so one call writes at most 1 GiB; the loop goes
                // on with the rest.
                const int result = SSL_write(tls_->ssl, rest.data(), int(std::min<size_t>(rest.size(), 1 << 30)));
                if (result <= 0) {
                    const int error = SSL_get_error(tls_->ssl, result);
                    if (error == SSL_ERROR_WANT_WRITE) return true;
                    if (error == SSL_ERROR_WANT_READ) {
                        tlsWantsRead_ = true;
                        return true;
                    }
                    // errno is read before ERR_clear_error can change it. A SYSCALL error with
                    // errno set becomes a posix error; anything else becomes a tls error carrying
                    // the SSL_get_error code.
                    const int number = errno;
                    ERR_clear_error();
                    failIo(error == SSL_ERROR_SYSCALL && number ? ConnError{ConnError::posix, number}
                                                                : ConnError{ConnError::tls, error});
                    return false;
                }
                written = result;
            } else {
                // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
                // SIGPIPE.
                written = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                if (written < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
                    failIo({ConnError::posix, errno});
                    return false;
                }
            }
            front.offset += size_t(written);
            // After a partial write the same send stays at the front and the loop writes the rest.
            if (front.offset < front.bytes.size()) continue;
        }
        // A zero-length send completes without writing. The completion is moved out and popped
        // before it runs, so a completion that queues more sends or cancels finds the queue
        // already advanced.
        SendHandler completion = std::move(front.completion);
        sends_.pop_front();
        if (completion) completion(std::nullopt);
    }
    return true;
}

// Fills the single pending receive until it holds at least min bytes or the stream ends, then
// hands it over. Example: with min 4 and max 100, 2 bytes followed by EAGAIN leave 2 bytes
// waiting; 3 more later make 5, which are delivered. Returns false at end of stream or on failure.
bool StreamConnection::fillReceive() {
    while (receive_ && state_ == State::ready) {
        PendingReceive& pending = *receive_;
        const size_t room = pending.max - pending.data.size();
        const size_t before = pending.data.size();
        // The buffer grows to max first so the read lands directly in it; every path then shrinks
        // it back to the bytes actually read.
        pending.data.resize(before + room);
        ssize_t got;
        bool eof = false;
        if (tls_) {
            ERR_clear_error();
            const int result = SSL_read(tls_->ssl, pending.data.data() + before, int(std::min<size_t>(room, 1 << 30)));
            if (result <= 0) {
                pending.data.resize(before);
                const int error = SSL_get_error(tls_->ssl, result);
                if (error == SSL_ERROR_WANT_READ) return true;
                if (error == SSL_ERROR_WANT_WRITE) {
                    tlsWantsWrite_ = true;
                    return true;
                }
                // A closing alert counts as end of stream, like recv returning 0; with
                // SSL_OP_IGNORE_UNEXPECTED_EOF a bare close arrives the same way.
                if (error == SSL_ERROR_ZERO_RETURN) {
                    eof = true;
                } else {
                    const int number = errno;
                    ERR_clear_error();
                    failIo(error == SSL_ERROR_SYSCALL && number ? ConnError{ConnError::posix, number}
                                                                : ConnError{ConnError::tls, error});
                    return false;
                }
                got = 0;
            } else {
                got = result;
            }
        } else {
            got = ::recv(fd_.get(), pending.data.data() + before, room, 0);
            if (got < 0) {
                pending.data.resize(before);
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
                failIo({ConnError::posix, errno});
                return false;
            }
            eof = got == 0;
        }
        pending.data.resize(before + size_t(got));
        // Fewer than min bytes and no end of stream: read again, and the next EAGAIN keeps what
        // has been gathered.
        if (!eof && pending.data.size() < pending.min) continue;
        if (eof) eof_ = true;
        // Moved out and reset before the handler runs, so the handler may call receive() again for
        // the next chunk.
        PendingReceive done = std::move(*receive_);
        receive_.reset();
        done.handler(done.data, eof, std::nullopt);
        // Nothing more is read after end of stream; eof_ makes later receive() calls answer at
        // once.
        if (eof) return false;
    }
    return true;
}

// Sets the epoll mask from the current phase. A connect waits for writability and the handshake
// for whichever direction OpenSSL asked. A ready connection waits to read while a receive is
// pending and the stream has not ended, and to write while sends are queued, plus any direction
// TLS asked for.
void StreamConnection::updateInterest() {
    if (!fd_.valid()) return;
    uint32_t events = 0;
    if (connecting_) events = EPOLLOUT;
    else if (handshaking_) events = tlsWantsWrite_ ? EPOLLOUT : EPOLLIN;
    else if (state_ == State::ready) {
        if ((receive_ && !eof_) || tlsWantsRead_) events |= EPOLLIN;
        if (!sends_.empty() || tlsWantsWrite_) events |= EPOLLOUT;
    }
    // Hang-ups are reported whatever is asked, so a socket nobody waits on is not watched.
    if (events == 0) {
        watch_.cancel();
        return;
    }
    // An existing watch is changed in place rather than replaced.
    if (watch_.active()) {
        watch_.modify(events);
        return;
    }
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    watch_ = queue_.watch(fd_.get(), events, [weak](uint32_t happened) {
        if (auto self = weak.lock()) self->onEvents(happened);
    });
}

// Only one receive may wait at a time: a second call while one waits, or a call after cancel or
// failure, is dropped without calling its handler. After end of stream the handler gets no bytes
// and eof at once.
void StreamConnection::receive(size_t min, size_t max, ReceiveHandler handler) {
    if (state_ == State::cancelled || state_ == State::failed || receive_) return;
    if (eof_) {
        handler({}, true, std::nullopt);
        return;
    }
    // Example: receive(0, 0) becomes min 1, max 1, and receive(10, 4) becomes min 4, max 4.
    max = std::max<size_t>(max, 1);
    receive_ = PendingReceive{std::clamp<size_t>(min, 1, max), max, {}, std::move(handler)};
    receive_->data.reserve(std::min<size_t>(receive_->max, 1 << 16));
    // TLS may hold decrypted bytes the socket no longer signals, so look once right away.
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock(); self && self->state_ == State::ready) self->pump();
    });
}

// Sends may be queued before ready, and becomeReady's pump writes them. After cancel or failure
// the bytes are dropped and the completion never runs.
void StreamConnection::send(Bytes bytes, SendHandler completion) {
    if (state_ == State::cancelled || state_ == State::failed) return;
    sends_.push_back({std::move(bytes), 0, std::move(completion)});
    if (state_ != State::ready) return;
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    // Writing waits for a queued turn, so a completion never runs inside the caller's send() call.
    queue_.async([weak] {
        if (auto self = weak.lock(); self && self->state_ == State::ready) self->pump();
    });
}

// Drops pending sends and the receive without calling their handlers; the state handler hears
// cancelled later, on the queue, never inside cancel(). After a failure the state still changes to
// cancelled, but the handler is already gone, so nothing is reported.
void StreamConnection::cancel() {
    if (state_ == State::cancelled) return;
    deadline_.cancel();
    closeSocket();
    sends_.clear();
    receive_.reset();
    state_ = State::cancelled;
    StateHandler handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) queue_.async([handler] { handler(State::cancelled, std::nullopt); });
}

std::optional<SocketAddress> StreamConnection::remoteEndpoint() const { return remote_; }

// Clearing the phase flags together with the socket leaves updateInterest and onEvents nothing to
// act on. The Tls is reset before the fd, so the SSL object never refers to a closed descriptor.
void StreamConnection::closeSocket() {
    watch_.cancel();
    tls_.reset();
    fd_.reset();
    connecting_ = handshaking_ = tlsWantsRead_ = tlsWantsWrite_ = false;
}

// Handles failures while preparing (time-out, lookup, connect or handshake): pending sends and the
// receive are dropped without their handlers, and only the state handler hears it. A second
// failure, or one after cancel, is ignored.
void StreamConnection::failWith(ConnError error) {
    if (state_ == State::cancelled || state_ == State::failed) return;
    deadline_.cancel();
    closeSocket();
    sends_.clear();
    receive_.reset();
    report(State::failed, error);
}

// Handles I/O failures once ready. Unlike failWith, the waiting receive and every queued send hear
// the error, after the state handler does; they are moved out first so their callbacks see an
// emptied connection. No deadline needs stopping here, since becomeReady already stopped it.
void StreamConnection::failIo(ConnError error) {
    if (state_ != State::ready) return;
    auto self = shared_from_this();
    closeSocket();
    std::optional<PendingReceive> pending = std::move(receive_);
    receive_.reset();
    std::deque<PendingSend> sends = std::move(sends_);
    sends_.clear();
    report(State::failed, error);
    if (pending) pending->handler({}, false, error);
    for (auto& send : sends)
        if (send.completion) send.completion(error);
}

}  // namespace ob::plat
