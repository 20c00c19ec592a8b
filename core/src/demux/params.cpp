/*
 * Keeps a process-wide table of H.264 and H.265 parameter-set groups, keyed by a hash of a source
 * key, and stores it in one file in a directory that is set once. preload looks up a builder's key
 * and commits the cached sets as the builder's pending group. remember commits the builder's own
 * sets and records them, which marks the table dirty and starts a detached saver thread. The file
 * is read on the first lookup after the directory is set and merged beneath the in-memory entries.
 * Every access to the table holds its mutex; file writes run outside it.
 */
#include "demux/params.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "base/atomic_file.h"
#include "base/bits.h"
#include "demux/es_nal.h"

namespace params {

namespace {

constexpr char kFileName[] = "video-params.bin";
constexpr auto kFirstSaveDelay = std::chrono::seconds(10);
constexpr auto kNextSaveDelay = std::chrono::seconds(60);
constexpr uint32_t kMaxFailedSaves = 3;

// Shared by every builder and the saver thread; each field is touched only with lock held.
struct Cache {
    std::mutex lock;
    std::optional<std::string> directory;
    // Set even when no directory is known, so no read is tried until set_directory clears it.
    bool loaded = false;
    std::vector<CacheEntry> entries;  // least recently used first
    bool dirty = false;
    // Keeps a second saver thread from starting while one is alive.
    bool saverRunning = false;
    // Failures since the last successful write.
    uint32_t failedSaves = 0;
};

Cache& cache() {
    static Cache* instance = new Cache();  // outlives the detached saver thread at exit
    return *instance;
}

// Loads the file once per directory; the caller holds the lock.
void load_file(Cache& c) {
    if (c.loaded) return;
    c.loaded = true;
    if (!c.directory) return;
    std::ifstream in(std::filesystem::path(*c.directory) / kFileName, std::ios::binary);
    if (!in) return;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    auto fileEntries = parse_file(bytes);
    if (!fileEntries) return;
    // A read or parse failure leaves the table as it was. File entries whose hash is not already
    // held go first, as older, then the in-memory ones: memory {A} and file {A, B, C} give {B, C,
    // A}, trimmed from the front to kMaxEntries.
    std::vector<CacheEntry> merged;
    for (CacheEntry& entry : *fileEntries) {
        bool inTable = false;
        for (const CacheEntry& own : c.entries) inTable |= own.keyHash == entry.keyHash;
        if (!inTable) merged.push_back(std::move(entry));
    }
    for (CacheEntry& own : c.entries) merged.push_back(std::move(own));
    if (merged.size() > kMaxEntries) merged.erase(merged.begin(), merged.end() - kMaxEntries);
    c.entries = std::move(merged);
}

bool write_file(const std::string& directory, const std::vector<uint8_t>& bytes) {
    const std::string path = (std::filesystem::path(directory) / kFileName).string();
    atomic_file::sweep_orphans(path);
    atomic_file::AtomicWriter file(path);
    // True only when both the write and the commit succeed.
    return file.write(bytes) && file.commit();
}

void sleep_for(std::chrono::seconds duration) {
    // sleep_for resumes after signals on its own, so the whole delay passes.
    std::this_thread::sleep_for(duration);
}

// Waits 10 s so early changes are batched, then saves every 60 s while changes keep arriving. A
// failed save leaves dirty set, so the loop runs on until three failures in a row end it.
// saverRunning is cleared under the same lock that sees dirty false, so a later remember starts a
// fresh thread.
void saver_thread() {
    pthread_setname_np(pthread_self(), "ob-params");
    Cache& c = cache();
    sleep_for(kFirstSaveDelay);
    for (;;) {
        if (!save_now()) {
            std::lock_guard guard(c.lock);
            if (c.failedSaves >= kMaxFailedSaves) {
                c.saverRunning = false;
                return;
            }
        }
        sleep_for(kNextSaveDelay);
        std::lock_guard guard(c.lock);
        if (!c.dirty) {
            c.saverRunning = false;
            return;
        }
    }
}

void start_saver(Cache& c) {
    // Called with the lock held. After the failure limit no thread starts until a successful
    // save_now or reset_cache clears the count.
    if (!c.directory || c.saverRunning || c.failedSaves >= kMaxFailedSaves) return;
    c.saverRunning = true;
    try {
        std::thread(saver_thread).detach();
    } catch (const std::system_error&) {
        c.saverRunning = false;  // a later change tries again
    }
}

unsigned nal_type(const std::vector<uint8_t>& unit, CodecKind codec) {
    // The type sits in the low five bits of the first byte for H.264 and in bits 1 to 6 for H.265;
    // the unit must not be empty.
    return codec == CodecKind::H264 ? unit[0] & 0x1F : (unit[0] >> 1) & 0x3F;
}

template <typename T>
bool take(std::optional<T> value, T& out) {
    if (!value) return false;
    out = *value;
    return true;
}

// The description of an H.265 group from its SPS; false when the SPS has none.
bool describe_hevc(const std::vector<uint8_t>& spsUnit, video::ParamSetGroup& group) {
    if (spsUnit.size() < 2) return false;
    // Drops the two-byte NAL header and the emulation-prevention bytes. Byte 0 then holds the
    // sub-layer count minus one in bits 1 to 3, byte 1 the first profile byte, and byte 6 the
    // progressive and interlaced flags in its top two bits.
    const std::vector<uint8_t> rbsp = bits::unescape_nal(std::span(spsUnit).subspan(2));
    if (rbsp.size() < 7) return false;
    const uint32_t subLayers = (rbsp[0] >> 1) & 7;
    const uint32_t profileByte = rbsp[1];
    const bool progressive = rbsp[6] & 0x80;
    const bool interlaced = rbsp[6] & 0x40;
    // Reading starts at bit 50, just after those two flags; skipping 46 bits more reaches the
    // general level byte at byte 12.
    bits::BitReader reader(rbsp, 50);
    uint32_t level = 0;
    if (!bits::skip_bits(reader, 2 + 22 + 22) || !take(bits::read_bits(reader, 8), level)) return false;
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        uint32_t p = 0, l = 0;
        if (!take(bits::read_bits(reader, 1), p) || !take(bits::read_bits(reader, 1), l)) return false;
        profilePresent[i] = p;
        levelPresent[i] = l;
    }
    // Each of the 8 - subLayers unused slots has two reserved bits, present only when there is a
    // sub-layer.
    if (subLayers > 0 && !bits::skip_bits(reader, 2 * (8 - subLayers))) return false;
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i] && !bits::skip_bits(reader, 88)) return false;
        if (levelPresent[i] && !bits::skip_bits(reader, 8)) return false;
    }
    uint32_t chromaFormat = 0, width = 0, height = 0, conformance = 0;
    // The first ue value is the SPS id, read and discarded.
    if (!bits::read_ue(reader) || !take(bits::read_ue(reader), chromaFormat)) return false;
    if (chromaFormat == 3 && !bits::skip_bits(reader, 1)) return false;
    if (!take(bits::read_ue(reader), width) || !take(bits::read_ue(reader), height)) return false;
    if (!take(bits::read_bits(reader, 1), conformance)) return false;
    uint64_t cropX = 0, cropY = 0;
    if (conformance) {
        uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (!take(bits::read_ue(reader), left) || !take(bits::read_ue(reader), right) ||
            !take(bits::read_ue(reader), top) || !take(bits::read_ue(reader), bottom))
            return false;
        // Crop offsets count in chroma units. Example: 1920x1088 in chroma format 1 with bottom
        // offset 4 loses 8 lines and ends at 1080.
        const uint64_t unitX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
        const uint64_t unitY = chromaFormat == 1 ? 2 : 1;
        cropX = unitX * (uint64_t(left) + right);
        cropY = unitY * (uint64_t(top) + bottom);
    }
    const uint32_t croppedWidth = cropX >= width ? 0 : uint32_t(width - cropX);
    const uint32_t croppedHeight = cropY >= height ? 0 : uint32_t(height - cropY);
    if (croppedWidth < 1 || croppedWidth > 16384 || croppedHeight < 1 || croppedHeight > 16384) return false;
    // 2 means the two flags are both set or both clear; fieldMode then becomes -1.
    const uint8_t scan = progressive && !interlaced ? 0 : (!progressive && interlaced ? 1 : 2);

    group.width = croppedWidth;
    group.height = croppedHeight;
    group.interlace = scan;
    group.fieldMode = scan == 2 ? -1 : scan;
    // The fingerprint and aspect ratio are optional; a failed parse of either still leaves the
    // description valid.
    if (const auto tail = es::hevc_sps_tail(reader, subLayers, profileByte, level, chromaFormat, width, height))
        group.formatFingerprint = tail->formatFingerprint;
    if (auto vui = es::parse_hevc_sps(rbsp)) {
        if (const auto sar = es::vui_aspect_ratio(*vui)) {
            group.sarWidth = sar->width;
            group.sarHeight = sar->height;
        }
    }
    return true;
}

}  // namespace

