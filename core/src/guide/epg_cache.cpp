// The binary guide cache: version 4 is used in place from a read-only mapping; versions
// 1 to 3 are decoded into memory and rewritten by the caller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "guide/epg.h"
#include "guide/epg_rows.h"
#include "guide/epg_text.h"

namespace epg {

// The mapped file's uint32 tables and Row arrays are read directly as native values, and written
// the same way.
static_assert(std::endian::native == std::endian::little, "the cache file is used in place as little-endian");

namespace {

// The file starts with these five bytes, then two zero bytes, then a version byte, making an
// 8-byte signature.
constexpr char kMagic[5] = {'O', 'B', 'E', 'P', 'G'};
constexpr size_t kWriteBufferBytes = 256 * 1024;
// This is the largest value that fits a u16 length prefix. It caps both each text and each
// channel's name count.
constexpr size_t kMaxTextBytes = 65535;

// Bounds-checked little-endian reading; a read past the end fails and moves nothing.
struct Cursor {
    std::string_view bytes;
    size_t pos = 0;

    size_t left() const { return bytes.size() - pos; }
    // Assembled byte by byte, low byte first. u32 instead copies four bytes, which is correct only
    // on the little-endian host asserted above.
    bool u16(uint32_t& out) {
        if (left() < 2) return false;
        out = static_cast<uint8_t>(bytes[pos]) | static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 1])) << 8;
        pos += 2;
        return true;
    }
    bool u32(uint32_t& out) {
        if (left() < 4) return false;
        std::memcpy(&out, bytes.data() + pos, 4);
        pos += 4;
        return true;
    }
    bool take(size_t count, std::string_view& out) {
        if (left() < count) return false;
        out = bytes.substr(pos, count);
        pos += count;
        return true;
    }
    // The text is a u16 length followed by that many bytes, which must be valid UTF-8. A failure
    // after the length was read leaves pos past it. Callers abandon the whole read on any failure.
    bool text(std::string& out) {
        uint32_t length;
        std::string_view raw;
        if (!u16(length) || !take(length, raw) || !utf8::is_valid(raw)) return false;
        out.assign(raw);
        return true;
    }
};

// Each channel has an id text, a u16 name count, then that many name texts. Both vectors are sized
// to count before any channel is read.
bool read_channels(Cursor& cursor, uint32_t count, Guide& guide) {
    guide.channel_ids.resize(count);
    guide.display_names.resize(count);
    for (uint32_t c = 0; c < count; ++c) {
        uint32_t names;
        if (!cursor.text(guide.channel_ids[c]) || !cursor.u16(names)) return false;
        guide.display_names[c].resize(names);
        for (auto& name : guide.display_names[c]) {
            if (!cursor.text(name)) return false;
        }
    }
    return true;
}

// Nothing is copied: the span points into bytes and is only usable while the backing mapping
// lives.
template <typename T>
std::span<const T> view_at(std::string_view bytes, size_t offset, size_t count) {
    return {reinterpret_cast<const T*>(bytes.data() + offset), count};
}

// Only start order is checked. Checking stops after the first out-of-order pair in any channel.
bool rows_sorted(const Guide& guide) {
    bool sorted = true;
    visit_channel_rows(guide, [&sorted](uint32_t, std::span<const Row> rows) {
        for (size_t k = 1; k < rows.size() && sorted; ++k) sorted = rows[k].start >= rows[k - 1].start;
    });
    return sorted;
}

// Sorts each channel's rows by start, then stop: searches bisect on start.
void sort_channel_rows(Guide& guide) {
    // Each channel's slice is bounded by consecutive owned_row_start entries. stable_sort keeps
    // file order among rows with equal start and stop.
    for (size_t c = 0; c + 1 < guide.owned_row_start.size(); ++c) {
        std::stable_sort(guide.owned_rows.begin() + guide.owned_row_start[c],
                         guide.owned_rows.begin() + guide.owned_row_start[c + 1], [](const Row& a, const Row& b) {
                             return a.start != b.start ? a.start < b.start : a.stop < b.stop;
                         });
    }
}

