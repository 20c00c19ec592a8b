// The process-wide cache of each source's last video parameter sets, its file
// "video-params.bin", and the group commit that turns a builder's slots into a group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "demux/frame.h"
#include "demux/video.h"

namespace params {

constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxUnitsPerEntry = 8;
constexpr size_t kMaxUnitBytes = 65535;

struct CacheEntry {
    uint64_t keyHash = 0;
    uint8_t codec = 0;  // 0 H.264, 1 H.265
    std::vector<std::vector<uint8_t>> units;
};

uint64_t key_hash(std::span<const uint8_t> key);

// The first non-empty directory wins; later calls change nothing. Answers whether it was stored.
bool set_directory(std::string_view directory);

// codec: H264 or H265.
void preload(video::AccessUnitBuilder& builder, std::span<const uint8_t> key, CodecKind codec);
bool remember(video::AccessUnitBuilder& builder, CodecKind codec);
bool commit_group(video::AccessUnitBuilder& builder, CodecKind codec);

// File form of a table, and its strict reader (none for anything but a whole valid file).
std::vector<uint8_t> serialise(std::span<const CacheEntry> entries);
std::optional<std::vector<CacheEntry>> parse_file(std::span<const uint8_t> bytes);

// Writes the table now when it has unsaved changes; the saver thread's one write step.
// Answers false when a write or rename failed.
bool save_now();

// A copy of the table, least recently used first.
std::vector<CacheEntry> snapshot();

// Forgets the table, the directory and the saver state; lets tests start from nothing.
void reset_cache();

}  // namespace params
