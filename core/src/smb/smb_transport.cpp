/*
 * Carries SMB2 requests and replies over one non-blocking TCP socket. connect_and_negotiate
 * resolves the host, tries each address, sends NEGOTIATE and records the chosen dialect, signing
 * requirement and read limits in the SmbSession; connect then hands that session to session_setup.
 * Each later request passes through send_request, which stamps the session's MessageId, TreeId and
 * SessionId into a 64-byte header, signs it when signing is on and adds a length prefix.
 * receive_reply then skips frames until the reply with that MessageId arrives and checks its
 * signature. The session's message_id and credits change with each send and response, every wait
 * is bounded by a deadline, and low-level errors stay ints until io_error_message turns them into
 * user text.
 */
#include "smb/smb_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "smb/smb_ntlm.h"

namespace smb {

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Longest single poll: remaining_ms never returns more, so an I/O wait that sees no activity for
// this long fails with kTimedOut even when the overall deadline is later.
constexpr int kIoTimeoutMs = 15000;
// A server that keeps sending keep-alives, interim or stray replies still has to answer
// each request within this time.
constexpr auto kRequestTimeLimit = std::chrono::seconds(60);
// Largest reply kept in memory: a READ of the largest chunk we ask for plus its header.
constexpr size_t kMaxReplyBytes = 1048576 + 65536;

// Dialect revisions offered in NEGOTIATE, SMB 2.0.2 through 3.0.2; apply_negotiate_reply rejects
// any dialect the server picks outside this list, and send_request treats 0x0202 specially when
// charging credits.
constexpr uint16_t kDialects[] = {0x0202, 0x0210, 0x0300, 0x0302};
// Bits of the header Flags field at offset 16: response, async and signed.
constexpr uint32_t kFlagServerToRedir = 0x1;
constexpr uint32_t kFlagAsync = 0x2;
constexpr uint32_t kFlagSigned = 0x8;

const char* const kNotSmb2 = "服务器回的不是 SMB2 数据";
const char* const kNoSmb2Support = "服务器不支持 SMB2 / SMB3，请在 NAS 设置里打开";
const char* const kBadSignature = "服务器回的数据签名不对";
const char* const kNoResponse = "服务器没有响应";
const char* const kBadData = "服务器回的数据有误";

// Errors that the receive loop reports besides errno values.
constexpr int kClosedByPeer = -1;
// Both are negative so they never collide with errno values, which are positive; io_error_message
// and connect_failure_message map both kinds.
constexpr int kTimedOut = -2;

int remaining_ms(Clock::time_point deadline) {
    const auto now = Clock::now();
    // Zero once the deadline has passed, which wait_ready treats as a time-out.
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Adds one millisecond so poll does not wake just before the deadline and go round again; e.g.
    // 3.4 ms left truncates to 3 and becomes 4, while 40 s left is capped at 15000.
    return int(std::min<long long>(left + 1, kIoTimeoutMs));
}

// Waits until the socket is ready; answers 0, or an error code.
int wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int timeoutMs = remaining_ms(deadline);
        if (timeoutMs <= 0) return kTimedOut;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, timeoutMs);
        // A positive count also covers error and hang-up conditions; the send or recv that follows
        // then reports the actual error.
        if (n > 0) return 0;
        if (n == 0) return kTimedOut;
        // Only EINTR loops, and the remaining time is recomputed on each pass, so interruptions
        // never stretch the wait past the deadline.
        if (errno != EINTR) return errno;
    }
}

// Answers 0 once every byte is written, else an errno or kTimedOut; it polls before each send, so
// a full socket buffer makes it wait instead of spinning.
int send_all(int fd, ByteView bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (const int err = wait_ready(fd, POLLOUT, deadline)) return err;
        // MSG_NOSIGNAL makes a closed peer return EPIPE rather than raise SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        // A send that writes nothing is reported as EIO rather than retried.
        if (n == 0) return EIO;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return errno;
    }
    return 0;
}