// Layout: an 8-byte signature, six u32 header fields (channels, rows, texts, text_bytes, flags,
// section bytes), then row_start with channels+1 entries, last_stop with channels entries, 12-byte
// rows, text_ends, the text bytes, and the channel section.
std::optional<CacheRead> read_version4(xtream::MappedFile mapping) {
    const std::string_view bytes = mapping.bytes();
    const uint64_t length = bytes.size();
    if (length < 32) return std::nullopt;
    uint32_t head[6];
    std::memcpy(head, bytes.data() + 8, sizeof head);
    const uint64_t channels = head[0], rows = head[1], texts = head[2], text_bytes = head[3], flags = head[4],
                   section = head[5];
    // Each count is first bounded by the file length, so the exact-length sum below cannot
    // overflow uint64.
    if (channels > length || rows > length || text_bytes > length || section > length || texts > length / 4) {
        return std::nullopt;
    }
    if (channels > kMaxChannels || rows > kDefaultProgrammeLimit) return std::nullopt;
    // The file must be exactly the sum of its parts. For example, 2 channels, 3 rows, 3 texts, 20
    // text bytes and a 30-byte section need 36+16+36+12+20+30 = 150 bytes.
    if (length != 36 + 8 * channels + 12 * rows + 4 * texts + text_bytes + section) return std::nullopt;

    const size_t row_start_at = 32;
    const size_t last_stop_at = 36 + 4 * channels;
    const size_t rows_at = 36 + 8 * channels;
    const size_t text_ends_at = rows_at + 12 * rows;
    const size_t text_at = text_ends_at + 4 * texts;
    const size_t section_at = text_at + text_bytes;

    Guide guide;
    Cursor cursor{bytes.substr(section_at, section)};
    if (!read_channels(cursor, static_cast<uint32_t>(channels), guide)) return std::nullopt;
    guide.row_start = view_at<uint32_t>(bytes, row_start_at, channels + 1);
    // The last row_start entry must equal rows and the entries must not decrease, so each
    // channel's slice lies inside the rows table.
    if (guide.row_start[channels] != rows) return std::nullopt;
    for (size_t c = 0; c < channels; ++c) {
        if (guide.row_start[c] > guide.row_start[c + 1]) return std::nullopt;
    }
    guide.last_stop = view_at<uint32_t>(bytes, last_stop_at, channels);
    guide.rows = view_at<Row>(bytes, rows_at, rows);
    guide.text_ends = view_at<uint32_t>(bytes, text_ends_at, texts);
    guide.text = bytes.substr(text_at, text_bytes);
    // Flag bit 0 marks a truncated guide.
    guide.truncated = (flags & 1) != 0;
    // The mapping moves into the guide so its views stay backed.
    guide.mapping = std::move(mapping);

    CacheRead result;
    if (!rows_sorted(guide)) {
        // A file written from an older version keeps that version's row order: take it into
        // memory sorted, and have the caller rewrite it.
        guide.owned_row_start.assign(guide.row_start.begin(), guide.row_start.end());
        guide.owned_last_stop.assign(guide.last_stop.begin(), guide.last_stop.end());
        guide.owned_rows.assign(guide.rows.begin(), guide.rows.end());
        guide.owned_text_ends.assign(guide.text_ends.begin(), guide.text_ends.end());
        guide.owned_text.assign(guide.text.begin(), guide.text.end());
        guide.bind_owned();
        // The mapping is dropped only after every table was copied and bind_owned ran.
        guide.mapping = xtream::MappedFile();
        sort_channel_rows(guide);
        result.needs_rewrite = true;
    }
    // finish_guide runs on both the mapped and the re-sorted path.
    finish_guide(guide);
    result.guide = std::make_shared<const Guide>(std::move(guide));
    return result;
}

