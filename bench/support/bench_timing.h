// Helpers of the benchmarks that compare against another program by interleaved runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace benchtiming {

// Seconds the job took; ok receives its answer.
inline double seconds_of(const std::function<bool()>& job, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = job();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A file of pseudo-random bytes (fixed seed), which no transfer can compress.
inline void write_random_file(const std::filesystem::path& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) word = rng();
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
}

}  // namespace benchtiming
