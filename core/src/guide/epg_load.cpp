// Reading an XMLTV file, plain or gzip-compressed, chunk by chunk into a finished guide.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/page_hint.h"
#include "guide/epg.h"
#include "guide/epg_rows.h"

namespace epg {

namespace {

constexpr size_t kChunkBytes = 256 * 1024;
// An element that has not closed within this much text is not XMLTV.
constexpr size_t kMaxCarryBytes = 4u << 20;
// A small gzip file can expand without end; no real guide comes near this.
constexpr uint64_t kMaxInflatedBytes = 4ull << 30;

const std::string kParseFailed = "节目单解析失败：";

// Bytes read and not yet consumed. Filled without being cleared first, and consumed from the
// front without moving what is left until the back runs out of room.
class ByteWindow {
public:
    std::string_view bytes() const { return {data_.get() + begin_, end_ - begin_}; }
    size_t size() const { return end_ - begin_; }
    void drop_front(size_t count) {
        begin_ += std::min(count, size());
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Room for count more bytes at the back; grow() then takes in what was written there.
    std::span<char> room(size_t count) {
        if (capacity_ - end_ < count) {
            const size_t live = size();
            if (live + count > capacity_) {
                const size_t capacity = std::max(2 * capacity_, live + count);
                auto grown = std::make_unique_for_overwrite<char[]>(capacity);
                if (live > 0) std::memcpy(grown.get(), data_.get() + begin_, live);
                data_ = std::move(grown);
                capacity_ = capacity;
            } else if (live > 0) {
                std::memmove(data_.get(), data_.get() + begin_, live);
            }
            begin_ = 0;
            end_ = live;
        }
        return {data_.get() + end_, count};
    }
    void grow(size_t count) { end_ += std::min(count, capacity_ - end_); }

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

class InputFile {
public:
    explicit InputFile(int fd) : fd_(fd) {}
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Appends up to one chunk; false on a read error (errno kept). Sets ended on a short chunk.
    bool read_chunk(ByteWindow& out, bool& ended) {
        const std::span<char> room = out.room(kChunkBytes);
        size_t got = 0;
        while (got < kChunkBytes) {
            const ssize_t n = ::read(fd_, room.data() + got, kChunkBytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        out.grow(got);
        if (got < kChunkBytes) ended = true;
        return true;
    }

private:
    int fd_;
};

class Inflater {
public:
    Inflater() { ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (ok_) inflateEnd(&stream_);
    }
    bool ok() const { return ok_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

// Length of the gzip member header at the front, or 0 when it is bad or incomplete.
size_t gzip_header_length(std::string_view bytes) {
    if (bytes.size() < 18 || static_cast<uint8_t>(bytes[2]) != 8) return 0;
    const auto flags = static_cast<uint8_t>(bytes[3]);
    size_t pos = 10;
    if (flags & 4) {
        if (pos + 2 > bytes.size()) return 0;
        const size_t extra = static_cast<uint8_t>(bytes[pos]) | static_cast<size_t>(static_cast<uint8_t>(bytes[pos + 1])) << 8;
        pos += 2 + extra;
        if (pos > bytes.size()) return 0;
    }
    for (const uint8_t flag : {uint8_t{8}, uint8_t{16}}) {
        if (!(flags & flag)) continue;
        const size_t zero = bytes.find('\0', pos);
        if (zero == std::string_view::npos) return 0;
        pos = zero + 1;
    }
    if (flags & 2) {
        pos += 2;
        if (pos > bytes.size()) return 0;
    }
    return pos;
}

// One file being read: the scan state and, when the guide goes to a cache file, the runs
// its rows move to as they come.
struct Reading {
    ScanState state;
    std::unique_ptr<RunFile> runs;  // null: every row stays in memory
    bool moving_out = false;        // rows still move to runs
    size_t run_rows = kRunRows;
    std::vector<ChannelRow> run;
};

// Moves the rows read so far into a sorted run once there are enough of them. When writing
// fails (a full disk) they stay, and so do the rows after them.
void move_rows_out(Reading& reading) {
    ScanState& state = reading.state;
    if (!reading.moving_out || state.rows.size() < reading.run_rows) return;
    sorted_rows(state, reading.run);
    if (!reading.runs->append(reading.run)) {
        reading.moving_out = false;
        return;
    }
    state.rows_moved += state.rows.size();
    state.rows.clear();
    state.row_channel.clear();
}

// Scans the buffer and drops what was consumed. Answers false when the carry-over grew too big.
bool scan_and_drop(Reading& reading, ByteWindow& text) {
    text.drop_front(scan_xmltv(reading.state, text.bytes()));
    move_rows_out(reading);
    return text.size() <= kMaxCarryBytes;
}

std::string read_plain(Reading& reading, InputFile& input, ByteWindow& text, bool ended) {
    const ScanState& state = reading.state;
    while (true) {
        if (!scan_and_drop(reading, text)) return kParseFailed + "节目单格式无效";
        if (state.full || ended) return {};
        if (!input.read_chunk(text, ended)) return kParseFailed + std::strerror(errno);
    }
}

std::string read_gzip(Reading& reading, InputFile& input, ByteWindow& compressed, bool ended) {
    ScanState& state = reading.state;
    const size_t header = gzip_header_length(compressed.bytes());
    if (header == 0) return kParseFailed + "gzip 头无效";
    compressed.drop_front(header);
    Inflater inflater;
    if (!inflater.ok()) return kParseFailed + "gzip 解压失败";
    z_stream& stream = inflater.stream();
    ByteWindow text;
    uint64_t inflated = 0;
    while (true) {
        if (compressed.size() == 0 && !ended) {
            if (!input.read_chunk(compressed, ended)) return kParseFailed + std::strerror(errno);
        }
        const std::span<char> room = text.room(kChunkBytes);
        const std::string_view packed = compressed.bytes();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        stream.avail_in = static_cast<uInt>(packed.size());
        stream.next_out = reinterpret_cast<Bytef*>(room.data());
        stream.avail_out = static_cast<uInt>(kChunkBytes);
        const int status = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = kChunkBytes - stream.avail_out;
        const size_t taken = packed.size() - stream.avail_in;
        compressed.drop_front(taken);
        text.grow(produced);
        inflated += produced;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return kParseFailed + "gzip 解压失败";
        if (!scan_and_drop(reading, text)) return kParseFailed + "节目单格式无效";
        if (state.full || status == Z_STREAM_END) return {};
        if (inflated >= kMaxInflatedBytes) {
            state.truncated = true;
            return {};
        }
        const bool input_left = compressed.size() > 0;
        if (produced == 0 && taken == 0 && (input_left || ended)) return {};
    }
}

// Sizes the row and text tables by the file once: growing them would copy everything read
// so far, and what is reserved but never written costs no memory. A programme element takes
// at least about 64 bytes of XMLTV; gzip packs guides about tenfold; texts stop at their budget.
// Rows that move out to runs need room for one run and the rows of one more window.
void reserve_tables(Reading& reading, int fd, bool gzip) {
    ScanState& state = reading.state;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return;
    const uint64_t text_bytes = static_cast<uint64_t>(info.st_size) * (gzip ? 12 : 1);
    const uint32_t limit = state.programme_limit == 0 ? kDefaultProgrammeLimit : state.programme_limit;
    const uint64_t held = reading.runs ? 2 * reading.run_rows : limit;
    const auto rows = static_cast<size_t>(std::min<uint64_t>({limit, held, text_bytes / 64 + 1}));
    state.rows.reserve(rows);
    state.row_channel.reserve(rows);
    state.texts.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(kTitleBudget, text_bytes)));
    pagehint::prefer_huge_pages(state.texts.bytes.data(), state.texts.bytes.capacity());
}

}  // namespace

GuideFileResult import_guide_file(const std::string& path, const std::string& cache_path, int64_t now, int64_t days,
                                  size_t run_rows) {
    GuideFileResult result;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = std::string("读取节目单失败：") + std::strerror(errno);
        return result;
    }
    InputFile input(fd);

    Reading reading;
    reading.run_rows = std::max<size_t>(run_rows, 1);
    ScanState& state = reading.state;
    const int64_t kept_days = std::clamp<int64_t>(days, 1, 10);
    const int64_t from = now - (kept_days + 1) * 86400;
    state.window_from = from < 0 ? 0 : from > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(from);
    state.window_to = UINT32_MAX;
    state.programme_limit = 0;
    // The rows of a guide that goes to a cache file wait in runs beside it, not in memory.
    if (!cache_path.empty()) {
        reading.runs = std::make_unique<RunFile>(cache_path);
        if (!reading.runs->usable()) reading.runs.reset();
        reading.moving_out = reading.runs != nullptr;
    }

    ByteWindow first;
    bool ended = false;
    if (!input.read_chunk(first, ended)) {
        result.error = kParseFailed + std::strerror(errno);
        return result;
    }
    const std::string_view head = first.bytes();
    const bool gzip = head.size() >= 2 && static_cast<uint8_t>(head[0]) == 0x1F && static_cast<uint8_t>(head[1]) == 0x8B;
    reserve_tables(reading, fd, gzip);
    result.error = gzip ? read_gzip(reading, input, first, ended) : read_plain(reading, input, first, ended);
    if (!result.error.empty()) return result;
    if (state.rows_moved + state.rows.size() == 0) {
        result.error = "节目单中没有节目";
        return result;
    }

    std::vector<ChannelRow> tail;
    sorted_rows(state, tail);
    state.rows = {};
    state.row_channel = {};
    if (!cache_path.empty()) {
        RunMerger merger(reading.runs.get(), tail);
        if (write_merged_cache(state, merger, cache_path)) {
            auto read_back = read_guide_cache(cache_path);
            if (read_back && !read_back->needs_rewrite) {
                result.guide = std::move(read_back->guide);
                return result;
            }
        }
    }
    // No cache file: the guide is held in memory.
    RunMerger merger(reading.runs.get(), tail);
    auto guide = build_merged_guide(std::move(state), merger);
    if (!guide) {
        result.error = kParseFailed + std::strerror(errno);
        return result;
    }
    result.guide = std::make_shared<const Guide>(std::move(*guide));
    return result;
}

GuideFileResult read_guide_file(const std::string& path, int64_t now, int64_t days) {
    return import_guide_file(path, "", now, days);
}

}  // namespace epg