// Versions 1 to 3 have a signature, four u32 counts, and from version 2 a flags u32. The channel
// section comes right after these, ahead of the tables, unlike version 4.
std::optional<CacheRead> read_older(std::string_view bytes) {
    Cursor cursor{bytes};
    std::string_view magic;
    if (!cursor.take(8, magic) || std::memcmp(magic.data(), kMagic, 5) != 0 || magic[5] != 0 || magic[6] != 0) {
        return std::nullopt;
    }
    const int version = magic[7];
    if (version < 1 || version > 3) return std::nullopt;
    uint32_t channels, rows, texts, text_bytes, flags = 0;
    if (!cursor.u32(channels) || !cursor.u32(rows) || !cursor.u32(texts) || !cursor.u32(text_bytes)) return std::nullopt;
    if (version >= 2 && !cursor.u32(flags)) return std::nullopt;
    const size_t left = cursor.left();
    // Counts are checked against the remaining bytes before anything is sized from them, so a
    // corrupt count cannot ask for a huge allocation.
    if (left < text_bytes || left / 4 < texts || left / 4 < channels || left / 12 < rows) return std::nullopt;

    Guide guide;
    if (!read_channels(cursor, channels, guide)) return std::nullopt;
    std::string_view raw;
    // The size is computed in size_t, so channels+1 cannot wrap in 32 bits.
    if (!cursor.take(4 * (static_cast<size_t>(channels) + 1), raw)) return std::nullopt;
    guide.owned_row_start.resize(channels + 1);
    if (!raw.empty()) std::memcpy(guide.owned_row_start.data(), raw.data(), raw.size());
    if (!cursor.take(12 * static_cast<size_t>(rows), raw)) return std::nullopt;
    guide.owned_rows.resize(rows);
    if (!raw.empty()) std::memcpy(guide.owned_rows.data(), raw.data(), raw.size());
    if (!cursor.take(4 * static_cast<size_t>(texts), raw)) return std::nullopt;
    guide.owned_text_ends.resize(texts);
    if (!raw.empty()) std::memcpy(guide.owned_text_ends.data(), raw.data(), raw.size());
    if (!cursor.take(text_bytes, raw) || !utf8::is_valid(raw)) return std::nullopt;
    guide.owned_text.assign(raw.begin(), raw.end());

    if (guide.owned_row_start[channels] != rows) return std::nullopt;
    for (size_t c = 0; c < channels; ++c) {
        if (guide.owned_row_start[c] > guide.owned_row_start[c + 1]) return std::nullopt;
    }
    // raw now holds the text bytes. Text ends must not decrease, the last must equal text_bytes,
    // and no interior end may land on a UTF-8 continuation byte. For example, an end of 5 where
    // raw[5] is 0x80 is rejected.
    if (texts > 0 && guide.owned_text_ends[texts - 1] != text_bytes) return std::nullopt;
    for (size_t i = 0; i < texts; ++i) {
        const uint32_t end = guide.owned_text_ends[i];
        if (i > 0 && end < guide.owned_text_ends[i - 1]) return std::nullopt;
        if (end != 0 && (end > text_bytes || (end < text_bytes && (static_cast<uint8_t>(raw[end]) & 0xC0) == 0x80))) {
            return std::nullopt;
        }
    }
    // Each row's text index must name an existing text.
    for (const Row& row : guide.owned_rows) {
        if (row.text >= texts) return std::nullopt;
    }
    guide.truncated = (flags & 1) != 0;
    guide.bind_owned();
    // Older files kept rows in stored order; searches need them by start.
    sort_channel_rows(guide);
    finish_guide(guide);
    // An older file is always reported as needing a rewrite, so it gets upgraded to version 4.
    return CacheRead{std::make_shared<const Guide>(std::move(guide)), true};
}

