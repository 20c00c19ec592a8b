#include "smb/smb_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "smb/smb_text.h"

namespace smb {

namespace {

const char* const kBadData = "服务器回的数据有误";
const char* const kCannotWrite = "无法写入临时文件";
const char* const kTooLarge = "文件超过 256 MB，不是有效列表";

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The copy is written beside the destination (readable by the user only) and replaces it
// only when whole.
using TempFile = atomic_file::AtomicWriter;

// Writes read chunks to the copy on a second thread, so the disk works while the next reply
// arrives. At most two chunks wait, which keeps the memory to a few reads.
class ChunkWriter {
public:
    explicit ChunkWriter(TempFile& file) : file_(file) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare: push() writes on the caller's thread.
        }
    }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter() { finish(); }

    bool push(SmbReadResult chunk) {
        if (!thread_.joinable()) return file_.write(chunk.data());
        std::unique_lock lock(mutex_);
        spaceFree_.wait(lock, [&] { return queue_.size() < 2 || failed_; });
        if (failed_) return false;
        queue_.push_back(std::move(chunk));
        work_.notify_one();
        return true;
    }

    // Waits for every queued chunk; answers whether all of them were written.
    bool finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                closing_ = true;
            }
            work_.notify_one();
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        return !failed_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            SmbReadResult chunk = std::move(queue_.front());
            queue_.pop_front();
            spaceFree_.notify_one();
            if (failed_) continue;
            lock.unlock();
            const bool written = file_.write(chunk.data());
            lock.lock();
            if (!written) {
                failed_ = true;
                spaceFree_.notify_one();
            }
        }
    }

    TempFile& file_;
    std::mutex mutex_;
    std::condition_variable work_, spaceFree_;
    std::deque<SmbReadResult> queue_;
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace

std::string status_message(uint32_t status) {
    switch (status) {
        case 0xC000000F:
        case 0xC0000034:
        case 0xC000003A: return "找不到文件或文件夹";
        case 0xC0000022: return "没有访问权限";
        case 0xC000006D: return "用户名或密码不对";
        case 0xC000006E:
        case 0xC000015B: return "这个账号不能从网络登录";
        case 0xC0000071:
        case 0xC0000224: return "密码已过期";
        case 0xC0000072: return "账号已停用";
        case 0xC00000BA: return "这是文件夹，不是文件";
        case 0xC0000103: return "这是文件，不是文件夹";
        case 0xC00000CC: return "找不到这个共享";
        case 0xC0000257: return "这个共享指向别的服务器（DFS），暂不支持";
        default: {
            char text[16];
            std::snprintf(text, sizeof text, "%08X", status);
            return std::string("服务器返回错误 0x") + text;
        }
    }
}

Status tree_connect(SmbSession& session, std::string_view share) {
    const Bytes path = utf16le("\\\\" + session.host + "\\" + std::string(share));
    Bytes body(8, 0);
    put_u16(body, 0, 9);
    put_u16(body, 4, 72);
    put_u16(body, 6, uint16_t(path.size()));
    append(body, path);
    auto reply = transact(session, kTreeConnect, body, 1);
    if (!reply) return Failure{reply.error()};
    if (reply->status != 0) {
        if (reply->status == kStatusAccessDenied && session.dialect >= 0x0300)
            return Failure{"没有访问这个共享的权限，或共享要求加密传输（暂不支持）"};
        return Failure{status_message(reply->status)};
    }
    const ByteView m = reply->message;
    if (m.size() >= 72 && (read_u32(m, 68) & 0x8000)) return Failure{"这个共享要求加密传输，暂不支持"};
    session.tree_id = m.size() >= 40 ? read_u32(m, 36) : 0;
    return Done{};
}

Outcome<SmbOpenFile> create(SmbSession& session, std::string_view name, OpenKind kind, uint32_t access) {
    Bytes encoded = utf16le(name);
    Bytes body(56, 0);
    put_u16(body, 0, 57);
    put_u32(body, 4, 2);
    put_u32(body, 24, access);
    put_u32(body, 32, 7);
    put_u32(body, 36, 1);
    put_u32(body, 40, kind == OpenKind::File ? 0x40 : kind == OpenKind::Directory ? 0x1 : 0);
    put_u16(body, 44, 120);
    put_u16(body, 46, uint16_t(encoded.size()));
    if (encoded.empty()) encoded.push_back(0);
    append(body, encoded);
    auto reply = transact(session, kCreate, body, 1);
    if (!reply) return Failure{reply.error()};
    return parse_create_reply(*reply);
}

