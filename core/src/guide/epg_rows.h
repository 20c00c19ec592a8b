// Programme rows on their way into a finished guide: sorted runs kept in an unnamed file
// while a large guide is read, merged back in guide order, and the rows a guide keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guide/epg.h"

namespace epg {

// A row with its guide channel.
struct ChannelRow {
    uint32_t channel;
    uint32_t start;
    uint32_t stop;
    uint32_t text;
};
static_assert(sizeof(ChannelRow) == 16);

// Guide order: by channel, then start, then stop.
inline bool in_guide_order(const ChannelRow& a, const ChannelRow& b) {
    if (a.channel != b.channel) return a.channel < b.channel;
    if (a.start != b.start) return a.start < b.start;
    return a.stop < b.stop;
}

// Sorts rows into guide order; rows with equal keys keep their order.
void sort_rows(std::span<ChannelRow> rows);

// The scan state's rows (in document order) with their channels, sorted, into out.
void sorted_rows(const ScanState& state, std::vector<ChannelRow>& out);

// Sorted runs in an unnamed temporary file beside a path: a guide's rows leave memory while
// they are read, whatever the size of the file. The file vanishes when this is released.
class RunFile {
public:
    struct Run {
        uint64_t offset;
        uint64_t count;
    };

    explicit RunFile(const std::string& near_path);
    RunFile(const RunFile&) = delete;
    RunFile& operator=(const RunFile&) = delete;
    ~RunFile();

    bool usable() const { return fd_ >= 0; }
    // Appends sorted rows as the next run; false (and nothing recorded) when writing failed.
    bool append(std::span<const ChannelRow> rows);
    const std::vector<Run>& runs() const { return runs_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint64_t end_ = 0;
    std::vector<Run> runs_;
};

// The rows of every run of a file, then of one sorted run in memory (the latest in document
// order), merged into guide order; rows with equal keys come in document order.
class RunMerger {
public:
    RunMerger(const RunFile* file, std::span<const ChannelRow> tail);
    // The next rows in guide order, all from one run: empty at the end or after a read error.
    std::span<const ChannelRow> next();
    bool failed() const { return failed_; }
    // Rows of all runs together, handed out or not.
    uint64_t total() const { return total_; }

private:
    struct Source {
        std::span<const ChannelRow> ready;  // read and not yet handed out
        uint64_t offset = 0;                // of the rows still in the file
        uint64_t left = 0;
        std::vector<ChannelRow> buffer;
    };
    bool before(uint32_t a, uint32_t b) const;
    bool refill(Source& source);
    void sift_down(size_t at);

    int fd_ = -1;
    std::vector<Source> sources_;
    std::vector<uint32_t> heap_;  // sources with rows left; the first holds the least row
    std::vector<ChannelRow> spare_;  // the buffer of the rows handed out last
    bool failed_ = false;
    uint64_t total_ = 0;
};

// Keeps, of rows arriving in guide order, the rows a finished guide keeps: within a channel
// the first row of every start, with gaps of up to an hour closed. Counts each channel's rows
// and latest stop on the way.
class RowSequencer {
public:
    explicit RowSequencer(uint32_t channels) : row_start_(size_t{channels} + 1, 0), last_stop_(channels, 0) {}

    template <typename Emit>
    void push(const ChannelRow& row, Emit& emit) {
        if (row.channel >= last_stop_.size()) return;
        if (held_) {
            if (row.channel == held_channel_) {
                if (row.start == held_row_.start) return;
                close_gap(held_row_, row.start);
            }
            release(emit);
        }
        held_ = true;
        held_row_ = {row.start, row.stop, row.text};
        held_channel_ = row.channel;
    }

    // Hands out the row still held and completes row_start.
    template <typename Emit>
    void finish(Emit& emit) {
        if (held_) release(emit);
        held_ = false;
        for (size_t c = 1; c < row_start_.size(); ++c) row_start_[c] += row_start_[c - 1];
    }

    uint64_t kept() const { return kept_; }
    std::vector<uint32_t>& row_start() { return row_start_; }
    std::vector<uint32_t>& last_stop() { return last_stop_; }

private:
    template <typename Emit>
    void release(Emit& emit) {
        ++row_start_[held_channel_ + 1];
        last_stop_[held_channel_] = std::max(last_stop_[held_channel_], held_row_.stop);
        ++kept_;
        emit(held_row_);
    }

    std::vector<uint32_t> row_start_;
    std::vector<uint32_t> last_stop_;
    Row held_row_{};
    uint32_t held_channel_ = 0;
    bool held_ = false;
    uint64_t kept_ = 0;
};

// Writes the cache file of the scan state's channels and texts with the merger's rows,
// through the atomic writer: false when anything failed, and the previous file then stays.
bool write_merged_cache(const ScanState& state, RunMerger& rows, const std::string& path);

// Builds an owned, finished guide out of the scan state's channels and texts and the rows
// of the merger. Answers nothing when a run could not be read back.
std::optional<Guide> build_merged_guide(ScanState&& state, RunMerger& rows);

}  // namespace epg
