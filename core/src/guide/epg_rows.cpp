#include "guide/epg_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace epg {

namespace {

// Rows read back from a run at a time: small, as every run of a large guide has its own.
constexpr size_t kReadRows = 2048;

// Repeats a positioned read or write (step, given the bytes done so far) until size bytes
// went through; false on an error or an early end of the file.
template <typename Step>
bool transfer_all(size_t size, Step step) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void sort_rows(std::span<ChannelRow> rows) {
    // Guides list rows nearly in order, so an insertion sort finishes most in about one pass.
    // A budget of moves hands any other order to a merge sort: both keep equal keys in order.
    size_t budget = 8 * rows.size() + 64;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (!in_guide_order(rows[i], rows[i - 1])) continue;
        const ChannelRow row = rows[i];
        size_t j = i;
        for (; j > 0 && in_guide_order(row, rows[j - 1]); --j) rows[j] = rows[j - 1];
        rows[j] = row;
        const size_t moved = i - j;
        if (moved >= budget) {
            std::stable_sort(rows.begin(), rows.end(), in_guide_order);
            return;
        }
        budget -= moved;
    }
}

void sorted_rows(const ScanState& state, std::vector<ChannelRow>& out) {
    out.resize(state.rows.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const Row& row = state.rows[i];
        out[i] = {state.row_channel[i], row.start, row.stop, row.text};
    }
    sort_rows(out);
}

RunFile::RunFile(const std::string& near_path) {
    const std::filesystem::path near(near_path);
    const std::string folder = near.has_parent_path() ? near.parent_path().string() : ".";
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0 || near_path.empty()) return;
    // File systems without unnamed files: a named one, unlinked at once.
    std::string name = near_path + ".rows.XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(name.c_str());
}

RunFile::~RunFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RunFile::append(std::span<const ChannelRow> rows) {
    if (fd_ < 0) return false;
    if (rows.empty()) return true;
    const char* bytes = reinterpret_cast<const char*>(rows.data());
    const bool written = transfer_all(rows.size_bytes(), [&](size_t done) {
        return ::pwrite(fd_, bytes + done, rows.size_bytes() - done, static_cast<off_t>(end_ + done));
    });
    if (!written) return false;
    runs_.push_back({end_, rows.size()});
    end_ += rows.size_bytes();
    return true;
}

RunMerger::RunMerger(const RunFile* file, std::span<const ChannelRow> tail) {
    if (file && file->usable()) {
        fd_ = file->fd();
        for (const RunFile::Run& run : file->runs()) {
            Source source;
            source.offset = run.offset;
            source.left = run.count;
            total_ += run.count;
            sources_.push_back(std::move(source));
        }
    }
    Source last;
    last.ready = tail;
    total_ += tail.size();
    sources_.push_back(std::move(last));
    for (uint32_t s = 0; s < sources_.size(); ++s) {
        if (!refill(sources_[s])) return;
        if (!sources_[s].ready.empty()) heap_.push_back(s);
    }
    for (size_t at = heap_.size() / 2; at-- > 0;) sift_down(at);
}

bool RunMerger::refill(Source& source) {
    if (!source.ready.empty() || source.left == 0) return true;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(source.left, kReadRows));
    source.buffer.resize(count);
    char* bytes = reinterpret_cast<char*>(source.buffer.data());
    const size_t size = count * sizeof(ChannelRow);
    const bool read = transfer_all(size, [&](size_t done) {
        return ::pread(fd_, bytes + done, size - done, static_cast<off_t>(source.offset + done));
    });
    if (!read) {
        failed_ = true;
        heap_.clear();
        return false;
    }
    source.offset += count * sizeof(ChannelRow);
    source.left -= count;
    source.ready = source.buffer;
    return true;
}

// Sources in the order of their next rows; of equal rows the earlier run's comes first.
bool RunMerger::before(uint32_t a, uint32_t b) const {
    const ChannelRow& x = sources_[a].ready.front();
    const ChannelRow& y = sources_[b].ready.front();
    if (in_guide_order(x, y)) return true;
    if (in_guide_order(y, x)) return false;
    return a < b;
}

void RunMerger::sift_down(size_t at) {
    while (true) {
        const size_t left = 2 * at + 1;
        if (left >= heap_.size()) return;
        size_t least = left;
        if (left + 1 < heap_.size() && before(heap_[left + 1], heap_[left])) least = left + 1;
        if (!before(heap_[least], heap_[at])) return;
        std::swap(heap_[at], heap_[least]);
        at = least;
    }
}

std::span<const ChannelRow> RunMerger::next() {
    if (heap_.empty()) return {};
    const uint32_t top = heap_[0];
    Source& source = sources_[top];
    // The run's rows go out together up to the next row of the runner-up run.
    size_t count = source.ready.size();
    if (heap_.size() > 1) {
        uint32_t second = heap_[1];
        if (heap_.size() > 2 && before(heap_[2], second)) second = heap_[2];
        const ChannelRow& bound = sources_[second].ready.front();
        const auto stays_before = [&](const ChannelRow& row) {
            return in_guide_order(row, bound) || (!in_guide_order(bound, row) && top < second);
        };
        count = static_cast<size_t>(
            std::partition_point(source.ready.begin(), source.ready.end(), stays_before) - source.ready.begin());
    }
    const std::span<const ChannelRow> out = source.ready.first(count);
    source.ready = source.ready.subspan(count);
    if (source.ready.empty()) {
        // The rows handed out stay valid until the next call: refill into a second buffer.
        spare_.swap(source.buffer);
        if (!refill(source)) return {};
        if (source.ready.empty()) {
            heap_[0] = heap_.back();
            heap_.pop_back();
        }
    }
    if (!heap_.empty()) sift_down(0);
    return out;
}

std::optional<Guide> build_merged_guide(ScanState&& state, RunMerger& rows) {
    Guide guide;
    guide.owned_rows.reserve(static_cast<size_t>(rows.total()));
    RowSequencer sequencer(static_cast<uint32_t>(state.channel_ids.size()));
    auto keep = [&guide](const Row& row) { guide.owned_rows.push_back(row); };
    for (auto batch = rows.next(); !batch.empty(); batch = rows.next()) {
        for (const ChannelRow& row : batch) sequencer.push(row, keep);
    }
    if (rows.failed()) return std::nullopt;
    sequencer.finish(keep);
    guide.owned_row_start = std::move(sequencer.row_start());
    guide.owned_last_stop = std::move(sequencer.last_stop());
    guide.owned_text_ends = std::move(state.texts.text_ends);
    guide.owned_text = std::move(state.texts.bytes);
    state.texts = {};
    guide.channel_ids = std::move(state.channel_ids);
    guide.display_names = std::move(state.display_names);
    guide.truncated = state.truncated;
    guide.bind_owned();
    finish_guide(guide);
    return guide;
}

}  // namespace epg
