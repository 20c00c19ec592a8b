#include "smb/smb_srvsvc.h"

#include <algorithm>

#include "smb/smb_text.h"

namespace smb {

namespace {

const char* const kRpcFailed = "列共享失败";
const char* const kHint = "列不出共享，请在服务器地址里写上共享名，如 192.168.1.10/影视";
// Largest RPC answer gathered from the pipe.
constexpr size_t kMaxRpcBytes = 4194304;
constexpr uint32_t kFsctlPipeTransceive = 0x0011C017;

constexpr uint8_t kSrvsvcSyntax[16] = {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                                       0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};
constexpr uint8_t kNdrSyntax[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                    0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes rpc_header(uint8_t packetType, uint16_t fragLength, uint32_t callId) {
    Bytes header = {5, 0, packetType, 0x03, 0x10, 0, 0, 0};
    put_u16(header, 8, fragLength);
    put_u16(header, 10, 0);
    put_u32(header, 12, callId);
    return header;
}

Bytes rpc_bind_srvsvc() {
    Bytes pdu = rpc_header(11, 72, 1);
    put_u16(pdu, 16, 4280);
    put_u16(pdu, 18, 4280);
    put_u32(pdu, 20, 0);
    put_u32(pdu, 24, 1);
    put_u16(pdu, 28, 0);
    put_u16(pdu, 30, 1);
    append(pdu, kSrvsvcSyntax);
    put_u32(pdu, 48, 3);
    append(pdu, kNdrSyntax);
    put_u32(pdu, 68, 2);
    return pdu;
}

Bytes net_share_enum_request(std::string_view host) {
    Bytes server = utf16le("\\\\" + std::string(host));
    server.push_back(0), server.push_back(0);
    const uint32_t units = uint32_t(server.size() / 2);
    while (server.size() % 4) server.push_back(0);
    Bytes stub;
    put_u32(stub, 0, 0x00020000);
    put_u32(stub, 4, units);
    put_u32(stub, 8, 0);
    put_u32(stub, 12, units);
    append(stub, server);
    for (uint32_t v : {1u, 1u, 0x00020004u, 0u, 0u, 0xFFFFFFFFu, 0x00020008u, 0u}) put_u32(stub, stub.size(), v);
    Bytes pdu = rpc_header(0, uint16_t(24 + stub.size()), 2);
    put_u32(pdu, 16, uint32_t(stub.size()));
    put_u16(pdu, 20, 0);
    put_u16(pdu, 22, 15);
    append(pdu, stub);
    return pdu;
}

std::optional<Outcome<Bytes>> rpc_collect(Bytes& buffer, Bytes& stub) {
    while (buffer.size() >= 16) {
        const size_t fragLength = read_u16(buffer, 8);
        if (buffer.size() < fragLength) return std::nullopt;
        const uint8_t type = buffer[2];
        if (type == 12) return Outcome<Bytes>(Bytes(buffer.begin(), buffer.begin() + std::max<size_t>(fragLength, 16)));
        if (type != 2 || fragLength < 24) return Outcome<Bytes>(Failure{kRpcFailed});
        stub.insert(stub.end(), buffer.begin() + 24, buffer.begin() + fragLength);
        const bool last = (buffer[3] & 0x02) != 0;
        buffer.erase(buffer.begin(), buffer.begin() + fragLength);
        if (last) return Outcome<Bytes>(std::move(stub));
    }
    return std::nullopt;
}

Outcome<Bytes> ioctl_output(const SmbReply& reply) {
    if (reply.status != 0 && reply.status != kStatusBufferOverflow) return Failure{status_message(reply.status)};
    const ByteView m = reply.message;
    const size_t outputOffset = m.size() > 99 ? read_u32(m, 96) : 0;
    const size_t outputCount = m.size() >= 104 ? read_u32(m, 100) : 0;
    if (outputOffset > m.size() || m.size() - outputOffset < outputCount) return Failure{"服务器回的数据有误"};
    return Bytes(m.begin() + outputOffset, m.begin() + outputOffset + outputCount);
}

Outcome<Bytes> ioctl_pipe(SmbSession& session, const SmbOpenFile& pipe, ByteView pdu) {
    Bytes body(56, 0);
    put_u16(body, 0, 57);
    put_u32(body, 4, kFsctlPipeTransceive);
    std::copy(pipe.file_id.begin(), pipe.file_id.end(), body.begin() + 8);
    put_u32(body, 24, 120);
    put_u32(body, 28, uint32_t(pdu.size()));
    put_u32(body, 44, 65536);
    put_u32(body, 48, 1);
    append(body, pdu);
    auto reply = transact(session, kIoctl, body, 1);
    if (!reply) return Failure{reply.error()};
    auto output = ioctl_output(*reply);
    if (!output) return Failure{output.error()};
    Bytes buffer = std::move(*output);
    Bytes stub;
    for (;;) {
        if (auto result = rpc_collect(buffer, stub)) return std::move(*result);
        auto more = read(session, pipe, 0, 65536, 1);
        if (!more) return Failure{more.error()};
        if ((more->status != 0 && more->status != kStatusBufferOverflow) || more->data().empty())
            return Failure{kRpcFailed};
        append(buffer, more->data());
        if (buffer.size() > kMaxRpcBytes) return Failure{kRpcFailed};
    }
}

Outcome<Bytes> net_share_enum(SmbSession& session, const SmbOpenFile& pipe) {
    return ioctl_pipe(session, pipe, net_share_enum_request(session.host));
}

std::optional<std::string> read_ndr_string(ByteView stub, size_t& position) {
    if (position > stub.size() || stub.size() - position < 12) return std::nullopt;
    const uint64_t count = read_u32(stub, position + 8);
    const size_t start = position + 12;
    if ((stub.size() - start) / 2 < count) return std::nullopt;
    std::string text = utf16le_to_string(stub.subspan(start, size_t(count) * 2));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    position = (start + size_t(count) * 2 + 3) / 4 * 4;
    return text;
}

std::optional<std::vector<SmbShareInfo>> parse_share_enum(ByteView stub) {
    std::vector<SmbShareInfo> shares;
    if (stub.size() < 12 || read_u32(stub, 8) == 0 || stub.size() < 20 || read_u32(stub, 16) == 0) return shares;
    const uint32_t entries = read_u32(stub, 12);
    const uint32_t maxCount = stub.size() >= 24 ? read_u32(stub, 20) : 0;
    if (entries > 10000 || entries > maxCount) return std::nullopt;
    struct Record {
        uint32_t name, type, remark;
    };
    std::vector<Record> records;
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = 24 + 12 * size_t(i);
        records.push_back({read_u32(stub, at), read_u32(stub, at + 4), read_u32(stub, at + 8)});
    }
    size_t position = 24 + 12 * size_t(entries);
    for (const Record& record : records) {
        SmbShareInfo share;
        share.share_type = record.type;
        if (record.name != 0) {
            auto name = read_ndr_string(stub, position);
            if (!name) return std::nullopt;
            share.name = std::move(*name);
        }
        if (record.remark != 0 && !read_ndr_string(stub, position)) return std::nullopt;
        shares.push_back(std::move(share));
    }
    return shares;
}

std::vector<std::string> visible_shares(const std::vector<SmbShareInfo>& shares) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& share : shares)
        if ((share.share_type & 0x8FFFFFFF) == 0 && !share.name.empty()) kept.emplace_back(to_lower(share.name), share.name);
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& [key, name] : kept) names.push_back(std::move(name));
    return names;
}

Outcome<std::vector<std::string>> list_shares(SmbSession& session) {
    if (!tree_connect(session, "IPC$")) return Failure{kHint};
    auto pipe = create(session, "srvsvc", OpenKind::Pipe, kAccessPipe);
    if (!pipe) return Failure{kHint};
    auto bound = ioctl_pipe(session, *pipe, rpc_bind_srvsvc());
    std::optional<Outcome<Bytes>> stub;
    if (bound) stub.emplace(net_share_enum(session, *pipe));
    close(session, *pipe);
    if (!stub || !*stub) return Failure{kHint};
    const auto shares = parse_share_enum(**stub);
    if (!shares) return Failure{kHint};
    return visible_shares(*shares);
}

}  // namespace smb
