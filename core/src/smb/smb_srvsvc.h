// Listing a server's shares: DCE/RPC NetrShareEnum over the "srvsvc" named pipe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "smb/smb_ops.h"

namespace smb {

struct SmbShareInfo {
    std::string name;
    uint32_t share_type = 0;
};

Bytes rpc_header(uint8_t packetType, uint16_t fragLength, uint32_t callId);
Bytes rpc_bind_srvsvc();
Bytes net_share_enum_request(std::string_view host);

// One PDU through FSCTL_PIPE_TRANSCEIVE, the rest of a long answer read from the pipe.
// Answers a bind_ack as it is, or the joined stub data of a response.
Outcome<Bytes> ioctl_pipe(SmbSession& session, const SmbOpenFile& pipe, ByteView pdu);
// The output bytes of an IOCTL reply.
Outcome<Bytes> ioctl_output(const SmbReply& reply);
Outcome<Bytes> net_share_enum(SmbSession& session, const SmbOpenFile& pipe);

// Takes complete PDUs from the front of buffer. Answers nothing while more bytes are needed,
// else the result (bind_ack bytes or the whole stub) or the failure.
std::optional<Outcome<Bytes>> rpc_collect(Bytes& buffer, Bytes& stub);

std::optional<std::vector<SmbShareInfo>> parse_share_enum(ByteView stub);
std::optional<std::string> read_ndr_string(ByteView stub, size_t& position);

// The server's disk shares, sorted by their lower-case names.
Outcome<std::vector<std::string>> list_shares(SmbSession& session);
// Keeps the plain disk shares with a name, sorted.
std::vector<std::string> visible_shares(const std::vector<SmbShareInfo>& shares);

}  // namespace smb
