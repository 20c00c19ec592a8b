// Reading an XMLTV file, plain or gzip-compressed, chunk by chunk into a finished guide.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/page_hint.h"
#include "guide/epg.h"

namespace epg {

namespace {

constexpr size_t kChunkBytes = 256 * 1024;
// An element that has not closed within this much text is not XMLTV.
constexpr size_t kMaxCarryBytes = 4u << 20;
// A small gzip file can expand without end; no real guide comes near this.
constexpr uint64_t kMaxInflatedBytes = 4ull << 30;

const std::string kParseFailed = "节目单解析失败：";

class InputFile {
public:
    explicit InputFile(int fd) : fd_(fd) {}
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Appends up to one chunk; false on a read error (errno kept). Sets ended on a short chunk.
    bool read_chunk(std::string& out, bool& ended) {
        const size_t old = out.size();
        out.resize(old + kChunkBytes);
        size_t got = 0;
        while (got < kChunkBytes) {
            const ssize_t n = ::read(fd_, out.data() + old + got, kChunkBytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.resize(old);
                return false;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(old + got);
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

// Scans the buffer and drops what was consumed. Answers false when the carry-over grew too big.
bool scan_and_drop(ScanState& state, std::string& text) {
    const size_t consumed = scan_xmltv(state, text);
    text.erase(0, consumed);
    return text.size() <= kMaxCarryBytes;
}

std::string read_plain(ScanState& state, InputFile& input, std::string& text, bool ended) {
    while (true) {
        if (!scan_and_drop(state, text)) return kParseFailed + "节目单格式无效";
        if (state.full || ended) return {};
        if (!input.read_chunk(text, ended)) return kParseFailed + std::strerror(errno);
    }
}

std::string read_gzip(ScanState& state, InputFile& input, std::string compressed, bool ended) {
    const size_t header = gzip_header_length(compressed);
    if (header == 0) return kParseFailed + "gzip 头无效";
    compressed.erase(0, header);
    Inflater inflater;
    if (!inflater.ok()) return kParseFailed + "gzip 解压失败";
    z_stream& stream = inflater.stream();
    std::string text;
    text.reserve(2 * kChunkBytes);
    size_t input_used = 0;
    uint64_t inflated = 0;
    while (true) {
        if (input_used == compressed.size() && !ended) {
            compressed.clear();
            input_used = 0;
            if (!input.read_chunk(compressed, ended)) return kParseFailed + std::strerror(errno);
        }
        const size_t old = text.size();
        text.resize(old + kChunkBytes);
        stream.next_in = reinterpret_cast<Bytef*>(compressed.data() + input_used);
        stream.avail_in = static_cast<uInt>(compressed.size() - input_used);
        stream.next_out = reinterpret_cast<Bytef*>(text.data() + old);
        stream.avail_out = static_cast<uInt>(kChunkBytes);
        const int status = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = kChunkBytes - stream.avail_out;
        const size_t taken = (compressed.size() - input_used) - stream.avail_in;
        input_used += taken;
        text.resize(old + produced);
        inflated += produced;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return kParseFailed + "gzip 解压失败";
        if (!scan_and_drop(state, text)) return kParseFailed + "节目单格式无效";
        if (state.full || status == Z_STREAM_END) return {};
        if (inflated >= kMaxInflatedBytes) {
            state.truncated = true;
            return {};
        }
        const bool input_left = input_used < compressed.size();
        if (produced == 0 && taken == 0 && (input_left || ended)) return {};
    }
}

// Sizes the row and text tables by the file once: growing them would copy everything read
// so far, and what is reserved but never written costs no memory. A programme element takes
// at least about 64 bytes of XMLTV; gzip packs guides about tenfold; texts stop at their budget.
void reserve_tables(ScanState& state, int fd, bool gzip) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return;
    const uint64_t text_bytes = static_cast<uint64_t>(info.st_size) * (gzip ? 12 : 1);
    const uint32_t limit = state.programme_limit == 0 ? kDefaultProgrammeLimit : state.programme_limit;
    const auto rows = static_cast<size_t>(std::min<uint64_t>(limit, text_bytes / 64 + 1));
    state.rows.reserve(rows);
    state.row_channel.reserve(rows);
    state.texts.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(kTitleBudget, text_bytes)));
    pagehint::prefer_huge_pages(state.texts.bytes.data(), state.texts.bytes.capacity());
}

}  // namespace

GuideFileResult read_guide_file(const std::string& path, int64_t now, int64_t days) {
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

    ScanState state;
    const int64_t kept_days = std::clamp<int64_t>(days, 1, 10);
    const int64_t from = now - (kept_days + 1) * 86400;
    state.window_from = from < 0 ? 0 : from > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(from);
    state.window_to = UINT32_MAX;
    state.programme_limit = 0;

    std::string first;
    bool ended = false;
    if (!input.read_chunk(first, ended)) {
        result.error = kParseFailed + std::strerror(errno);
        return result;
    }
    const bool gzip = first.size() >= 2 && static_cast<uint8_t>(first[0]) == 0x1F && static_cast<uint8_t>(first[1]) == 0x8B;
    reserve_tables(state, fd, gzip);
    result.error = gzip ? read_gzip(state, input, std::move(first), ended) : read_plain(state, input, first, ended);
    if (!result.error.empty()) return result;

    Guide guide = build_guide(std::move(state));
    if (guide.rows.empty()) {
        result.error = "节目单中没有节目";
        return result;
    }
    result.guide = std::make_shared<const Guide>(std::move(guide));
    return result;
}

}  // namespace epg
