#include "smb/smb_ntlm.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "smb/smb_ops.h"
#include "smb/smb_text.h"
#include "smb/smb_transport.h"

namespace smb {

namespace {

constexpr uint32_t kNegotiateFlags = 0xE2888215;
constexpr uint32_t kFlagKeyExchange = 0x40000000;
constexpr uint32_t kFlag128 = 0x20000000;
constexpr uint32_t kFlag56 = 0x80000000;
constexpr uint8_t kVersion[8] = {0x06, 0x01, 0xB1, 0x1D, 0x00, 0x00, 0x00, 0x0F};
constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint8_t kSpnegoOid[] = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr uint8_t kNtlmOid[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
constexpr uint8_t kMechTypes[] = {0x30, 0x0C, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
constexpr uint64_t kFiletimeAt1970 = 116444736000000000ull;

const char* const kNoNtlm = "服务器不支持 NTLM 登录";
const char* const kBadChallenge = "服务器的登录数据有误";

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

bool starts_with_signature(ByteView bytes) {
    return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

void put_field(Bytes& message, size_t fieldOffset, size_t length, size_t payloadOffset) {
    put_u16(message, fieldOffset, uint16_t(length));
    put_u16(message, fieldOffset + 2, uint16_t(length));
    put_u32(message, fieldOffset + 4, uint32_t(payloadOffset));
}

uint64_t now_filetime() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds > 0 ? kFiletimeAt1970 + uint64_t(seconds) * 10000000ull : kFiletimeAt1970;
}

}  // namespace

Bytes ntlm_negotiate() {
    Bytes message(40, 0);
    std::memcpy(message.data(), kSignature, 8);
    put_u32(message, 8, 1);
    put_u32(message, 12, kNegotiateFlags);
    std::memcpy(message.data() + 32, kVersion, 8);
    return message;
}

Bytes der_tlv(uint8_t tag, ByteView content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n <= 127) {
        out.push_back(uint8_t(n));
    } else if (n <= 255) {
        out.push_back(0x81), out.push_back(uint8_t(n));
    } else if (n <= 65535) {
        out.push_back(0x82), out.push_back(uint8_t(n >> 8)), out.push_back(uint8_t(n));
    } else {
        out.push_back(0x83), out.push_back(uint8_t(n >> 16)), out.push_back(uint8_t(n >> 8)), out.push_back(uint8_t(n));
    }
    append(out, content);
    return out;
}

Bytes spnego_init_token(ByteView negotiateMessage) {
    const Bytes mechTypes = der_tlv(0xA0, der_tlv(0x30, kNtlmOid));
    Bytes sequence = mechTypes;
    append(sequence, der_tlv(0xA2, der_tlv(0x04, negotiateMessage)));
    Bytes inner(kSpnegoOid, kSpnegoOid + sizeof kSpnegoOid);
    append(inner, der_tlv(0xA0, der_tlv(0x30, sequence)));
    return der_tlv(0x60, inner);
}

Bytes spnego_response_token(ByteView authenticateMessage, ByteView mechListMic) {
    Bytes sequence = der_tlv(0xA2, der_tlv(0x04, authenticateMessage));
    append(sequence, der_tlv(0xA3, der_tlv(0x04, mechListMic)));
    return der_tlv(0xA1, der_tlv(0x30, sequence));
}

Key16 smb3_signing_key(const Key16& sessionKey) {
    static const uint8_t label[] = "SMB2AESCMAC";  // with its terminating 0
    static const uint8_t context[] = "SmbSign";
    static const uint8_t counter[4] = {0, 0, 0, 1};
    static const uint8_t separator[1] = {0};
    static const uint8_t bits[4] = {0, 0, 0, 0x80};
    const auto mac = crypto::hmac_sha256_parts(sessionKey, {counter, ByteView(label, sizeof label), separator,
                                                    ByteView(context, sizeof context), bits});
    Key16 key{};
    std::copy_n(mac.begin(), 16, key.begin());
    return key;
}

NtlmUser split_user(std::string_view user) {
    NtlmUser out;
    if (const size_t slash = user.find('\\'); slash != std::string_view::npos) {
        out.domain = std::string(user.substr(0, slash));
        out.name = std::string(user.substr(slash + 1));
    } else {
        out.name = std::string(user);
    }
    if (out.name.empty()) {
        out.name = "Guest";
        out.empty = true;
    }
    return out;
}

std::optional<ByteView> find_ntlm_message(ByteView buffer) {
    if (starts_with_signature(buffer)) return buffer;
    for (size_t i = 0; i + 1 < buffer.size(); ++i) {
        if (buffer[i] != 0x04) continue;
        size_t length = 0, header = 0;
        const uint8_t first = buffer[i + 1];
        if (first < 0x80) {
            length = first, header = 2;
        } else if (first == 0x81 && i + 2 < buffer.size()) {
            length = buffer[i + 2], header = 3;
        } else if (first == 0x82 && i + 3 < buffer.size()) {
            length = size_t(buffer[i + 2]) << 8 | buffer[i + 3], header = 4;
        } else {
            continue;
        }
        const size_t start = i + header;
        if (length < 8 || start > buffer.size() || buffer.size() - start < length) continue;
        const ByteView content = buffer.subspan(start, length);
        if (starts_with_signature(content)) return content;
    }
    return std::nullopt;
}

std::optional<NtlmChallenge> parse_challenge(ByteView message) {
    if (message.size() < 32 || read_u32(message, 8) != 2) return std::nullopt;
    NtlmChallenge challenge;
    challenge.flags = read_u32(message, 20);
    std::copy_n(message.begin() + 24, 8, challenge.serverChallenge.begin());
    const size_t length = message.size() >= 42 ? read_u16(message, 40) : 0;
    const size_t offset = message.size() >= 48 ? read_u32(message, 44) : 0;
    if (offset <= message.size() && message.size() - offset >= length)
        challenge.targetInfo = message.subspan(offset, length);
    return challenge;
}

Bytes filter_av_pairs(ByteView info, std::optional<uint64_t>& serverTime) {
    Bytes out;
    size_t pos = 0;
    while (info.size() >= 4 && info.size() - pos >= 4) {
        const uint16_t id = read_u16(info, pos);
        const uint16_t length = read_u16(info, pos + 2);
        if (info.size() - pos - 4 < length || id == 0) break;
        const ByteView pair = info.subspan(pos, 4 + size_t(length));
        if (id == 7 && length == 8) serverTime = read_u64(info, pos + 4);
        if (id != 6) append(out, pair);
        pos += 4 + size_t(length);
    }
    static const uint8_t tail[] = {0x06, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    append(out, tail);
    return out;
}

Key16 ntowf_v2(std::string_view password, std::string_view userName, std::string_view domain) {
    const Key16 ntHash = crypto::md4(utf16le(password));
    return crypto::hmac_md5(ntHash, utf16le(to_upper(userName) + std::string(domain)));
}

NtlmAuthentication build_authenticate(ByteView negotiateMessage, ByteView challengeMessage,
                                      const NtlmChallenge& challenge, const NtlmInputs& inputs) {
    std::optional<uint64_t> serverTime;
    const Bytes pairs = filter_av_pairs(challenge.targetInfo, serverTime);

    Bytes temp(28 + pairs.size() + 4, 0);
    temp[0] = 1, temp[1] = 1;
    put_u64(temp, 8, serverTime.value_or(inputs.nowFiletime));
    std::copy(inputs.clientChallenge.begin(), inputs.clientChallenge.end(), temp.begin() + 16);
    std::copy(pairs.begin(), pairs.end(), temp.begin() + 28);

    const Key16 key = ntowf_v2(inputs.password, inputs.user.name, inputs.user.domain);
    const Key16 ntProof = crypto::hmac_md5_parts(key, {challenge.serverChallenge, temp});
    Bytes ntResponse(16 + temp.size());
    std::copy(ntProof.begin(), ntProof.end(), ntResponse.begin());
    std::copy(temp.begin(), temp.end(), ntResponse.begin() + 16);
    const Key16 sessionBaseKey = crypto::hmac_md5(key, ntProof);

    Bytes lmResponse(24, 0);
    if (!serverTime) {
        const Key16 lm = crypto::hmac_md5_parts(key, {challenge.serverChallenge, inputs.clientChallenge});
        std::copy(lm.begin(), lm.end(), lmResponse.begin());
        std::copy(inputs.clientChallenge.begin(), inputs.clientChallenge.end(), lmResponse.begin() + 16);
    }

    const bool keyExchange = (challenge.flags & kFlagKeyExchange) != 0;
    NtlmAuthentication result;
    Bytes encryptedKey;
    if (keyExchange) {
        result.exportedSessionKey = inputs.randomSessionKey;
        encryptedKey = crypto::rc4(sessionBaseKey, inputs.randomSessionKey);
    } else {
        result.exportedSessionKey = sessionBaseKey;
    }

    const Bytes domain = utf16le(inputs.user.domain);
    const Bytes name = utf16le(inputs.user.name);
    const Bytes workstation = utf16le("ORBELINE");
    Bytes& message = result.authenticate;
    message.assign(kSignature, kSignature + 8);
    message.resize(88, 0);
    put_u32(message, 8, 3);
    size_t offset = 88;
    const std::pair<size_t, const Bytes*> fields[] = {{12, &lmResponse}, {20, &ntResponse}, {28, &domain},
                                                      {36, &name},       {44, &workstation}, {52, &encryptedKey}};
    for (const auto& [fieldOffset, payload] : fields) {
        put_field(message, fieldOffset, payload->size(), offset);
        offset += payload->size();
    }
    put_u32(message, 60, (challenge.flags & 0xE2888214) | 1);
    std::memcpy(message.data() + 64, kVersion, 8);
    for (const auto& [fieldOffset, payload] : fields) append(message, *payload);
    const Key16 mic = crypto::hmac_md5_parts(result.exportedSessionKey, {negotiateMessage, challengeMessage, message});
    std::copy(mic.begin(), mic.end(), message.begin() + 72);

    static const char signMagic[] = "session key to client-to-server signing key magic constant";
    static const char sealMagic[] = "session key to client-to-server sealing key magic constant";
    crypto::Md5 signing;
    signing.update(result.exportedSessionKey);
    signing.update(ByteView(reinterpret_cast<const uint8_t*>(signMagic), sizeof signMagic));
    const Key16 signingKey = signing.finish();
    const size_t sealLength = (challenge.flags & kFlag128) ? 16 : (challenge.flags & kFlag56) ? 7 : 5;
    crypto::Md5 sealing;
    sealing.update(ByteView(result.exportedSessionKey).first(sealLength));
    sealing.update(ByteView(reinterpret_cast<const uint8_t*>(sealMagic), sizeof sealMagic));
    const Key16 sealingKey = sealing.finish();
    static const uint8_t sequence[4] = {0, 0, 0, 0};
    const Key16 mac = crypto::hmac_md5_parts(signingKey, {sequence, kMechTypes});
    Bytes checksum(mac.begin(), mac.begin() + 8);
    if (keyExchange) checksum = crypto::rc4(sealingKey, checksum);
    result.mechListMic.assign(16, 0);
    result.mechListMic[0] = 1;
    std::copy_n(checksum.begin(), 8, result.mechListMic.begin() + 4);
    return result;
}

Outcome<SmbReply> session_setup_request(SmbSession& session, ByteView token) {
    if (token.size() > 0xFFFF) return Failure{kBadChallenge};
    Bytes body(24, 0);
    put_u16(body, 0, 25);
    body[3] = session.server_requires_signing ? 2 : 1;
    put_u16(body, 12, 88);
    put_u16(body, 14, uint16_t(token.size()));
    append(body, token);
    return transact(session, kSessionSetup, body, 1);
}

Outcome<Done> session_setup(SmbSession& session, std::string_view user, std::string_view password) {
    const Bytes negotiate = ntlm_negotiate();
    auto first = session_setup_request(session, spnego_init_token(negotiate));
    if (!first) return Failure{first.error()};
    if (first->status != kStatusMoreProcessingRequired) return Failure{status_message(first->status)};
    const ByteView reply = first->message;
    session.session_id = reply.size() > 47 ? read_u64(reply, 40) : 0;
    const size_t bufferOffset = reply.size() >= 70 ? read_u16(reply, 68) : 0;
    const size_t bufferLength = reply.size() >= 72 ? read_u16(reply, 70) : 0;
    ByteView buffer;
    if (bufferOffset + bufferLength <= reply.size()) buffer = reply.subspan(bufferOffset, bufferLength);
    const auto challengeMessage = find_ntlm_message(buffer);
    if (!challengeMessage) return Failure{kNoNtlm};
    const auto challenge = parse_challenge(*challengeMessage);
    if (!challenge) return Failure{kBadChallenge};

    NtlmInputs inputs;
    inputs.user = split_user(user);
    inputs.password = std::string(password);
    inputs.nowFiletime = now_filetime();
    if (auto status = random_fill(inputs.clientChallenge); !status) return Failure{status.error()};
    if (challenge->flags & kFlagKeyExchange) {
        auto key = random16();
        if (!key) return Failure{key.error()};
        inputs.randomSessionKey = *key;
    }
    const NtlmAuthentication auth = build_authenticate(negotiate, *challengeMessage, *challenge, inputs);

    auto second = session_setup_request(session, spnego_response_token(auth.authenticate, auth.mechListMic));
    if (!second) return Failure{second.error()};
    if (second->status != 0) {
        if (inputs.user.empty && second->status == kStatusLogonFailure)
            return Failure{"服务器不允许来宾访问，请填写用户名和密码"};
        return Failure{status_message(second->status)};
    }
    const uint16_t sessionFlags = second->message.size() >= 68 ? read_u16(second->message, 66) : 0;
    if (sessionFlags & 0x4) return Failure{"这个共享要求加密传输，暂不支持"};
    if (sessionFlags & 0x3) return Done{};

    if (session.dialect >= 0x0300) {
        session.signing_schedule = crypto::aes128_expand_key(smb3_signing_key(auth.exportedSessionKey));
        session.signing = SmbSigning::Cmac;
    } else {
        session.signing_key = auth.exportedSessionKey;
        session.signing = SmbSigning::Hmac;
    }
    // The final answer proves the server knows the session key; a server that demands
    // signing must sign it.
    const bool signedReply = (read_u32(second->message, 16) & 0x8) != 0;
    if (signedReply || session.server_requires_signing) {
        if (!reply_signature_valid(session, second->message)) return Failure{"服务器回的数据签名不对"};
    }
    return Done{};
}

}  // namespace smb
