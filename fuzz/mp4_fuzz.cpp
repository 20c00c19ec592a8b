// The fragmented-MP4 reader on any bytes, for each kind of track, with and without keys, fed in
// chunks whose sizes the input chooses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "adaptive/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int kind = in.ConsumeIntegralInRange(0, 2);
    std::vector<mp4::KeyPair> keys;
    const int keyCount = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < keyCount; ++i) {
        mp4::KeyPair pair{};
        for (auto& b : pair.first) b = in.ConsumeIntegral<uint8_t>();
        for (auto& b : pair.second) b = in.ConsumeIntegral<uint8_t>();
        keys.push_back(pair);
    }
    mp4::Reader reader = mp4::new_reader(kind == 0, kind == 2, keys);
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeIntegralInRange(0, 15) == 0) mp4::reset(reader);
        const std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4096));
        mp4::parse(reader, chunk);
        reader.frames.clear();
        reader.text_samples.clear();
    }
    return 0;
}
