// Protection records from `tenc` boxes, the key choice, and in-place sample decryption.
#include "adaptive/cenc.h"

#include <algorithm>

namespace mp4 {

ProtectionSetup setup_protection(std::string_view schemeType, std::optional<std::span<const uint8_t>> tenc,
                                 const std::vector<KeyPair>& keys) {
    ProtectionSetup out;
    if (!tenc || tenc->size() < 24) {
        out.message = "加密信息不全";
        out.takeTrack = false;
        return out;
    }
    const std::span<const uint8_t> t = *tenc;
    Protection p;
    if (t[0] != 0) {
        p.crypt_blocks = uint8_t(t[5] >> 4);
        p.skip_blocks = uint8_t(t[5] & 0x0F);
    }
    if (schemeType == "cenc") {
        p.scheme = 0;
    } else if (schemeType == "cbcs") {
        p.scheme = 1;
    } else {
        out.message = "不支持的加密方式（只支持 cenc / cbcs）";
        out.takeTrack = false;
        return out;
    }
    p.per_sample_iv_size = t[7];
    std::array<uint8_t, 16> defaultKid{};
    std::copy(t.begin() + 8, t.begin() + 24, defaultKid.begin());
    if (p.per_sample_iv_size == 0 && t.size() > 24) {
        const size_t length = t[24];
        if (t.size() >= 25 + length) p.constant_iv.assign(t.begin() + 25, t.begin() + 25 + std::ptrdiff_t(length));
    }
    const KeyPair* chosen = nullptr;
    for (const KeyPair& pair : keys) {
        if (pair.first == defaultKid) {
            chosen = &pair;
            break;
        }
    }
    if (!chosen && keys.size() == 1) chosen = &keys[0];
    if (chosen) {
        p.key = aes::expand_key(chosen->second);
        p.key_state = p.key.hardware ? KeyState::Hardware : KeyState::Software;
    } else {
        p.key_state = KeyState::NoKey;
        out.message = keys.empty() ? "加密的流，列表里没有密钥" : "列表里的密钥和流对不上";
    }
    out.record = std::move(p);
    return out;
}

}  // namespace mp4

namespace cenc {

bool decrypt_sample(const mp4::Protection& protection, std::span<uint8_t> sample, const aes::Block& iv,
                    std::span<const mp4::Subsample> subsamples) {
    const mp4::Subsample whole{0, uint32_t(std::min<size_t>(sample.size(), 0xFFFFFFFFu))};
    const std::span<const mp4::Subsample> ranges = subsamples.empty() ? std::span(&whole, 1) : subsamples;
    aes::CtrStream ctr;
    ctr.key = &protection.key;
    ctr.counter = iv;
    const unsigned crypt = (protection.crypt_blocks == 0 && protection.skip_blocks == 0) ? 1 : protection.crypt_blocks;
    const unsigned skip = (protection.crypt_blocks == 0 && protection.skip_blocks == 0) ? 0 : protection.skip_blocks;
    uint64_t position = 0;
    for (const mp4::Subsample& range : ranges) {
        const uint64_t end = position + range.clear + range.protected_bytes;
        if (end > sample.size()) return false;
        uint8_t* data = sample.data() + position + range.clear;
        const size_t length = range.protected_bytes;
        position = end;
        if (protection.scheme == 0) {
            aes::ctr_xor(ctr, data, length);
            continue;
        }
        aes::Block chain = iv;
        size_t blocks = length / 16;
        while (blocks > 0) {
            // Without skipped blocks the whole range is one CBC run.
            const size_t run = skip == 0 ? blocks : std::min<size_t>(crypt, blocks);
            if (run == 0) break;  // a pattern of 0 crypt blocks leaves the range clear
            aes::cbc_decrypt(protection.key, chain, data, run);
            data += run * 16;
            blocks -= run;
            const size_t skipped = std::min<size_t>(skip, blocks);
            data += skipped * 16;
            blocks -= skipped;
        }
    }
    return true;
}

}  // namespace cenc
