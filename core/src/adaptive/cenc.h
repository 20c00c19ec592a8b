// Common encryption (cenc: AES-128-CTR; cbcs: AES-128-CBC with a crypt/skip pattern) and the
// AES-128 block cipher it needs, with a path for the processor's AES instructions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aes {

using Block = std::array<uint8_t, 16>;

struct Key128 {
    bool hardware = false;
    std::array<Block, 11> encrypt_keys{};
    std::array<Block, 11> decrypt_keys{};
};

Key128 expand_key(std::span<const uint8_t, 16> key);
// True when this processor has the AES instructions (asked once per process).
bool hardware_available();

void encrypt_block(const Key128& key, uint8_t* block);
void decrypt_block(const Key128& key, uint8_t* block);
// The table path alone, for tests that compare both paths.
void encrypt_block_sw(const Key128& key, uint8_t* block);
void decrypt_block_sw(const Key128& key, uint8_t* block);

struct CtrStream {
    const Key128* key = nullptr;
    Block counter{};
    Block block{};
    unsigned used = 16;
};

void ctr_next_block(CtrStream& stream);
// XORs the keystream into the bytes, continuing where the stream stopped.
void ctr_xor(CtrStream& stream, uint8_t* data, size_t length);
// CBC-decrypts whole blocks in place; `chain` carries the last ciphertext block on.
void cbc_decrypt(const Key128& key, Block& chain, uint8_t* data, size_t blocks);
void encrypt_blocks(const Key128& key, uint8_t* blocks, size_t count);
void decrypt_blocks(const Key128& key, uint8_t* blocks, size_t count);

}  // namespace aes

namespace mp4 {

using KeyPair = std::pair<std::array<uint8_t, 16>, std::array<uint8_t, 16>>;

enum class KeyState : uint8_t { Software = 0, Hardware = 1, NoKey = 2 };

struct Protection {
    uint8_t scheme = 0;  // 0 cenc, 1 cbcs
    uint8_t crypt_blocks = 0;
    uint8_t skip_blocks = 0;
    std::vector<uint8_t> constant_iv;
    uint8_t per_sample_iv_size = 0;
    KeyState key_state = KeyState::NoKey;
    aes::Key128 key;
};

struct Subsample {
    uint16_t clear = 0;
    uint32_t protected_bytes = 0;
};

// The protection record built from a `tenc` payload and the reader's key list, or the message
// that refuses it (`record` absent: the trak is not taken). A record without a key carries its
// message too.
struct ProtectionSetup {
    std::optional<Protection> record;
    std::string message;
    bool takeTrack = true;
};
ProtectionSetup setup_protection(std::string_view schemeType, std::optional<std::span<const uint8_t>> tenc,
                                 const std::vector<KeyPair>& keys);

}  // namespace mp4

namespace cenc {

// Decrypts the sample in place; false when its subsample table overruns it.
bool decrypt_sample(const mp4::Protection& protection, std::span<uint8_t> sample, const aes::Block& iv,
                    std::span<const mp4::Subsample> subsamples);

}  // namespace cenc