// Reads exactly out.size() bytes, waiting at most 15 s without progress and never past deadline.
int recv_exact(int fd, uint8_t* out, size_t length, Clock::time_point deadline) {
    size_t got = 0;
    // Reads first and polls only when nothing is waiting: a large reply mostly is.
    while (got < length) {
        const ssize_t n = ::recv(fd, out + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        // recv returning 0 means the server closed the connection.
        if (n == 0) return kClosedByPeer;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // Polls only after EAGAIN; since each poll is capped at 15 s, that is the longest stall
        // allowed without new bytes.
        if (const int err = wait_ready(fd, POLLIN, deadline)) return err;
    }
    return 0;
}

// Reads and drops length bytes through a 4 KiB stack buffer, so unwanted frames of any size leave
// the stream at the next frame boundary without an allocation.
int discard(int fd, size_t length, Clock::time_point deadline) {
    uint8_t scratch[4096];
    while (length > 0) {
        const size_t take = std::min(length, sizeof scratch);
        if (const int err = recv_exact(fd, scratch, take, deadline)) return err;
        length -= take;
    }
    return 0;
}

std::string connect_failure_message(int error, uint16_t port) {
    // Only the last address's error reaches the user, so a refused connection names the port to
    // show where nothing answered.
    if (error == ECONNREFUSED) return "服务器没有开 SMB（端口 " + std::to_string(port) + "）";
    if (error == kTimedOut || error == ETIMEDOUT) return "连接服务器超时";
    return "连不上服务器";
}

// Opens a TCP connection with a time-out; answers the socket or the error code.
std::pair<Socket, int> connect_with_timeout(const addrinfo& ai, Clock::time_point deadline) {
    // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded; on the failure
    // paths below, sock's destructor closes the descriptor.
    Socket sock(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (sock.fd() < 0) return {Socket(), errno};
    if (::connect(sock.fd(), ai.ai_addr, ai.ai_addrlen) == 0) return {std::move(sock), 0};
    if (errno != EINPROGRESS) return {Socket(), errno};
    // The connect wait ends at whichever comes first: 5 s from now or the caller's deadline.
    const auto limit = std::min(deadline, Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs));
    if (const int err = wait_ready(sock.fd(), POLLOUT, limit)) return {Socket(), err};
    int soError = 0;
    socklen_t len = sizeof soError;
    // Once the socket is writable, SO_ERROR holds the connect outcome: 0 on success, else a code
    // such as ECONNREFUSED.
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return {Socket(), errno};
    if (soError != 0) return {Socket(), soError};
    return {std::move(sock), 0};
}

// Lays out the 64-byte SMB2 header little-endian: structure size 64 at offset 4, credit charge at
// 6, command at 12, 64 credits requested at 14, flags at 16, MessageId at 24, TreeId at 36 and
// SessionId at 40. The signature at 48 stays zero for send_request to fill.
Bytes build_header(const SmbSession& session, uint16_t command, uint16_t creditCharge, uint32_t flags) {
    Bytes message(64, 0);
    message[0] = 0xFE, message[1] = 'S', message[2] = 'M', message[3] = 'B';
    put_u16(message, 4, 64);
    put_u16(message, 6, creditCharge);
    put_u16(message, 12, command);
    put_u16(message, 14, 64);
    put_u32(message, 16, flags);
    put_u64(message, 24, session.message_id);
    put_u32(message, 32, 0xFEFF);
    put_u32(message, 36, session.tree_id);
    put_u64(message, 40, session.session_id);
    return message;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this guard a self-move would close the descriptor it is about to keep; otherwise the
    // old descriptor is closed before the new one is taken.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

uint16_t read_u16(ByteView b, size_t o) {
    // Written as b.size() - o < 2 so a huge offset cannot wrap around. An out-of-range field reads
    // 0, so callers for whom 0 is a meaningful value must check lengths themselves.
    if (o > b.size() || b.size() - o < 2) return 0;
    return uint16_t(b[o] | b[o + 1] << 8);
}
uint32_t read_u32(ByteView b, size_t o) {
    if (o > b.size() || b.size() - o < 4) return 0;
    return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
uint64_t read_u64(ByteView b, size_t o) {
    if (o > b.size() || b.size() - o < 8) return 0;
    return uint64_t(read_u32(b, o)) | uint64_t(read_u32(b, o + 4)) << 32;
}
void put_u16(Bytes& out, size_t o, uint16_t v) {
    // Grows the buffer with zero bytes when the field lies past its end, so fields can be written
    // in any order.
    if (out.size() < o + 2) out.resize(o + 2);
    out[o] = uint8_t(v), out[o + 1] = uint8_t(v >> 8);
}
void put_u32(Bytes& out, size_t o, uint32_t v) {
    if (out.size() < o + 4) out.resize(o + 4);
    for (int i = 0; i < 4; ++i) out[o + i] = uint8_t(v >> (8 * i));
}
void put_u64(Bytes& out, size_t o, uint64_t v) {
    if (out.size() < o + 8) out.resize(o + 8);
    for (int i = 0; i < 8; ++i) out[o + i] = uint8_t(v >> (8 * i));
}

Status random_fill(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        // getrandom may return fewer bytes than asked, hence the loop; EINTR is retried, and any
        // other error or a zero return fails.
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return Failure{"无法取得系统随机数"};
        }
    }
    return Done{};
}

Outcome<Key16> random16() {
    Key16 key{};
    if (auto status = random_fill(key); !status) return Failure{status.error()};
    return key;
}

// Turns the ints from the I/O helpers, including the two negative sentinels, into user text; any
// unknown code gets the generic network error.
std::string io_error_message(int error) {
    switch (error) {
        case kClosedByPeer:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE: return "服务器断开了连接";
        case kTimedOut:
        case ETIMEDOUT:
        case EAGAIN: return kNoResponse;
        default: return "网络错误";
    }
}

Outcome<SmbSession> connect_and_negotiate(const SmbAddress& address, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port goes in as a decimal string, so no service-name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return Failure{"找不到服务器 " + address.host};
    // Frees the address list on every return path, including the early returns below.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    Socket sock;
    std::string lastFailure = "连不上服务器";
    // Takes the first address that connects; if none does, the message kept is the one for the
    // last address tried.
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        auto [candidate, error] = connect_with_timeout(*ai, deadline);
        if (error == 0) {
            sock = std::move(candidate);
            break;
        }
        lastFailure = connect_failure_message(error, address.port);
    }
    if (sock.fd() < 0) return Failure{lastFailure};
    const int one = 1;
    ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    SmbSession session;
    session.host = address.host;
    session.socket = std::move(sock);
    session.deadline = deadline;

    // NEGOTIATE body: StructureSize 36, DialectCount 4, SecurityMode 1, a random ClientGuid at
    // offset 12, and the dialect list after the 36 fixed bytes.
    Bytes body(36, 0);
    put_u16(body, 0, 36);
    put_u16(body, 2, 4);
    put_u16(body, 4, 1);
    const auto guid = random16();
    if (!guid) return Failure{guid.error()};
    std::copy(guid->begin(), guid->end(), body.begin() + 12);
    for (uint16_t dialect : kDialects) body.push_back(uint8_t(dialect)), body.push_back(uint8_t(dialect >> 8));
    // session.signing is still None and the dialect 0, so this goes unsigned with charge 0 and
    // MessageId 0; any failure to get a reply is reported as missing SMB2 support.
    auto reply = transact(session, kNegotiate, body, 0);
    if (!reply) return Failure{kNoSmb2Support};
    if (auto applied = apply_negotiate_reply(session, *reply); !applied) return Failure{applied.error()};
    return session;
}

