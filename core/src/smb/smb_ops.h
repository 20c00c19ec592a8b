// Requests made once logged in: tree connect, create, read, close, directory listing, and
// copying a whole remote file; plus the one table of status messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "smb/smb_transport.h"

namespace smb {

struct SmbOpenFile {
    std::array<uint8_t, 16> file_id{};
    uint64_t end_of_file = 0;
    uint64_t last_write_time = 0;  // 100 ns units since 1601
};

struct SmbDirEntry {
    std::string name;
    uint64_t size = 0;
    uint64_t mtime = 0;  // 100 ns units since 1601
    bool dir = false;
    bool hidden = false;
};

enum class OpenKind { File, Directory, Pipe };

constexpr uint32_t kAccessFileRead = 0x00120089;
constexpr uint32_t kAccessDirectoryList = 0x00100081;
constexpr uint32_t kAccessPipe = 0x0012019F;
// Largest file copied, and the reason: a channel list beyond it is not a list.
constexpr uint64_t kMaxCopyBytes = 268435456;
constexpr size_t kMaxDirectoryEntries = 100000;

std::string status_message(uint32_t status);

Status tree_connect(SmbSession& session, std::string_view share);
Outcome<SmbOpenFile> create(SmbSession& session, std::string_view name, OpenKind kind, uint32_t access);
Outcome<SmbOpenFile> parse_create_reply(const SmbReply& reply);

// A READ answer: the status and where its data lies in the reply.
struct SmbReadResult {
    uint32_t status = 0;
    SmbReply reply;
    size_t dataOffset = 0;
    size_t dataLength = 0;
    ByteView data() const { return ByteView(reply.message).subspan(dataOffset, dataLength); }
};
Outcome<SmbReadResult> read(SmbSession& session, const SmbOpenFile& file, uint64_t offset, uint32_t length,
                            uint32_t creditCharge);
// Where the data of a READ reply lies; fails when it runs past the reply.
Outcome<SmbReadResult> parse_read_reply(SmbReply reply);

void close(SmbSession& session, const SmbOpenFile& file);

// Bytes asked for per READ and the credits that costs.
std::pair<uint32_t, uint32_t> read_chunk(const SmbSession& session);

// Copies the whole remote file to localPath through a temporary file beside it, renamed
// into place only when every byte arrived. Answers the bytes written.
Outcome<uint64_t> download_to_file(SmbSession& session, const SmbOpenFile& file, const std::string& localPath);

// Lists an open directory (without "." and "..").
Outcome<std::vector<SmbDirEntry>> list_directory(SmbSession& session, const SmbOpenFile& directory);
// Adds the records of one QUERY_DIRECTORY reply; answers how many records counted.
Outcome<size_t> parse_directory_reply(ByteView reply, std::vector<SmbDirEntry>& entries);

}  // namespace smb
