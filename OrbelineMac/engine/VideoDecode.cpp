/*
 * Turns the core's parameter-set records into platform video formats, decides whether a format
 * decodes in hardware or software, and opens one-keyframe decoder sessions on that path.
 * makeSession() asks check(), which asks probe(); probe() answers from a process-wide cache of up
 * to 64 entries, guarded by a mutex, or runs the hardware probe (or the test override) and stores
 * the result. Failed probes are never cached, so check() can probe twice and see a fresh answer.
 * Separately, it scans length-prefixed access units for one SEI payload type, and marks formats as
 * HLG.
 */
#include "engine/VideoDecode.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "orbeline/ffi.h"

namespace ob::VideoDecode {

namespace {

// kCMFormatDescriptionError_InvalidParameter, the status a refused parameter set gives.
constexpr int32_t kInvalidParameterSets = -12710;
constexpr size_t kCacheSize = 64;

struct Probe {
    plat::VideoFormat format;
    bool interlaced;
    Capability capability;
};

std::mutex cacheLock;
std::vector<Probe> cache;
std::function<plat::HardwareProbe(const plat::VideoFormat&)> probeOverride;

// The three known kinds map one to one; any other value is treated as a malfunction.
Capability fromProbe(const plat::HardwareProbe& probe) {
    switch (probe.kind) {
        case plat::HardwareProbe::hardware: return {Capability::hardware, 0};
        case plat::HardwareProbe::unsupported: return {Capability::unsupported, probe.status};
        case plat::HardwareProbe::failed: return {Capability::failed, probe.status};
    }
    return {Capability::failed, plat::decode::kMalfunction};
}

}  // namespace

std::string Failure::description() const {
    return "解码会话不可用（" + std::to_string(status) + "）" + (permanent ? "，不允许软解" : "，稍后重试");
}

std::variant<plat::VideoFormat, int32_t> format(const VideoFormatRecord& record) {
    // At most eight sets are read; a negative count reads none. A null set pointer within the
    // count refuses the whole record.
    const int count = std::clamp(record.parameter_set_count, 0, 8);
    std::vector<plat::Bytes> sets;
    for (int i = 0; i < count; ++i) {
        if (!record.parameter_sets[i]) return kInvalidParameterSets;
        sets.emplace_back(record.parameter_sets[i], record.parameter_sets[i] + record.parameter_set_lengths[i]);
    }
    auto made = plat::VideoFormat::fromParameterSets(
        record.codec == 2 ? plat::VideoCodec::hevc : plat::VideoCodec::h264, sets);
    if (!made) return kInvalidParameterSets;
    made->width = int(record.width);
    made->height = int(record.height);
    made->interlaced = record.interlace == 1;
    return *made;
}

std::variant<plat::VideoFormat, int32_t> format(const PreviewFrameInfo& info) {
    const uint32_t count = std::min<uint32_t>(info.parameter_set_count, 8);
    std::vector<plat::Bytes> sets;
    for (uint32_t i = 0; i < count; ++i) {
        if (!info.parameter_sets[i]) return kInvalidParameterSets;
        sets.emplace_back(info.parameter_sets[i], info.parameter_sets[i] + info.parameter_set_lengths[i]);
    }
    auto made = plat::VideoFormat::fromParameterSets(info.codec == 2 ? plat::VideoCodec::hevc : plat::VideoCodec::h264,
                                                     sets);
    if (!made) return kInvalidParameterSets;
    made->width = int(info.width);
    made->height = int(info.height);
    made->interlaced = info.interlace == 1;
    return *made;
}

std::variant<Session, Failure> makeSession(const plat::VideoFormat& format, int32_t codec, int32_t interlaced) {
    auto chosen = check(format, codec, interlaced);
    if (auto* failure = std::get_if<Failure>(&chosen)) return *failure;
    Path path = std::get<Path>(chosen);
    plat::MediaError error;
    auto decoder = plat::VideoDecoder::make(
        format, path == Path::hardware ? plat::DecodePath::hardware : plat::DecodePath::software, 1, true, &error);
    if (!decoder && path == Path::hardware) {
        // A device that lists the profile but will not open it: software stands in, as it
        // does where no device exists.
        path = Path::software;
        decoder = plat::VideoDecoder::make(format, plat::DecodePath::software, 1, true, &error);
    }
    // A status of 0 is replaced with the malfunction status so the failure never reads as success.
    // Such failures are never permanent.
    if (!decoder) return Failure{error.status ? error.status : plat::decode::kMalfunction, false};
    return Session{std::move(decoder), path};
}

std::optional<Capability> cached(const plat::VideoFormat& format, bool interlaced) {
    std::lock_guard guard(cacheLock);
    for (const Probe& entry : cache)
        if (entry.interlaced == interlaced && entry.format == format) return entry.capability;
    return std::nullopt;
}

void remember(const plat::VideoFormat& format, bool interlaced, Capability capability) {
    // Failures are left uncached so that the next probe of the format asks the device again.
    if (capability.kind == Capability::failed) return;
    std::lock_guard guard(cacheLock);
    std::erase_if(cache, [&](const Probe& p) { return p.interlaced == interlaced && p.format == format; });
    // First in, first out: with 64 entries the oldest goes before the new one is appended, so the
    // cache holds at most 64.
    if (cache.size() > kCacheSize - 1) cache.erase(cache.begin());
    cache.push_back(Probe{format, interlaced, capability});
}

Capability probe(const plat::VideoFormat& format, bool interlaced) {
    if (auto known = cached(format, interlaced)) return *known;
    // The override is read without the cache lock.
    const Capability capability = fromProbe(probeOverride ? probeOverride(format) : plat::probeHardware(format));
    remember(format, interlaced, capability);
    return capability;
}

// The codec argument is not used; an interlaced value of 1 means interlaced, any other value
// progressive.
std::variant<Path, Failure> check(const plat::VideoFormat& format, int32_t, int32_t interlacedValue) {
    const bool interlaced = interlacedValue == 1;
    const Capability first = probe(format, interlaced);
    if (first.kind == Capability::hardware) return Path::hardware;
    // No usable device or profile: software decoding stands in, whatever the format.
    if (first.kind == Capability::unsupported) return Path::software;
    // A failed first probe was not cached, so this is a real second probe. Software is chosen if
    // it reports unsupported, or if both probes failed with the malfunction status; any other
    // result is a retryable failure with the first probe's status.
    const Capability second = probe(format, interlaced);
    if (second.kind == Capability::unsupported) return Path::software;
    if (second.kind == Capability::failed && second.status == plat::decode::kMalfunction &&
        first.status == plat::decode::kMalfunction)
        return Path::software;
    return Failure{first.status, false};
}

void setProbeForTesting(std::function<plat::HardwareProbe(const plat::VideoFormat&)> probe) {
    probeOverride = std::move(probe);
}

void clearCacheForTesting() {
    std::lock_guard guard(cacheLock);
    cache.clear();
}

bool seiHasAltTransfer(std::span<const uint8_t> payload) {
    size_t at = 0;
    int zeros = 0;
    // Yields the next byte with emulation-prevention bytes removed: a 3 after two zeros is dropped
    // and the zero count restarts.
    auto next = [&](uint8_t& byte) {
        while (at < payload.size()) {
            const uint8_t b = payload[at++];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            byte = b;
            return true;
        }
        return false;
    };
    while (true) {
        uint8_t byte = 0;
        // The end of the data, or a 0x80 byte where a message would begin, ends the search without
        // a match.
        if (!next(byte) || byte == 0x80) return false;
        uint32_t type = 0;
        // Type and size are each coded as a run of 0xFF bytes, each adding 255, plus a final byte;
        // FF FF 05 gives 515.
        while (byte == 0xFF) {
            type += 255;
            if (!next(byte)) return false;
        }
        type += byte;
        uint32_t size = 0;
        if (!next(byte)) return false;
        while (byte == 0xFF) {
            size += 255;
            if (!next(byte)) return false;
        }
        size += byte;
        // Payload type 147 matches before its body is read.
        if (type == 147) return true;
        for (uint32_t i = 0; i < size; ++i)
            if (!next(byte)) return false;
    }
}

bool hasAltTransferSEI(std::span<const uint8_t> unit) {
    size_t at = 0;
    // Each NAL unit carries a 4-byte big-endian length; 00 00 00 05 announces five bytes. A length
    // that runs past the end stops the scan with false.
    while (unit.size() - at >= 4) {
        const uint64_t length = uint64_t(unit[at]) << 24 | uint64_t(unit[at + 1]) << 16 | uint64_t(unit[at + 2]) << 8 |
                                unit[at + 3];
        at += 4;
        if (length > unit.size() - at) return false;
        const auto nal = unit.subspan(at, size_t(length));
        // Only units longer than the two-byte header whose type bits (mask 0x7E) equal 0x4E are
        // scanned, from the byte after that header.
        if (nal.size() > 2 && (nal[0] & 0x7E) == 0x4E && seiHasAltTransfer(nal.subspan(2))) return true;
        at += size_t(length);
    }
    return false;
}

// Takes the format by value and returns the copy with only its transfer changed.
plat::VideoFormat markedHLG(plat::VideoFormat format) {
    format.transfer = plat::Transfer::hlg;
    return format;
}

}  // namespace ob::VideoDecode