Status apply_negotiate_reply(SmbSession& session, const SmbReply& reply) {
    const ByteView m = reply.message;
    // A reply of at least 70 bytes is needed to hold the DialectRevision at offset 68 (header 64 +
    // 4); a non-zero status fails too.
    if (reply.status != 0 || m.size() <= 69) return Failure{kNoSmb2Support};
    const uint16_t dialect = read_u16(m, 68);
    if (std::find(std::begin(kDialects), std::end(kDialects), dialect) == std::end(kDialects))
        return Failure{kNoSmb2Support};
    session.dialect = dialect;
    // Bit 0x2 of SecurityMode at offset 66 is the signing-required flag.
    session.server_requires_signing = (read_u16(m, 66) & 0x2) != 0;
    // MaxReadSize at offset 96 is raised to at least 4096, and a reply too short to hold it gives
    // 4096; e.g. an offer of 1024 becomes 4096, while 8388608 is kept.
    session.max_read = m.size() >= 100 ? std::max<uint32_t>(read_u32(m, 96), 4096) : 4096;
    // Large MTU needs dialect 2.1 or later and capability bit 0x4 in Capabilities at offset 88.
    session.large_mtu = m.size() >= 92 && dialect >= 0x0210 && (read_u32(m, 88) & 0x4) != 0;
    return Done{};
}