uint64_t key_hash(std::span<const uint8_t> key) {
    // 64-bit FNV-1a over the key bytes. Only the hash is stored, so two keys with equal hashes
    // share an entry.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const uint8_t byte : key) {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

bool set_directory(std::string_view directory) {
    if (directory.empty()) return false;
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    // Only the first non-empty directory is taken until reset_cache. Clearing loaded makes the
    // next lookup merge the file with entries remembered before.
    if (c.directory) return false;
    c.directory = std::string(directory);
    c.loaded = false;
    return true;
}

bool commit_group(video::AccessUnitBuilder& builder, CodecKind codec) {
    if (codec != CodecKind::H264 && codec != CodecKind::H265) return false;
    if (builder.spsSlot.empty() || builder.ppsList.empty()) return false;
    if (codec == CodecKind::H265 && builder.vpsSlot.empty()) return false;

    video::ParamSetGroup group;
    // Units go in the order VPS (H.265 only), SPS, then every PPS, the same order preload
    // restores.
    if (codec == CodecKind::H265) group.units.push_back(builder.vpsSlot);
    group.units.push_back(builder.spsSlot);
    for (const video::PpsEntry& pps : builder.ppsList) group.units.push_back(pps.unit);

    std::optional<es::H264SpsInfo> spsContext;
    if (codec == CodecKind::H264) {
        group.codec = uint8_t(CodecKind::H264);
        const es::H264SpsInfo info = es::parse_h264_sps(builder.spsSlot);
        spsContext = info;
        if (info.ok()) {
            group.sarWidth = info.sarWidth;
            group.sarHeight = info.sarHeight;
            group.width = info.width;
            group.height = info.height;
            group.formatFingerprint = info.formatFingerprint;
            // fieldMode is 0 for progressive, 1 for interlaced and 2 for interlaced with MBAFF. An
            // SPS that fails to parse leaves the group with its units only.
            group.fieldMode = info.interlaced ? 1 + info.mbaff : 0;
            group.frameRate = info.frameRate;
            group.interlace = info.interlaced;
        }
    } else {
        group.codec = uint8_t(CodecKind::H265);
        // The description is built on a copy, so a failure leaves no partial fields in the group.
        video::ParamSetGroup described = group;
        if (describe_hevc(builder.spsSlot, described)) group = std::move(described);
    }

    builder.heldField.reset();
    video::take_param_group(builder);
    // The first group from a builder has id 1.
    group.id = ++builder.groupCounter;
    builder.pending = std::move(group);
    builder.started = false;
    // Only H.264 leaves an SPS context; for H.265 this clears it.
    builder.spsContext = spsContext;
    return true;
}

void preload(video::AccessUnitBuilder& builder, std::span<const uint8_t> key, CodecKind codec) {
    // The key is recorded even when a group is already pending, so a later remember stores under
    // it.
    builder.sourceKey = std::vector<uint8_t>(key.begin(), key.end());
    if (builder.pending) return;
    if (codec != CodecKind::H264 && codec != CodecKind::H265) return;
    const uint8_t codecByte = codec == CodecKind::H264 ? 0 : 1;
    std::vector<std::vector<uint8_t>> units;
    {
        Cache& c = cache();
        std::lock_guard guard(c.lock);
        const uint64_t hash = key_hash(key);
        load_file(c);
        // A hit moves to the back, the most recently used end.
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->keyHash != hash || it->codec != codecByte) continue;
            CacheEntry entry = std::move(*it);
            c.entries.erase(it);
            units = entry.units;
            c.entries.push_back(std::move(entry));
            break;
        }
    }
    if (units.empty()) return;
    const size_t headerLength = codec == CodecKind::H264 ? 1 : 2;
    // Cached units fill the same slots as received ones: types 32, 33 and 34 hold the H.265 VPS,
    // SPS and PPS, and 7 and 8 the H.264 SPS and PPS; other types are ignored.
    for (const std::vector<uint8_t>& unit : units) {
        if (unit.empty()) continue;
        const unsigned type = nal_type(unit, codec);
        if (codec == CodecKind::H265) {
            if (type == 32) video::replace_parameter_set(builder.vpsSlot, unit, headerLength);
            else if (type == 33) video::replace_parameter_set(builder.spsSlot, unit, headerLength);
            else if (type == 34) video::store_pps(builder.ppsList, unit, headerLength);
        } else {
            if (type == 7) video::replace_parameter_set(builder.spsSlot, unit, headerLength);
            else if (type == 8) video::store_pps(builder.ppsList, unit, headerLength);
        }
    }
    // The result is ignored: if the cached units lack a needed set, no group becomes pending.
    commit_group(builder, codec);
}

