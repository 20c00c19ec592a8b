// The compact channel store: one byte record per channel, names kept apart and indexed.
#include <algorithm>

#include "base/page_hint.h"
#include "base/utf8.h"
#include "base/varint.h"
#include "lists/store.h"

namespace store {

namespace {

// The bytes are written with no length; names are bounded by their offsets, and the tvg-name by
// its length + 1 marker.
void put_bytes(std::vector<uint8_t>& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    out.insert(out.end(), bytes, bytes + text.size());
}

// This is the varint-length-then-bytes form that RecordReader::text reads back.
void put_text(std::vector<uint8_t>& out, std::string_view text) {
    varint::put(out, text.size());
    put_bytes(out, text);
}

// Bounds-checked reading of one record.
struct RecordReader {
    // This is one channel's record, and pos is the read position. A read that fails returns
    // nothing, and callers then drop the whole record.
    std::span<const uint8_t> bytes;
    size_t pos = 0;

    std::optional<uint64_t> varint() { return varint::read(bytes, pos); }
    std::optional<int64_t> zigzag() { return varint::read_zigzag(bytes, pos); }
    std::optional<std::string_view> text() {
        const auto length = varint();
        // Writing the check as length > size - pos avoids overflow in pos + length for a huge
        // decoded length; pos never passes bytes.size(), so the subtraction cannot wrap.
        if (!length || *length > bytes.size() - pos) return std::nullopt;
        const std::string_view view(reinterpret_cast<const char*>(bytes.data() + pos), *length);
        pos += *length;
        return view;
    }
    // A text written as its length + 1, or 0 standing for another text (then an empty optional).
    std::optional<std::optional<std::string_view>> text_or_zero() {
        const auto marker = varint();
        if (!marker) return std::nullopt;
        // A marker of 0 gives an engaged outer optional holding an empty inner one, which callers
        // tell apart from the outer nullopt of a broken record.
        if (*marker == 0) return std::optional<std::string_view>();
        // Marker 1 is an empty text, and marker 6 is five bytes.
        const uint64_t length = *marker - 1;
        if (length > bytes.size() - pos) return std::nullopt;
        const std::string_view view(reinterpret_cast<const char*>(bytes.data() + pos), length);
        pos += length;
        return std::optional<std::string_view>(view);
    }
    // The catch-up kind and rule are stored as single raw bytes, so reading one is only a bounds
    // check.
    std::optional<uint8_t> byte() {
        if (pos >= bytes.size()) return std::nullopt;
        return bytes[pos++];
    }
};

}  // namespace

// Each byte is XORed in and then multiplied by the FNV prime. The index build and the query both
// hash through this function, so they always agree.
uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

CompactStore::Builder::Builder(size_t text_bytes, bool record_shifts, std::optional<std::vector<std::string>> fixed_groups)
    : store_(std::make_shared<CompactStore>()), fixedGroups_(fixed_groups.has_value()) {
    store_->hasShifts_ = record_shifts;
    // A channel's record holds a subset of its text, names sit apart and a channel takes
    // at least a few bytes: reserving by the text saves copying as the store grows.
    store_->records_.reserve(text_bytes);
    store_->names_.reserve(text_bytes / 4);
    // The hint covers only the storage reserved here; with text_bytes 0, as build() passes,
    // nothing has been reserved.
    pagehint::prefer_huge_pages(store_->records_.data(), store_->records_.capacity());
    pagehint::prefer_huge_pages(store_->names_.data(), store_->names_.capacity());
    // This allows one offset per 128 bytes of text plus the closing offset, e.g. 1048576 bytes
    // reserve 8193 offsets.
    store_->recordOffsets_.reserve(text_bytes / 128 + 1);
    store_->nameOffsets_.reserve(text_bytes / 128 + 1);
    if (fixed_groups) {
        store_->groups_ = std::move(*fixed_groups);
        // A group name that appears twice keeps its first position, since emplace does not replace
        // an existing key.
        for (size_t i = 0; i < store_->groups_.size(); ++i) groupNumbers_.emplace(store_->groups_[i], static_cast<uint32_t>(i));
    }
}

// The group number + 1 of a channel's group, 0 for none.
uint64_t CompactStore::Builder::group_field(std::string_view group) {
    // An empty group is stored as field 0, meaning no group.
    if (group.empty()) return 0;
    // Neighbouring channels mostly share their group.
    if (group == lastGroup_ && lastGroupField_ != 0) return lastGroupField_;
    uint64_t field = 0;
    if (const auto found = groupNumbers_.find(group); found != groupNumbers_.end()) {
        field = found->second + 1ull;
    } else if (!fixedGroups_) {
        // New groups take the next position; channels in groups "A", "B", "A" get fields 1, 2, 1.
        const auto number = static_cast<uint32_t>(store_->groups_.size());
        store_->groups_.emplace_back(group);
        groupNumbers_.emplace(std::string(group), number);
        field = number + 1ull;
    }
    lastGroup_.assign(group);
    lastGroupField_ = field;
    return field;
}

void CompactStore::Builder::add(const playlist::PlaylistChannel& c) {
    CompactStore& store = *store_;
    std::vector<uint8_t>& records = store.records_;
    // The offset is taken before writing, so record i spans offsets i to i + 1, and finish()
    // appends the end of the last one.
    store.recordOffsets_.push_back(static_cast<uint32_t>(records.size()));
    put_text(records, c.url);
    varint::put(records, group_field(c.group));
    put_text(records, c.logo);
    put_text(records, c.ua);
    put_text(records, c.referer);
    put_text(records, c.tvg_id);
    // Lists mostly repeat the name as tvg-name: 0 says so, else the length + 1 and the bytes.
    if (c.tvg_name == c.name && !c.name.empty()) {
        varint::put(records, 0);
    } else {
        varint::put(records, c.tvg_name.size() + 1ull);
        put_bytes(records, c.tvg_name);
    }
    // The kind is kept as its underlying value in one byte; readers reject bytes above
    // CatchupKind::None.
    records.push_back(static_cast<uint8_t>(c.catchup.kind));
    records.push_back(c.catchup.rule);
    put_text(records, c.catchup.template_text());
    varint::put(records, c.catchup.days);
    varint::put_zigzag(records, c.catchup.correction_s);
    // Readers expect this field exactly when has_shifts() is true, so the flag holds for every
    // record of the store.
    if (store.hasShifts_) varint::put_zigzag(records, c.shift_s);
    store.nameOffsets_.push_back(static_cast<uint32_t>(store.names_.size()));
    // Names go to a separate buffer with no length, bounded only by nameOffsets_.
    put_bytes(store.names_, c.name);
    ++store.channelCount_;
}

std::shared_ptr<const CompactStore> CompactStore::Builder::finish() {
    CompactStore& store = *store_;
    // finish() must follow the last add(). Without the closing offsets, record() and name_bytes()
    // reject the last channel. store_ is moved out, so the builder is spent afterwards.
    store.recordOffsets_.push_back(static_cast<uint32_t>(store.records_.size()));
    store.nameOffsets_.push_back(static_cast<uint32_t>(store.names_.size()));
    return std::move(store_);
}

void CompactStore::build_name_index() const {
    // Channels of one name sit together in the index list, in channel order; hash collisions
    // between different names give separate buckets with equal hashes.
    struct Named {
        uint64_t hash;
        uint32_t index;
    };
    std::vector<Named> named(channelCount_);
    // A name that cannot be read hashes as the empty text.
    for (uint32_t i = 0; i < named.size(); ++i) named[i] = {fnv1a64(name_bytes(i).value_or("")), i};
    // Sorting by hash and then by index keeps each name's channels in channel order within its
    // bucket.
    std::sort(named.begin(), named.end(),
              [](const Named& a, const Named& b) { return a.hash != b.hash ? a.hash < b.hash : a.index < b.index; });
    indexList_.reserve(named.size());
    nameIndex_.reserve(named.size());
    for (size_t run = 0; run < named.size();) {
        size_t runEnd = run + 1;
        while (runEnd < named.size() && named[runEnd].hash == named[run].hash) ++runEnd;
        // A hash held by one channel becomes a one-entry bucket with no name comparison.
        if (runEnd == run + 1) {
            nameIndex_.push_back({named[run].hash, static_cast<uint32_t>(indexList_.size()), 1});
            indexList_.push_back(named[run].index);
            run = runEnd;
            continue;
        }
        // Within a run of equal hashes, one bucket per distinct name (almost always one).
        std::vector<bool> placed(runEnd - run, false);
        // Each entry not yet placed gathers all later entries of its name. For example, names X,
        // Y, X under one hash give buckets [X, X] and [Y]. This is quadratic in the run length.
        for (size_t first = run; first < runEnd; ++first) {
            if (placed[first - run]) continue;
            const auto name = name_bytes(named[first].index);
            const auto position = static_cast<uint32_t>(indexList_.size());
            for (size_t other = first; other < runEnd; ++other) {
                if (placed[other - run] || name_bytes(named[other].index) != name) continue;
                placed[other - run] = true;
                indexList_.push_back(named[other].index);
            }
            // Every bucket from a run carries the run's hash; channels_named walks them in order
            // and tells them apart by name.
            nameIndex_.push_back({named[run].hash, position, static_cast<uint32_t>(indexList_.size() - position)});
        }
        run = runEnd;
    }
}

std::shared_ptr<const CompactStore> CompactStore::build(const playlist::ParsedList& list) {
    // The shift field is recorded only when some channel has a nonzero shift, so lists without
    // shifts have shorter records.
    const bool shifts = std::any_of(list.channels.begin(), list.channels.end(),
                                    [](const playlist::PlaylistChannel& c) { return c.shift_s != 0; });
    // Passing a size hint of 0 reserves nothing, and list.groups goes to the builder's
    // fixed_groups argument.
    Builder builder(0, shifts, list.groups);
    for (const playlist::PlaylistChannel& c : list.channels) builder.add(c);
    return builder.finish();
}

std::span<const uint8_t> CompactStore::record(size_t index) const {
    // A valid record always holds at least the address length, so an empty span can only mean
    // failure. Both the index and the offsets are checked, which keeps the view inside records_.
    if (index >= channelCount_ || index + 1 >= recordOffsets_.size()) return {};
    const uint32_t begin = recordOffsets_[index];
    const uint32_t end = recordOffsets_[index + 1];
    if (begin > end || end > records_.size()) return {};
    return std::span<const uint8_t>(records_.data() + begin, end - begin);
}

std::optional<std::string_view> CompactStore::name_bytes(size_t index) const {
    // These are the same checks as record(). An empty name is still an engaged empty view.
    if (index >= channelCount_ || index + 1 >= nameOffsets_.size()) return std::nullopt;
    const uint32_t begin = nameOffsets_[index];
    const uint32_t end = nameOffsets_[index + 1];
    if (begin > end || end > names_.size()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(names_.data()) + begin, end - begin);
}

std::span<const uint32_t> CompactStore::channels_named(std::string_view name) const {
    // The first query from any thread builds the index, and concurrent callers wait for it.
    // Afterwards the mutable index is only read.
    std::call_once(nameIndexBuilt_, [this] { build_name_index(); });
    const uint64_t hash = fnv1a64(name);
    // This finds the first bucket of the hash; buckets with an equal hash follow it.
    auto it = std::lower_bound(nameIndex_.begin(), nameIndex_.end(), hash,
                               [](const NameBucket& b, uint64_t h) { return b.hash < h; });
    for (; it != nameIndex_.end() && it->hash == hash; ++it) {
        // A bucket whose span would leave indexList_ is skipped rather than read.
        if (it->count == 0 || static_cast<uint64_t>(it->position) + it->count > indexList_.size()) continue;
        const uint32_t first = indexList_[it->position];
        const auto firstName = name_bytes(first);
        // All channels in a bucket share one name, so comparing the first one is enough. A
        // different name with the same hash fails here, and the loop moves to the next bucket.
        if (firstName && *firstName == name) return std::span<const uint32_t>(indexList_.data() + it->position, it->count);
    }
    return {};
}

std::optional<std::string_view> string_at(const CompactStore& compact, size_t index) {
    const auto name = compact.name_bytes(index);
    // name_bytes() does not check the encoding, so this adds the UTF-8 check.
    if (!name || !utf8::is_valid(*name)) return std::nullopt;
    return name;
}

// Only the address and group field are read, and the address must be decoded to reach the group.
// Field 0 gives no group; field 5 gives number 4. The number is not checked against groups().
std::optional<GroupNumber> varint_record_at(const CompactStore& compact, size_t index) {
    const auto bytes = compact.record(index);
    if (bytes.empty()) return std::nullopt;
    RecordReader reader{bytes};
    if (!reader.text()) return std::nullopt;
    const auto group = reader.varint();
    if (!group || *group > 0xFFFFFFFFull) return std::nullopt;
    if (*group == 0) return GroupNumber{};
    return GroupNumber{true, static_cast<uint32_t>(*group - 1)};
}

// Fields are read in the order Builder::add writes them. Any field that fails to decode or is out
// of range gives nothing for the whole channel.
std::optional<playlist::PlaylistChannel> channel_record(const CompactStore& compact, size_t index) {
    const auto bytes = compact.record(index);
    const auto name = compact.name_bytes(index);
    if (bytes.empty() || !name) return std::nullopt;
    RecordReader reader{bytes};
    playlist::PlaylistChannel channel;
    channel.name = *name;
    const auto url = reader.text();
    const auto group = reader.varint();
    if (!url || !group) return std::nullopt;
    channel.url = *url;
    if (*group > 0) {
        // A group field past the store's group table rejects the record; field 3 needs at least
        // three groups.
        if (*group - 1 >= compact.groups().size()) return std::nullopt;
        channel.group = compact.groups()[*group - 1];
    }
    std::string* texts[] = {&channel.logo, &channel.ua, &channel.referer, &channel.tvg_id};
    for (std::string* field : texts) {
        const auto text = reader.text();
        if (!text) return std::nullopt;
        *field = *text;
    }
    const auto tvgName = reader.text_or_zero();
    if (!tvgName) return std::nullopt;
    // Marker 0 means the tvg-name equals the name.
    channel.tvg_name = *tvgName ? **tvgName : *name;
    const auto kind = reader.byte();
    const auto rule = reader.byte();
    const auto templ = reader.text();
    const auto days = reader.varint();
    const auto correction = reader.zigzag();
    // kind must not exceed CatchupKind::None, days must fit 32 bits unsigned, and correction must
    // fit int32.
    if (!kind || !rule || !templ || !days || !correction || *kind > static_cast<uint8_t>(catchup::CatchupKind::None) ||
        *days > 0xFFFFFFFFull || *correction < INT32_MIN || *correction > INT32_MAX) {
        return std::nullopt;
    }
    channel.catchup.kind = static_cast<catchup::CatchupKind>(*kind);
    channel.catchup.rule = *rule;
    // An empty template leaves templ unset, so an empty template and no template read back the
    // same.
    if (!templ->empty()) channel.catchup.templ = std::make_shared<const std::string>(*templ);
    channel.catchup.days = static_cast<uint32_t>(*days);
    channel.catchup.correction_s = static_cast<int32_t>(*correction);
    if (compact.has_shifts()) {
        const auto shift = reader.zigzag();
        // A stored shift beyond +-86400 rejects the record, as set_slot_shifts bounds slot shifts.
        if (!shift || *shift < -kMaxShiftSeconds || *shift > kMaxShiftSeconds) return std::nullopt;
        channel.shift_s = static_cast<int32_t>(*shift);
    }
    return channel;
}

std::optional<int32_t> channel_shift(const CompactStore& compact, size_t index) {
    // The checks of channel_record, without copying the texts on the way to the shift.
    const auto bytes = compact.record(index);
    if (bytes.empty() || !compact.name_bytes(index)) return std::nullopt;
    RecordReader reader{bytes};
    const auto url = reader.text();
    const auto group = reader.varint();
    if (!url || !group) return std::nullopt;
    // Checking the group range here makes the same records fail as in channel_record.
    if (*group > 0 && *group - 1 >= compact.groups().size()) return std::nullopt;
    // This skips logo, user agent, referer and tvg-id.
    for (int field = 0; field < 4; ++field)
        if (!reader.text()) return std::nullopt;
    if (!reader.text_or_zero()) return std::nullopt;
    const auto kind = reader.byte();
    const auto rule = reader.byte();
    const auto templ = reader.text();
    const auto days = reader.varint();
    const auto correction = reader.zigzag();
    if (!kind || !rule || !templ || !days || !correction || *kind > static_cast<uint8_t>(catchup::CatchupKind::None) ||
        *days > 0xFFFFFFFFull || *correction < INT32_MIN || *correction > INT32_MAX) {
        return std::nullopt;
    }
    // Stores without the shift field answer 0 for every record that decodes.
    if (!compact.has_shifts()) return 0;
    const auto shift = reader.zigzag();
    if (!shift || *shift < -kMaxShiftSeconds || *shift > kMaxShiftSeconds) return std::nullopt;
    return static_cast<int32_t>(*shift);
}

}  // namespace store