Outcome<SmbSession> connect(const SmbAddress& address, std::string_view user, std::string_view password,
                            Clock::time_point deadline) {
    auto session = connect_and_negotiate(address, deadline);
    if (!session) return session;
    // A failed login drops the session, and its Socket closes the connection.
    if (auto login = session_setup(*session, user, password); !login) return Failure{login.error()};
    return session;
}

// Both algorithms sign the whole message with the 16-byte field at offset 48 taken as zero, and
// HMAC-SHA256 is cut to 16 bytes. A message shorter than a header, or signing None, leaves the
// result zero-filled.
Key16 message_signature(const SmbSession& session, ByteView message) {
    static const uint8_t zeros[16] = {};
    Key16 signature{};
    if (message.size() < 64) return signature;
    if (session.signing == SmbSigning::Hmac) {
        const auto mac = crypto::hmac_sha256_parts(session.signing_key,
                                           {message.first(48), ByteView(zeros, 16), message.subspan(64)});
        std::copy_n(mac.begin(), 16, signature.begin());
    } else if (session.signing == SmbSigning::Cmac) {
        // CMAC is not incremental here, so the caller's buffer is signed with its field zeroed.
        Bytes copy(message.begin(), message.end());
        std::fill_n(copy.begin() + 48, 16, 0);
        signature = crypto::aes_cmac(session.signing_schedule, copy);
    }
    return signature;
}

bool reply_signature_valid(const SmbSession& session, Bytes& message) {
    // Fails outright when the signed flag is absent; a session whose signing is None also fails at
    // the end.
    if (message.size() < 64 || !(read_u32(message, 16) & kFlagSigned)) return false;
    Key16 received{};
    std::copy_n(message.begin() + 48, 16, received.begin());
    // Zeroes the field in the caller's buffer to recompute the signature; the received bytes are
    // copied back before returning.
    std::fill_n(message.begin() + 48, 16, 0);
    Key16 expected{};
    if (session.signing == SmbSigning::Hmac) {
        const auto mac = crypto::hmac_sha256(session.signing_key, message);
        std::copy_n(mac.begin(), 16, expected.begin());
    } else if (session.signing == SmbSigning::Cmac) {
        expected = crypto::aes_cmac(session.signing_schedule, message);
    }
    std::copy(received.begin(), received.end(), message.begin() + 48);
    return session.signing != SmbSigning::None && crypto::equal_secret(received, expected);
}

Outcome<SmbReply> transact(SmbSession& session, uint16_t command, ByteView body, uint32_t creditCharge) {
    // Between sending and receiving, replies to other MessageIds are skipped.
    const auto pending = send_request(session, command, body, creditCharge);
    if (!pending) return Failure{pending.error()};
    return receive_reply(session, *pending);
}

Outcome<SmbPendingRequest> send_request(SmbSession& session, uint16_t command, ByteView body, uint32_t creditCharge) {
    // SMB 2.0.2 sends CreditCharge 0; later dialects clamp the charge to 1 through 65535, so a
    // caller's 0 becomes 1.
    const uint16_t charge = session.dialect > 0x0202 ? uint16_t(std::clamp<uint32_t>(creditCharge, 1, 0xFFFF)) : 0;
    // NEGOTIATE and SESSION_SETUP are never signed here, even once signing is on.
    const bool sign = session.signing != SmbSigning::None && command != kNegotiate && command != kSessionSetup;
    Bytes frame(4, 0);
    {
        Bytes message = build_header(session, command, charge, sign ? kFlagSigned : 0);
        message.insert(message.end(), body.begin(), body.end());
        if (sign) {
            const Key16 signature = message_signature(session, message);
            std::copy(signature.begin(), signature.end(), message.begin() + 48);
        }
        frame.insert(frame.end(), message.begin(), message.end());
    }
    const uint32_t length = uint32_t(frame.size() - 4);
    // Writes the big-endian length over the four placeholder bytes; e.g. a 64-byte header plus a
    // 36-byte body gives 00 00 00 64.
    for (int i = 0; i < 4; ++i) frame[i] = uint8_t(length >> (24 - 8 * i));

    SmbPendingRequest pending;
    // Each request gets at most 60 s, and never goes past the session's overall deadline.
    pending.deadline = std::min(session.deadline, Clock::now() + kRequestTimeLimit);
    pending.messageId = session.message_id;
    pending.signedRequest = sign;
    if (const int err = send_all(session.socket.fd(), frame, pending.deadline)) return Failure{io_error_message(err)};
    // Only a fully sent frame advances the counters. A request uses max(1, charge) MessageIds, so
    // charge 0 still uses one, and credits drop by the same amount, stopping at 0.
    const uint32_t used = std::max<uint32_t>(1, charge);
    session.message_id += used;
    session.credits = session.credits > used ? session.credits - used : 0;
    return pending;
}

