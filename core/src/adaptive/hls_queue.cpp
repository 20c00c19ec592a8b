// The segment queue of the plain HLS session and the compact segment lists it reads from.
#include <cstring>
#include <memory>

#include "adaptive/hls.h"
#include "base/varint.h"

namespace hls {

namespace {

// The first byte of a segment in a list.
constexpr uint8_t kDiscontinuity = 1;
constexpr uint8_t kRangeUnreadable = 2;
constexpr uint8_t kRange = 4;
constexpr uint8_t kNewDuration = 8;  // 4 bytes of float follow; else the previous duration repeats

size_t shared_prefix(std::string_view a, std::string_view b) {
    const size_t limit = std::min(a.size(), b.size());
    size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

size_t shared_suffix(std::string_view a, std::string_view b) {
    const size_t limit = std::min(a.size(), b.size());
    size_t n = 0;
    while (n < limit && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
    return n;
}

}  // namespace

// A segment is: the flags byte, the duration when new, offset and length when it has a range,
// then its address as the bytes it shares with the start and the end of the previous address
// and the bytes between them.
void SegmentList::add(const SegmentView& segment) {
    uint8_t flags = 0;
    if (segment.discontinuity) flags |= kDiscontinuity;
    if (segment.rangeUnreadable) flags |= kRangeUnreadable;
    if (segment.range) flags |= kRange;
    // Compared bit for bit, so that any value read (NaN included) comes back as it was.
    const bool newDuration = count_ == 0 || std::memcmp(&segment.duration, &lastDuration_, sizeof(float)) != 0;
    if (newDuration) flags |= kNewDuration;
    bytes_.push_back(flags);
    if (newDuration) {
        uint8_t raw[sizeof(float)];
        std::memcpy(raw, &segment.duration, sizeof raw);
        bytes_.insert(bytes_.end(), raw, raw + sizeof raw);
        lastDuration_ = segment.duration;
    }
    if (segment.range) {
        varint::put(bytes_, segment.range->offset);
        varint::put(bytes_, segment.range->length);
    }
    const size_t prefix = shared_prefix(lastUri_, segment.uri);
    const size_t suffix = shared_suffix(std::string_view(lastUri_).substr(prefix), segment.uri.substr(prefix));
    const std::string_view middle = segment.uri.substr(prefix, segment.uri.size() - prefix - suffix);
    varint::put(bytes_, prefix);
    varint::put(bytes_, suffix);
    varint::put(bytes_, middle.size());
    bytes_.insert(bytes_.end(), middle.begin(), middle.end());
    lastUri_.assign(segment.uri);
    ++count_;
}

std::optional<SegmentView> SegmentList::Reader::next(const SegmentList& list) {
    const std::span<const uint8_t> bytes(list.bytes_);
    if (at_ >= bytes.size()) return std::nullopt;
    const uint8_t flags = bytes[at_++];
    SegmentView segment;
    segment.discontinuity = flags & kDiscontinuity;
    segment.rangeUnreadable = flags & kRangeUnreadable;
    if (flags & kNewDuration) {
        if (bytes.size() - at_ < sizeof(float)) return std::nullopt;
        std::memcpy(&duration_, bytes.data() + at_, sizeof(float));
        at_ += sizeof(float);
    }
    segment.duration = duration_;
    if (flags & kRange) {
        const auto offset = varint::read(bytes, at_);
        const auto length = varint::read(bytes, at_);
        if (!offset || !length) return std::nullopt;
        segment.range = ByteRange{*offset, *length};
    }
    const auto prefix = varint::read(bytes, at_);
    const auto suffix = varint::read(bytes, at_);
    const auto middle = varint::read(bytes, at_);
    if (!prefix || !suffix || !middle || *prefix > uri_.size() || *suffix > uri_.size() - *prefix ||
        *middle > bytes.size() - at_) {
        return std::nullopt;
    }
    // The previous address becomes this one in place: its shared start and end stay, the new
    // middle replaces what lay between them.
    const size_t middleAt = at_;
    at_ += *middle;
    uri_.replace(*prefix, uri_.size() - *prefix - *suffix, reinterpret_cast<const char*>(bytes.data() + middleAt), *middle);
    segment.uri = uri_;
    return segment;
}

size_t SegmentQueue::size() const {
    size_t count = ready_.size();
    for (const PendingRun& pending : runs_) count += pending.run.count;
    return count;
}

void SegmentQueue::read_front() const {
    while (ready_.empty() && !runs_.empty()) read_one();
}

void SegmentQueue::read_all() const {
    while (!runs_.empty()) read_one();
}

QueuedSegment SegmentQueue::take_front() {
    QueuedSegment segment = std::move(front());
    ready_.pop_front();
    return segment;
}

void SegmentQueue::clear() {
    ready_.clear();
    runs_.clear();
}

void SegmentQueue::append(Run run) {
    if (run.count == 0) return;
    runs_.emplace_back().run = std::move(run);
}

std::deque<QueuedSegment>& SegmentQueue::all() {
    read_all();
    return ready_;
}

void SegmentQueue::read_one() const {
    PendingRun& pending = runs_.front();
    Run& run = pending.run;
    // The list is read from its start, so that times carry over the segments passed by.
    while (const std::optional<SegmentView> segment = pending.reader.next(run.segments)) {
        const size_t index = pending.index++;
        const int64_t durationMs = segment_duration_ms(segment->duration);
        const int64_t startMs = pending.startMs;
        pending.startMs = timeline_after(startMs, durationMs);
        if (index < run.first || segment->rangeUnreadable) continue;
        QueuedSegment& q = ready_.emplace_back();
        q.range = segment->range;
        q.url = SegmentAddress(run.base, std::string(segment->uri));
        q.durationMs = durationMs;
        q.startMs = startMs;
        q.remainingMs = run.totalMs - startMs - durationMs;
        q.receivedAt = run.receivedAt;
        q.discontinuity = segment->discontinuity || run.markFirst;
        run.markFirst = false;
        if (--run.count == 0) runs_.pop_front();
        return;
    }
    // The list holds fewer segments than the run was given: nothing more comes of it.
    runs_.pop_front();
}

}  // namespace hls