// Writes through one fixed buffer; remembers the first failure.
class FileWriter {
public:
    // The buffer is reserved once and flushed whenever it fills. After the first failed write, ok_
    // stays false and later data is dropped. The final flush gives overall success.
    explicit FileWriter(atomic_file::AtomicWriter& file) : file_(file) { buffer_.reserve(kWriteBufferBytes); }
    void put(const void* data, size_t size) {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0 && ok_) {
            const size_t room = kWriteBufferBytes - buffer_.size();
            const size_t n = std::min(room, size);
            buffer_.insert(buffer_.end(), bytes, bytes + n);
            bytes += n;
            size -= n;
            if (buffer_.size() == kWriteBufferBytes) flush();
        }
    }
    void u32(uint32_t value) { put(&value, 4); }
    // Written low byte first, matching Cursor::u16. u32 writes native order.
    void u16(uint32_t value) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        put(bytes, 2);
    }
    // The buffer is cleared even when the write fails.
    bool flush() {
        if (ok_) ok_ = file_.write(std::string_view(buffer_.data(), buffer_.size()));
        buffer_.clear();
        return ok_;
    }

private:
    atomic_file::AtomicWriter& file_;
    std::vector<char> buffer_;
    bool ok_ = true;
};

// The text is cut to at most 65535 bytes at a UTF-8 boundary, so the u16 prefix always matches the
// bytes written.
void append_short_text(std::string& out, std::string_view text) {
    const std::string_view cut = cut_at_boundary(text, kMaxTextBytes);
    out.push_back(static_cast<char>(cut.size() & 0xFF));
    out.push_back(static_cast<char>(cut.size() >> 8));
    out.append(cut);
}

// This is the format read_channels reads. Channels beyond the shorter of the two vectors are
// dropped, and each channel's name list is capped at 65535 entries.
std::string channel_section(const std::vector<std::string>& channel_ids,
                            const std::vector<std::vector<std::string>>& display_names) {
    std::string out;
    const size_t channels = std::min(channel_ids.size(), display_names.size());
    for (size_t c = 0; c < channels; ++c) {
        append_short_text(out, channel_ids[c]);
        const auto& names = display_names[c];
        const size_t count = std::min(names.size(), kMaxTextBytes);
        out.push_back(static_cast<char>(count & 0xFF));
        out.push_back(static_cast<char>(count >> 8));
        for (size_t i = 0; i < count; ++i) append_short_text(out, names[i]);
    }
    return out;
}

struct Counts {
    uint32_t channels, rows, texts, text_bytes;
    bool truncated;
    uint32_t section_bytes;
};

// Produces the 32 bytes read_version4 expects: the signature with version 4, then six native-order
// u32 fields in Counts order.
std::string header(const Counts& counts) {
    std::string out(kMagic, 5);
    out.append({'\0', '\0', '\4'});
    for (const uint32_t value : {counts.channels, counts.rows, counts.texts, counts.text_bytes,
                                 uint32_t{counts.truncated ? 1u : 0u}, counts.section_bytes}) {
        out.append(reinterpret_cast<const char*>(&value), 4);
    }
    return out;
}

}  // namespace

// Only a version 4 file keeps its mapping. read_older copies everything it keeps, so the mapping
// can close when this returns.
std::optional<CacheRead> read_guide_cache(const std::string& path) {
    auto mapped = xtream::map_file(path);
    if (!mapped.file) return std::nullopt;
    const std::string_view bytes = mapped.file->bytes();
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kMagic, 5) == 0 && bytes[5] == 0 && bytes[6] == 0 &&
        bytes[7] == 4) {
        return read_version4(std::move(*mapped.file));
    }
    return read_older(bytes);
}

