// SMB2 over one TCP connection: the session record, connection set-up with dialect
// negotiation, and one signed request with its (verified) reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/crypto.h"

namespace smb {

using crypto::Bytes;
using crypto::ByteView;
using crypto::Key16;

// A failure carried as the message the user sees.
struct Failure {
    std::string message;
};

// A value or the message of a failure.
template <typename T>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(Failure failure) : error_(std::move(failure.message)) {}
    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

struct Done {};
using Status = Outcome<Done>;

// Commands this client sends.
enum Command : uint16_t {
    kNegotiate = 0,
    kSessionSetup = 1,
    kTreeConnect = 3,
    kCreate = 5,
    kClose = 6,
    kRead = 8,
    kIoctl = 11,
    kQueryDirectory = 14,
};

constexpr uint32_t kStatusPending = 0x00000103;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusNoMoreFiles = 0x80000006;
constexpr uint32_t kStatusEndOfFile = 0xC0000011;
constexpr uint32_t kStatusMoreProcessingRequired = 0xC0000016;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusLogonFailure = 0xC000006D;

struct SmbAddress {
    std::string host;
    std::string share;
    std::string path;  // segments after the share, joined with backslashes
    uint16_t port = 445;
};

enum class SmbSigning : uint8_t { Hmac = 0, Cmac = 1, None = 2 };

// Owns the connection's file descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

struct SmbSession {
    std::string host;
    uint64_t message_id = 0;
    uint64_t session_id = 0;
    Socket socket;
    uint32_t tree_id = 0;
    uint32_t credits = 1;
    uint32_t max_read = 65536;
    uint16_t dialect = 0;
    bool large_mtu = false;
    SmbSigning signing = SmbSigning::None;
    Key16 signing_key{};                 // HMAC-SHA256 signing
    crypto::Aes128Schedule signing_schedule{};   // AES-CMAC signing
    bool server_requires_signing = false;
    // The whole entry call ends by this time; every request also has its own limit.
    Clock::time_point deadline = Clock::time_point::max();
};

struct SmbReply {
    uint32_t status = 0;
    Bytes message;  // the SMB2 message, header first: bodies start at offset 64
};

// Little-endian reads of a reply; a field past the end reads as 0.
uint16_t read_u16(ByteView bytes, size_t offset);
uint32_t read_u32(ByteView bytes, size_t offset);
uint64_t read_u64(ByteView bytes, size_t offset);
void put_u16(Bytes& out, size_t offset, uint16_t value);
void put_u32(Bytes& out, size_t offset, uint32_t value);
void put_u64(Bytes& out, size_t offset, uint64_t value);

// Fills the buffer from the system's random source; fails rather than falling back.
Status random_fill(std::span<uint8_t> out);
Outcome<Key16> random16();

// Connects, negotiates and logs in (login: smb_ntlm). The whole call must finish by deadline.
Outcome<SmbSession> connect(const SmbAddress& address, std::string_view user, std::string_view password,
                            Clock::time_point deadline);

// The connection set-up without login: resolve, connect, negotiate.
Outcome<SmbSession> connect_and_negotiate(const SmbAddress& address, Clock::time_point deadline);

// What a NEGOTIATE reply tells the session; fails when it is not an SMB2/SMB3 answer we offered.
Status apply_negotiate_reply(SmbSession& session, const SmbReply& reply);

// Sends one request and waits for its reply. Replies on a signing session must carry a
// valid signature.
Outcome<SmbReply> transact(SmbSession& session, uint16_t command, ByteView body, uint32_t creditCharge);

// The two halves of transact, so that a copy can keep several READs outstanding.
struct SmbPendingRequest {
    uint64_t messageId = 0;
    bool signedRequest = false;
    Clock::time_point deadline;
};
Outcome<SmbPendingRequest> send_request(SmbSession& session, uint16_t command, ByteView body, uint32_t creditCharge);
Outcome<SmbReply> receive_reply(SmbSession& session, const SmbPendingRequest& pending);
// Receives the next final reply whose MessageId `awaited` accepts, waiting until deadline;
// keep-alives, interim answers and replies to other requests are skipped (their credits
// counted). Nothing of the reply may be used before check_reply_signature succeeds.
Outcome<SmbReply> receive_unverified_reply(SmbSession& session, const std::function<bool(uint64_t)>& awaited,
                                           Clock::time_point deadline);
Status check_reply_signature(const SmbSession& session, const SmbPendingRequest& pending, SmbReply& reply);
// The MessageId a reply answers.
uint64_t reply_message_id(const SmbReply& reply);

// Computes the signature a message should carry (its signature field taken as zero).
Key16 message_signature(const SmbSession& session, ByteView message);
// True when the message carries the signed flag and a signature that matches.
bool reply_signature_valid(const SmbSession& session, Bytes& message);

std::string io_error_message(int error);

}  // namespace smb