Outcome<SmbReply> receive_unverified_reply(SmbSession& session, const std::function<bool(uint64_t)>& awaited,
                                           Clock::time_point deadline) {
    const int fd = session.socket.fd();
    for (;;) {
        uint8_t prefix[4];
        if (const int err = recv_exact(fd, prefix, 4, deadline)) return Failure{io_error_message(err)};
        // Byte 0 is the message type and the next three bytes a big-endian length; a frame of any
        // non-zero type, such as a keep-alive, is skipped whole.
        const size_t frameLength = size_t(prefix[1]) << 16 | size_t(prefix[2]) << 8 | prefix[3];
        if (prefix[0] != 0) {
            if (const int err = discard(fd, frameLength, deadline)) return Failure{io_error_message(err)};
            continue;
        }
        if (frameLength < 64) return Failure{kNotSmb2};
        uint8_t header[64];
        if (const int err = recv_exact(fd, header, 64, deadline)) return Failure{io_error_message(err)};
        if (header[0] != 0xFE || header[1] != 'S' || header[2] != 'M' || header[3] != 'B') return Failure{kNotSmb2};
        const ByteView h(header, 64);
        const uint32_t flags = read_u32(h, 16);
        const uint32_t status = read_u32(h, 8);
        // Every response, wanted or not, adds its granted credits from offset 14, saturating at
        // 2^32 - 1.
        if (flags & kFlagServerToRedir)
            session.credits = uint32_t(std::min<uint64_t>(uint64_t(session.credits) + read_u16(h, 14), 0xFFFFFFFF));
        // A frame is wanted only if it is a response, awaited accepts its MessageId at offset 24,
        // and it is not an interim async STATUS_PENDING; the final answer to such a frame comes
        // later with the same id.
        const bool wanted = (flags & kFlagServerToRedir) && awaited(read_u64(h, 24)) &&
                            !((flags & kFlagAsync) && status == kStatusPending);
        if (!wanted) {
            // Skipped frames are drained whole so the next prefix read starts at a frame boundary.
            if (const int err = discard(fd, frameLength - 64, deadline)) return Failure{io_error_message(err)};
            continue;
        }
        // The reply we wait for is kept whole; its size is bounded by what we asked for.
        if (frameLength > kMaxReplyBytes) return Failure{kBadData};
        SmbReply reply;
        reply.status = status;
        reply.message.resize(frameLength);
        // The header already read goes in first, and the body is read straight into the buffer
        // after it.
        std::copy_n(header, 64, reply.message.begin());
        if (const int err = recv_exact(fd, reply.message.data() + 64, frameLength - 64, deadline))
            return Failure{io_error_message(err)};
        return reply;
    }
}

uint64_t reply_message_id(const SmbReply& reply) { return read_u64(reply.message, 24); }

Status check_reply_signature(const SmbSession& session, const SmbPendingRequest& pending, SmbReply& reply) {
    // Only a signed request demands a valid signature; the reply to an unsigned request passes as
    // it is.
    if (pending.signedRequest && !reply_signature_valid(session, reply.message)) return Failure{kBadSignature};
    return Done{};
}

Outcome<SmbReply> receive_reply(SmbSession& session, const SmbPendingRequest& pending) {
    auto reply = receive_unverified_reply(
        session, [&](uint64_t id) { return id == pending.messageId; }, pending.deadline);
    if (!reply) return reply;
    if (auto verified = check_reply_signature(session, pending, *reply); !verified) return Failure{verified.error()};
    return reply;
}

}  // namespace smb