Outcome<SmbOpenFile> parse_create_reply(const SmbReply& reply) {
    if (reply.status != 0) return Failure{status_message(reply.status)};
    const ByteView m = reply.message;
    if (m.size() < 144) return Failure{kBadData};
    SmbOpenFile file;
    std::copy_n(m.begin() + 128, 16, file.file_id.begin());
    file.end_of_file = read_u64(m, 112);
    file.last_write_time = read_u64(m, 88);
    return file;
}

Outcome<SmbReadResult> parse_read_reply(SmbReply reply) {
    SmbReadResult result;
    result.status = reply.status;
    const ByteView m = reply.message;
    if ((reply.status == 0 || reply.status == kStatusBufferOverflow) && m.size() >= 67) {
        const size_t dataOffset = m[66];
        const size_t dataLength = m.size() > 71 ? read_u32(m, 68) : 0;
        if (dataOffset + dataLength > m.size()) return Failure{kBadData};
        result.dataOffset = dataOffset;
        result.dataLength = dataLength;
    }
    result.reply = std::move(reply);
    return result;
}

namespace {

Bytes read_request(const SmbOpenFile& file, uint64_t offset, uint32_t length) {
    Bytes body(49, 0);
    put_u16(body, 0, 49);
    body[2] = 0x50;
    put_u32(body, 4, length);
    put_u64(body, 8, offset);
    std::copy(file.file_id.begin(), file.file_id.end(), body.begin() + 16);
    return body;
}

}  // namespace

Outcome<SmbReadResult> read(SmbSession& session, const SmbOpenFile& file, uint64_t offset, uint32_t length,
                            uint32_t creditCharge) {
    auto reply = transact(session, kRead, read_request(file, offset, length), creditCharge);
    if (!reply) return Failure{reply.error()};
    return parse_read_reply(std::move(*reply));
}

void close(SmbSession& session, const SmbOpenFile& file) {
    Bytes body(24, 0);
    put_u16(body, 0, 24);
    std::copy(file.file_id.begin(), file.file_id.end(), body.begin() + 8);
    (void)transact(session, kClose, body, 1);
}

std::pair<uint32_t, uint32_t> read_chunk(const SmbSession& session) {
    uint32_t chunk;
    if (session.large_mtu) {
        chunk = std::min<uint32_t>(session.max_read, 1048576);
        if (session.credits < 65536) chunk = std::min<uint32_t>(chunk, 65536 * std::max<uint32_t>(1, session.credits));
    } else {
        chunk = std::min<uint32_t>(session.max_read, 65536);
    }
    return {chunk, uint32_t((uint64_t(chunk) + 65535) / 65536)};
}

namespace {

// Bytes asked for but not yet handled; it bounds the memory a copy holds besides the writer's
// queue, and a few reads in flight already keep a loopback server busy.
constexpr uint64_t kMaxBytesInFlight = 8 * 1048576;

// One READ sent and not yet handled.
struct ReadInFlight {
    SmbPendingRequest request;
    uint64_t offset = 0;
    uint32_t length = 0;
    // Asked for before an earlier reply came back with another length than asked for: its
    // bytes may not follow the ones written, so its reply is dropped.
    bool stale = false;
    std::optional<SmbReply> reply;  // arrived and verified, waiting for the replies before it
};

}  // namespace