std::shared_ptr<const Guide> write_guide_cache(std::shared_ptr<const Guide> guide, const std::string& path) {
    if (path.empty() || !guide) return guide;
    const Guide& g = *guide;
    // The view tables must agree with the channel count. On this and every later failure the input
    // guide is returned unchanged.
    if (g.row_start.size() != g.channel_count() + 1 || g.last_stop.size() != g.channel_count()) return guide;
    // A writer that died mid-way left its temporary file behind: the next write removes it.
    atomic_file::sweep_orphans(path);
    atomic_file::AtomicWriter file(path);
    if (!file.opened()) return guide;

    const std::string section = channel_section(g.channel_ids, g.display_names);
    FileWriter writer(file);
    const std::string head = header({static_cast<uint32_t>(g.channel_count()), static_cast<uint32_t>(g.rows.size()),
                                     static_cast<uint32_t>(g.text_ends.size()), static_cast<uint32_t>(g.text.size()),
                                     g.truncated, static_cast<uint32_t>(section.size())});
    writer.put(head.data(), head.size());
    // The write order must match the offsets read_version4 computes.
    writer.put(g.row_start.data(), g.row_start.size_bytes());
    writer.put(g.last_stop.data(), g.last_stop.size_bytes());
    writer.put(g.rows.data(), g.rows.size_bytes());
    writer.put(g.text_ends.data(), g.text_ends.size_bytes());
    writer.put(g.text.data(), g.text.size());
    writer.put(section.data(), section.size());
    // On success the file is read back, so the returned guide is backed by the new mapping. If the
    // read-back fails or still needs a rewrite, the old guide is kept.
    if (!writer.flush() || !file.commit()) return guide;
    auto read_back = read_guide_cache(path);
    if (!read_back || read_back->needs_rewrite) return guide;
    return read_back->guide;
}

// Rows are streamed from the merger through the sequencer. The header and per-channel tables are
// written last, over a zeroed placeholder at offset 0.
bool write_merged_cache(const ScanState& state, RunMerger& rows, const std::string& path) {
    if (path.empty()) return false;
    atomic_file::sweep_orphans(path);
    atomic_file::AtomicWriter file(path);
    if (!file.opened()) return false;

    const size_t channels = state.channel_ids.size();
    const std::string section = channel_section(state.channel_ids, state.display_names);
    // The per-channel tables ahead of the rows are known only once every row went by:
    // room is kept for them and the header, filled in at the end.
    const size_t tables_bytes = 32 + 4 * (2 * channels + 1);
    FileWriter writer(file);
    writer.put(std::string(tables_bytes, '\0').data(), tables_bytes);
    RowSequencer sequencer(static_cast<uint32_t>(channels));
    auto put_row = [&writer](const Row& row) { writer.put(&row, sizeof row); };
    // An empty batch ends the stream.
    for (auto batch = rows.next(); !batch.empty(); batch = rows.next()) {
        for (const ChannelRow& row : batch) sequencer.push(row, put_row);
    }
    // A merger failure returns before commit, so no partial file replaces the old one.
    if (rows.failed()) return false;
    sequencer.finish(put_row);
    const TextTable& texts = state.texts;
    writer.put(texts.text_ends.data(), texts.text_ends.size() * sizeof(uint32_t));
    writer.put(texts.bytes.data(), texts.bytes.size());
    writer.put(section.data(), section.size());
    if (!writer.flush()) return false;

    // The header and tables come from the sequencer's counts. They must fill exactly tables_bytes
    // to overwrite the placeholder without touching the rows.
    std::string tables = header({static_cast<uint32_t>(channels), static_cast<uint32_t>(sequencer.kept()),
                                 static_cast<uint32_t>(texts.text_ends.size()), static_cast<uint32_t>(texts.bytes.size()),
                                 state.truncated, static_cast<uint32_t>(section.size())});
    tables.append(reinterpret_cast<const char*>(sequencer.row_start().data()), sequencer.row_start().size() * 4);
    tables.append(reinterpret_cast<const char*>(sequencer.last_stop().data()), sequencer.last_stop().size() * 4);
    // Commit happens only after the tables are in place.
    return file.write_at(0, tables) && file.commit();
}

}  // namespace epg