bool remember(video::AccessUnitBuilder& builder, CodecKind codec) {
    const bool committed = commit_group(builder, codec);
    if (!committed || !builder.sourceKey || !builder.pending) return committed;
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    const uint64_t hash = key_hash(*builder.sourceKey);
    const auto& units = builder.pending->units;
    // Too many units, or one that is empty or oversized, skips caching but still answers true.
    if (units.size() > kMaxUnitsPerEntry) return committed;
    for (const auto& unit : units)
        if (unit.empty() || unit.size() > kMaxUnitBytes) return committed;
    load_file(c);
    const uint8_t codecByte = codec == CodecKind::H264 ? 0 : 1;
    // Matching is by hash alone. An identical entry for the same codec only moves to the back and
    // marks nothing dirty. A differing one is removed, and the new entry replaces it below.
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
        if (it->keyHash != hash) continue;
        CacheEntry entry = std::move(*it);
        c.entries.erase(it);
        if (entry.codec == codecByte && entry.units == units) {
            c.entries.push_back(std::move(entry));
            return committed;
        }
        break;
    }
    // At the cap, the least recently used entry at the front makes room.
    if (c.entries.size() >= kMaxEntries) c.entries.erase(c.entries.begin());
    c.entries.push_back(CacheEntry{hash, codecByte, units});
    c.dirty = true;
    start_saver(c);
    return committed;
}

