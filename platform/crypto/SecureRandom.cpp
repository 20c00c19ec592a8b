/*
 * Fills buffers from the kernel through getrandom and turns 16 random bytes into a hex name. Any
 * failure other than an interrupted call ends the process.
 */
#include "platform/crypto/SecureRandom.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ob::plat {

void secureRandom(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from where it stopped
        // until the buffer is full.
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "secureRandom: getrandom failed (%d)\n", errno);
            std::abort();
        }
        filled += size_t(n);
    }
}

std::string randomHexName() {
    std::array<uint8_t, 16> bits{};
    secureRandom(bits);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(32);
    for (uint8_t b : bits) {
        // The high nibble comes first, so 0x3a becomes "3a".
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 15]);
    }
    return name;
}

}  // namespace ob::plat
