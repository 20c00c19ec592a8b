// The SMB client's reply readers on arbitrary bytes: negotiate, session set-up with the NTLM
// challenge, create, read, query directory, IOCTL output with the DCE/RPC share enumeration,
// and addresses. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "smb/smb.h"
#include "smb/smb_ntlm.h"
#include "smb/smb_ops.h"
#include "smb/smb_srvsvc.h"
#include "smb/smb_text.h"

namespace {

smb::SmbReply reply_of(smb::ByteView bytes) {
    smb::SmbReply reply;
    reply.message.assign(bytes.begin(), bytes.end());
    reply.status = smb::read_u32(bytes, 8);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const smb::ByteView input(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0: {
            smb::SmbSession session;
            if (smb::apply_negotiate_reply(session, reply_of(input)) && session.max_read < 4096) std::abort();
            break;
        }
        case 1: {
            const auto message = smb::find_ntlm_message(input);
            if (!message) break;
            if (message->data() < input.data() || message->data() + message->size() > input.data() + input.size())
                std::abort();
            const auto challenge = smb::parse_challenge(*message);
            if (!challenge) break;
            smb::NtlmInputs inputs;
            inputs.user = smb::split_user("DOMAIN\\user");
            inputs.password = "password";
            const auto auth = smb::build_authenticate(smb::ntlm_negotiate(), *message, *challenge, inputs);
            if (auth.mechListMic.size() != 16 || auth.authenticate.size() < 88) std::abort();
            break;
        }
        case 2: (void)smb::parse_create_reply(reply_of(input)); break;
        case 3: {
            const auto read = smb::parse_read_reply(reply_of(input));
            if (read && read->dataOffset + read->dataLength > read->reply.message.size()) std::abort();
            break;
        }
        case 4: {
            std::vector<smb::SmbDirEntry> entries;
            const auto counted = smb::parse_directory_reply(input, entries);
            if (counted && entries.size() > *counted) std::abort();
            for (const auto& entry : entries) (void)smb::to_lower(entry.name);
            break;
        }
        case 5: {
            auto output = smb::ioctl_output(reply_of(input));
            if (!output) break;
            smb::Bytes stub;
            auto result = smb::rpc_collect(*output, stub);
            if (result && *result) {
                if (const auto shares = smb::parse_share_enum(**result)) (void)smb::visible_shares(*shares);
            }
            break;
        }
        case 6: {
            if (const auto shares = smb::parse_share_enum(input)) {
                if (shares->size() > 10000) std::abort();
                (void)smb::visible_shares(*shares);
            }
            break;
        }
        default: {
            const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
            if (const auto address = smb::parse_address(text)) {
                if (address->host.empty()) std::abort();
            }
            (void)smb::utf16le_to_string(smb::utf16le(text));
            break;
        }
    }
    return 0;
}