std::vector<uint8_t> serialise(std::span<const CacheEntry> entries) {
    // Layout read back by parse_file: five magic bytes, a 16-bit little-endian entry count, then
    // per entry an 8-byte little-endian hash, the codec byte, the unit count, and each unit as a
    // 16-bit little-endian length and its bytes. One entry with one 4-byte unit gives a 23-byte
    // file.
    std::vector<uint8_t> out = {'O', 'B', 'P', 'S', '1', uint8_t(entries.size()), uint8_t(entries.size() >> 8)};
    for (const CacheEntry& entry : entries) {
        for (unsigned i = 0; i < 8; ++i) out.push_back(uint8_t(entry.keyHash >> (8 * i)));
        out.push_back(entry.codec);
        out.push_back(uint8_t(entry.units.size()));
        for (const auto& unit : entry.units) {
            out.push_back(uint8_t(unit.size()));
            out.push_back(uint8_t(unit.size() >> 8));
            out.insert(out.end(), unit.begin(), unit.end());
        }
    }
    return out;
}

std::optional<std::vector<CacheEntry>> parse_file(std::span<const uint8_t> bytes) {
    // All or nothing: any of these rejects the whole file: a wrong magic, a count above
    // kMaxEntries, a codec above 1, a unit count of 0 or above the limit, an empty or truncated
    // unit, or trailing bytes.
    if (bytes.size() < 7 || bytes[0] != 'O' || bytes[1] != 'B' || bytes[2] != 'P' || bytes[3] != 'S' || bytes[4] != '1')
        return std::nullopt;
    const size_t count = size_t(bytes[5]) | size_t(bytes[6]) << 8;
    if (count > kMaxEntries) return std::nullopt;
    std::vector<CacheEntry> entries;
    size_t at = 7;
    for (size_t n = 0; n < count; ++n) {
        if (bytes.size() - at < 10) return std::nullopt;
        CacheEntry entry;
        for (unsigned i = 0; i < 8; ++i) entry.keyHash |= uint64_t(bytes[at + i]) << (8 * i);
        entry.codec = bytes[at + 8];
        const size_t units = bytes[at + 9];
        if (entry.codec > 1 || units < 1 || units > kMaxUnitsPerEntry) return std::nullopt;
        at += 10;
        for (size_t u = 0; u < units; ++u) {
            if (bytes.size() - at < 2) return std::nullopt;
            const size_t length = size_t(bytes[at]) | size_t(bytes[at + 1]) << 8;
            at += 2;
            if (length == 0 || bytes.size() - at < length) return std::nullopt;
            entry.units.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
            at += length;
        }
        entries.push_back(std::move(entry));
    }
    if (at != bytes.size()) return std::nullopt;
    return entries;
}

bool save_now() {
    Cache& c = cache();
    std::vector<uint8_t> buffer;
    std::string directory;
    {
        std::lock_guard guard(c.lock);
        if (!c.directory || !c.dirty) return true;
        buffer = serialise(c.entries);
        directory = *c.directory;
        c.dirty = false;
    }
    const bool written = write_file(directory, buffer);
    std::lock_guard guard(c.lock);
    if (written) {
        c.failedSaves = 0;
    } else {
        c.dirty = true;
        ++c.failedSaves;
    }
    return written;
}

std::vector<CacheEntry> snapshot() {
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    // A copy in least-recently-used order; the file is not read here.
    return c.entries;
}

void reset_cache() {
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    // A saver thread already running is not stopped, and saverRunning keeps its value.
    c.directory.reset();
    c.loaded = false;
    c.entries.clear();
    c.dirty = false;
    c.failedSaves = 0;
}

}  // namespace params
