// NTLMv2 login through SPNEGO inside SESSION_SETUP, and the keys that sign the session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace smb {

using crypto::Bytes;
using crypto::ByteView;
using crypto::Key16;

struct SmbSession;
struct SmbReply;
struct Done;
template <typename T>
class Outcome;

Outcome<Done> session_setup(SmbSession& session, std::string_view user, std::string_view password);
Outcome<SmbReply> session_setup_request(SmbSession& session, ByteView token);

Bytes ntlm_negotiate();
Bytes der_tlv(uint8_t tag, ByteView content);
Key16 smb3_signing_key(const Key16& sessionKey);

// Domain and user name from the user text; an empty name becomes "Guest".
struct NtlmUser {
    std::string domain;
    std::string name;
    bool empty = false;
};
NtlmUser split_user(std::string_view user);

// The NTLMSSP message inside a SESSION_SETUP security buffer, bare or wrapped in DER.
std::optional<ByteView> find_ntlm_message(ByteView securityBuffer);

struct NtlmChallenge {
    uint32_t flags = 0;
    std::array<uint8_t, 8> serverChallenge{};
    ByteView targetInfo;  // a view into the CHALLENGE message
};
std::optional<NtlmChallenge> parse_challenge(ByteView message);

// The client blob's AV pairs: the server's pairs without MsvAvFlags and EOL, then
// MsvAvFlags (MIC present) and EOL. Sets serverTime when the server sent a time stamp.
Bytes filter_av_pairs(ByteView targetInfo, std::optional<uint64_t>& serverTime);

Key16 ntowf_v2(std::string_view password, std::string_view userName, std::string_view domain);

// Everything the AUTHENTICATE message depends on besides the CHALLENGE.
struct NtlmInputs {
    NtlmUser user;
    std::string password;
    std::array<uint8_t, 8> clientChallenge{};
    Key16 randomSessionKey{};
    uint64_t nowFiletime = 0;  // 100 ns units since 1601
};

struct NtlmAuthentication {
    Bytes authenticate;
    Key16 exportedSessionKey{};
    Bytes mechListMic;  // 16 bytes
};

NtlmAuthentication build_authenticate(ByteView negotiateMessage, ByteView challengeMessage,
                                      const NtlmChallenge& challenge, const NtlmInputs& inputs);

// SPNEGO tokens of the two exchanges.
Bytes spnego_init_token(ByteView negotiateMessage);
Bytes spnego_response_token(ByteView authenticateMessage, ByteView mechListMic);

}  // namespace smb
