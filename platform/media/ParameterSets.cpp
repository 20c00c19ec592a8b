#include "platform/media/ParameterSets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ob::plat {

namespace {

constexpr size_t kMaxSets = 8;
constexpr size_t kNone = SIZE_MAX;

uint16_t read16(std::span<const uint8_t> bytes, size_t at) { return uint16_t(bytes[at] << 8 | bytes[at + 1]); }

// One length-prefixed (16-bit) unit at `at`, moving past it; false when it runs past the end
// or is empty.
bool takeUnit(std::span<const uint8_t> bytes, size_t& at, Bytes& unit) {
    if (bytes.size() - at < 2) return false;
    const size_t length = read16(bytes, at);
    at += 2;
    if (length == 0 || bytes.size() - at < length) return false;
    unit.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + length));
    at += length;
    return true;
}

}  // namespace

std::vector<Bytes> parameterSetsOfAvcC(std::span<const uint8_t> avcC) {
    // configurationVersion, profile, compatibility, level, lengthSizeMinusOne, then the SPS
    // count (5 bits) with the SPS, then the PPS count with the PPS.
    std::vector<Bytes> sets;
    if (avcC.size() < 7 || avcC[0] != 1) return {};
    size_t at = 5;
    for (int kind = 0; kind < 2; ++kind) {
        if (at >= avcC.size()) return {};
        const size_t count = kind == 0 ? (avcC[at] & 0x1f) : avcC[at];
        ++at;
        for (size_t i = 0; i < count; ++i) {
            Bytes unit;
            if (!takeUnit(avcC, at, unit)) return {};
            sets.push_back(std::move(unit));
        }
    }
    return sets;
}

std::vector<Bytes> parameterSetsOfHvcC(std::span<const uint8_t> hvcC) {
    // 22 bytes of profile, level and layout, the array count, then per array a byte whose low
    // six bits are the NAL unit type, a 16-bit unit count and the units.
    constexpr size_t kHeader = 22;
    if (hvcC.size() < kHeader + 1) return {};
    const size_t arrays = hvcC[kHeader];
    size_t at = kHeader + 1;
    std::vector<Bytes> sets;
    for (size_t a = 0; a < arrays; ++a) {
        if (hvcC.size() - at < 3) return {};
        const int type = hvcC[at] & 0x3f;
        const size_t count = read16(hvcC, at + 1);
        at += 3;
        for (size_t i = 0; i < count; ++i) {
            Bytes unit;
            if (!takeUnit(hvcC, at, unit)) return {};
            // Arrays may also hold SEI messages; a format takes only the sets.
            if (type >= 32 && type <= 34) sets.push_back(std::move(unit));
        }
    }
    if (sets.size() > kMaxSets) return {};
    return sets;
}

std::vector<Bytes> parameterSetsOfAnnexB(VideoCodec codec, std::span<const uint8_t> accessUnit) {
    // Kinds: 0 VPS, 1 SPS, 2 PPS.
    std::vector<Bytes> found[3];
    const auto kindOf = [codec](uint8_t header) {
        if (codec == VideoCodec::h264) {
            const int type = header & 0x1f;
            return type == 7 ? 1 : type == 8 ? 2 : -1;
        }
        const int type = (header >> 1) & 0x3f;
        return type >= 32 && type <= 34 ? type - 32 : -1;
    };
    const auto keep = [&](std::span<const uint8_t> unit) {
        // Zero bytes before the next start code belong to no unit.
        while (!unit.empty() && unit.back() == 0) unit = unit.first(unit.size() - 1);
        if (unit.empty()) return;
        const int kind = kindOf(unit[0]);
        if (kind < 0) return;
        Bytes set(unit.begin(), unit.end());
        if (std::find(found[kind].begin(), found[kind].end(), set) == found[kind].end()) found[kind].push_back(std::move(set));
    };
    size_t start = kNone;  // first byte of the current unit
    for (size_t at = 0; at + 3 <= accessUnit.size();) {
        if (accessUnit[at] == 0 && accessUnit[at + 1] == 0 && accessUnit[at + 2] == 1) {
            if (start != kNone) keep(accessUnit.subspan(start, at - start));
            at += 3;
            start = at;
        } else {
            ++at;
        }
    }
    if (start != kNone) keep(accessUnit.subspan(start));
    if (found[1].empty() || found[2].empty() || (codec == VideoCodec::hevc && found[0].empty())) return {};
    std::vector<Bytes> sets;
    for (auto& kind : found)
        for (auto& set : kind) sets.push_back(std::move(set));
    if (sets.size() > kMaxSets) return {};
    return sets;
}

}  // namespace ob::plat