Outcome<uint64_t> download_to_file(SmbSession& session, const SmbOpenFile& file, const std::string& localPath) {
    if (localPath.empty()) return Failure{kCannotWrite};
    TempFile temp(localPath, 0600);
    if (!temp.opened()) return Failure{kCannotWrite};
    ChunkWriter writer(temp);
    // Several READs stay outstanding within the credits the server granted; their replies may
    // come in any order and are written in file order.
    std::deque<ReadInFlight> inFlight;
    uint64_t bytesInFlight = 0;
    uint64_t nextOffset = 0;  // where the next READ asks from
    uint64_t offset = 0;      // bytes written so far
    auto fill_window = [&]() -> Status {
        while (nextOffset < file.end_of_file) {
            // The first READ may go out on the credit window's floor; every further one needs
            // the credits still held to cover its charge.
            if (!inFlight.empty() && session.credits == 0) break;
            const auto [chunk, charge] = read_chunk(session);
            if (!inFlight.empty() && (charge > session.credits || bytesInFlight + chunk > kMaxBytesInFlight)) break;
            auto sent = send_request(session, kRead, read_request(file, nextOffset, chunk), charge);
            if (!sent) return Failure{sent.error()};
            inFlight.push_back(ReadInFlight{*sent, nextOffset, chunk, false, std::nullopt});
            bytesInFlight += chunk;
            nextOffset += chunk;
        }
        return Done{};
    };
    bool finished = file.end_of_file == 0;
    while (!finished) {
        if (auto sent = fill_window(); !sent) return Failure{sent.error()};
        if (inFlight.empty()) break;
        auto awaited = [&](uint64_t id) {
            return std::any_of(inFlight.begin(), inFlight.end(),
                               [&](const ReadInFlight& r) { return !r.reply && r.request.messageId == id; });
        };
        // The oldest request still unanswered sets how long we wait.
        Clock::time_point deadline = Clock::time_point::max();
        for (const ReadInFlight& r : inFlight)
            if (!r.reply) deadline = std::min(deadline, r.request.deadline);
        auto reply = receive_unverified_reply(session, awaited, deadline);
        if (!reply) return Failure{reply.error()};
        const uint64_t id = reply_message_id(*reply);
        const auto answered = std::find_if(inFlight.begin(), inFlight.end(),
                                           [&](const ReadInFlight& r) { return r.request.messageId == id; });
        if (auto verified = check_reply_signature(session, answered->request, *reply); !verified)
            return Failure{verified.error()};
        answered->reply = std::move(*reply);

        while (!finished && !inFlight.empty() && inFlight.front().reply) {
            ReadInFlight done = std::move(inFlight.front());
            inFlight.pop_front();
            bytesInFlight -= done.length;
            if (done.stale) continue;
            auto result = parse_read_reply(std::move(*done.reply));
            if (!result) return Failure{result.error()};
            if (result->status == kStatusEndOfFile || (result->status == 0 && result->dataLength == 0)) {
                finished = true;
                break;
            }
            if (result->status != 0) return Failure{status_message(result->status)};
            offset += result->dataLength;
            if (offset > kMaxCopyBytes) return Failure{kTooLarge};
            if (result->dataLength != done.length) {
                // The reads asked for after this one start at the wrong place: ask again from here.
                for (ReadInFlight& later : inFlight) later.stale = true;
                nextOffset = offset;
            }
            // The writer's thread writes while further replies arrive.
            if (!writer.push(std::move(*result))) return Failure{kCannotWrite};
            if (offset >= file.end_of_file) finished = true;
        }
    }
    if (!writer.finish()) return Failure{kCannotWrite};
    // A server that stops early must not leave a cut-off copy in place of the last good one.
    if (offset < file.end_of_file) return Failure{"文件没有读完整"};
    if (!temp.commit()) return Failure{kCannotWrite};
    return offset;
}

Outcome<size_t> parse_directory_reply(ByteView m, std::vector<SmbDirEntry>& entries) {
    const size_t bufferOffset = m.size() >= 68 ? read_u16(m, 66) : 0;
    const size_t bufferLength = m.size() >= 72 ? read_u32(m, 68) : 0;
    if (bufferOffset > m.size() || m.size() - bufferOffset < bufferLength) return Failure{kBadData};
    const ByteView buffer = m.subspan(bufferOffset, bufferLength);
    size_t counted = 0;
    size_t pos = 0;
    while (pos <= buffer.size() && buffer.size() - pos >= 64) {
        const ByteView record = buffer.subspan(pos);
        const uint32_t next = read_u32(record, 0);
        const uint64_t nameLength = read_u32(record, 60);
        if (64 + nameLength <= record.size()) {
            ++counted;
            std::string name = utf16le_to_string(record.subspan(64, size_t(nameLength)));
            if (name != "." && name != "..") {
                const uint32_t attributes = read_u32(record, 56);
                entries.push_back(SmbDirEntry{std::move(name), read_u64(record, 40), read_u64(record, 24),
                                              (attributes & 0x10) != 0, (attributes & 0x2) != 0});
            }
        }
        if (next == 0) break;
        pos += next;
    }
    return counted;
}

Outcome<std::vector<SmbDirEntry>> list_directory(SmbSession& session, const SmbOpenFile& directory) {
    std::vector<SmbDirEntry> entries;
    for (bool first = true;; first = false) {
        Bytes body(32, 0);
        put_u16(body, 0, 33);
        body[2] = 1;
        body[3] = first ? 1 : 0;
        std::copy(directory.file_id.begin(), directory.file_id.end(), body.begin() + 8);
        put_u16(body, 24, 96);
        put_u16(body, 26, 2);
        put_u32(body, 28, 65536);
        body.push_back('*');
        body.push_back(0);
        auto reply = transact(session, kQueryDirectory, body, 1);
        if (!reply) return Failure{reply.error()};
        if (reply->status == kStatusNoMoreFiles) break;
        if (reply->status != 0) return Failure{status_message(reply->status)};
        auto counted = parse_directory_reply(reply->message, entries);
        if (!counted) return Failure{counted.error()};
        if (*counted == 0) break;
        if (entries.size() > kMaxDirectoryEntries) return Failure{"文件夹里的文件太多"};
    }
    return entries;
}

}  // namespace smb
