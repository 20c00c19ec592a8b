// The compact channel store: one byte record per channel, names kept apart and indexed.
#include <algorithm>
#include <unordered_map>

#include "base/utf8.h"
#include "lists/store.h"

namespace store {

namespace {

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void put_zigzag(std::vector<uint8_t>& out, int64_t value) {
    put_varint(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
    put_varint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Bounds-checked reading of one record.
struct RecordReader {
    std::span<const uint8_t> bytes;
    size_t pos = 0;

    std::optional<uint64_t> varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= bytes.size()) return std::nullopt;
            const uint8_t b = bytes[pos++];
            value |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return value;
        }
        return std::nullopt;
    }
    std::optional<int64_t> zigzag() {
        const auto raw = varint();
        if (!raw) return std::nullopt;
        return static_cast<int64_t>((*raw >> 1) ^ (~(*raw & 1) + 1));
    }
    std::optional<std::string_view> text() {
        const auto length = varint();
        if (!length || *length > bytes.size() - pos) return std::nullopt;
        const std::string_view view(reinterpret_cast<const char*>(bytes.data() + pos), *length);
        pos += *length;
        return view;
    }
    std::optional<uint8_t> byte() {
        if (pos >= bytes.size()) return std::nullopt;
        return bytes[pos++];
    }
};

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::shared_ptr<const CompactStore> CompactStore::build(const playlist::ParsedList& list) {
    auto built = std::make_shared<CompactStore>();
    CompactStore& store = *built;
    store.channelCount_ = list.channels.size();
    store.groups_ = list.groups;
    store.hasShifts_ = std::any_of(list.channels.begin(), list.channels.end(),
                                   [](const playlist::PlaylistChannel& c) { return c.shift_s != 0; });
    std::unordered_map<std::string_view, uint32_t> groupNumbers;
    for (size_t i = 0; i < store.groups_.size(); ++i) groupNumbers.emplace(store.groups_[i], static_cast<uint32_t>(i));

    store.recordOffsets_.reserve(store.channelCount_ + 1);
    store.nameOffsets_.reserve(store.channelCount_ + 1);
    std::unordered_map<std::string_view, std::vector<uint32_t>> byName;
    for (size_t i = 0; i < list.channels.size(); ++i) {
        const playlist::PlaylistChannel& c = list.channels[i];
        store.recordOffsets_.push_back(static_cast<uint32_t>(store.records_.size()));
        put_text(store.records_, c.url);
        const auto group = groupNumbers.find(c.group);
        put_varint(store.records_, (c.group.empty() || group == groupNumbers.end()) ? 0 : group->second + 1ull);
        put_text(store.records_, c.logo);
        put_text(store.records_, c.ua);
        put_text(store.records_, c.referer);
        put_text(store.records_, c.tvg_id);
        put_text(store.records_, c.tvg_name);
        store.records_.push_back(static_cast<uint8_t>(c.catchup.kind));
        store.records_.push_back(c.catchup.rule);
        put_text(store.records_, c.catchup.template_text());
        put_varint(store.records_, c.catchup.days);
        put_zigzag(store.records_, c.catchup.correction_s);
        if (store.hasShifts_) put_zigzag(store.records_, c.shift_s);

        store.nameOffsets_.push_back(static_cast<uint32_t>(store.names_.size()));
        store.names_.insert(store.names_.end(), c.name.begin(), c.name.end());
        byName[c.name].push_back(static_cast<uint32_t>(i));
    }
    store.recordOffsets_.push_back(static_cast<uint32_t>(store.records_.size()));
    store.nameOffsets_.push_back(static_cast<uint32_t>(store.names_.size()));

    // Channels of one name sit together in the index list; hash collisions between
    // different names give separate buckets with equal hashes.
    store.nameIndex_.reserve(byName.size());
    for (const auto& [name, indexes] : byName) {
        store.nameIndex_.push_back({fnv1a64(name), static_cast<uint32_t>(store.indexList_.size()),
                                    static_cast<uint32_t>(indexes.size())});
        store.indexList_.insert(store.indexList_.end(), indexes.begin(), indexes.end());
    }
    std::sort(store.nameIndex_.begin(), store.nameIndex_.end(),
              [](const NameBucket& a, const NameBucket& b) { return a.hash < b.hash; });
    return built;
}

std::span<const uint8_t> CompactStore::record(size_t index) const {
    if (index >= channelCount_ || index + 1 >= recordOffsets_.size()) return {};
    const uint32_t begin = recordOffsets_[index];
    const uint32_t end = recordOffsets_[index + 1];
    if (begin > end || end > records_.size()) return {};
    return std::span<const uint8_t>(records_.data() + begin, end - begin);
}

std::optional<std::string_view> CompactStore::name_bytes(size_t index) const {
    if (index >= channelCount_ || index + 1 >= nameOffsets_.size()) return std::nullopt;
    const uint32_t begin = nameOffsets_[index];
    const uint32_t end = nameOffsets_[index + 1];
    if (begin > end || end > names_.size()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(names_.data()) + begin, end - begin);
}

std::span<const uint32_t> CompactStore::channels_named(std::string_view name) const {
    const uint64_t hash = fnv1a64(name);
    auto it = std::lower_bound(nameIndex_.begin(), nameIndex_.end(), hash,
                               [](const NameBucket& b, uint64_t h) { return b.hash < h; });
    for (; it != nameIndex_.end() && it->hash == hash; ++it) {
        if (it->count == 0 || static_cast<uint64_t>(it->position) + it->count > indexList_.size()) continue;
        const uint32_t first = indexList_[it->position];
        const auto firstName = name_bytes(first);
        if (firstName && *firstName == name) return std::span<const uint32_t>(indexList_.data() + it->position, it->count);
    }
    return {};
}

std::optional<std::string_view> string_at(const CompactStore& compact, size_t index) {
    const auto name = compact.name_bytes(index);
    if (!name || !utf8::is_valid(*name)) return std::nullopt;
    return name;
}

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
        if (*group - 1 >= compact.groups().size()) return std::nullopt;
        channel.group = compact.groups()[*group - 1];
    }
    std::string* texts[] = {&channel.logo, &channel.ua, &channel.referer, &channel.tvg_id, &channel.tvg_name};
    for (std::string* field : texts) {
        const auto text = reader.text();
        if (!text) return std::nullopt;
        *field = *text;
    }
    const auto kind = reader.byte();
    const auto rule = reader.byte();
    const auto templ = reader.text();
    const auto days = reader.varint();
    const auto correction = reader.zigzag();
    if (!kind || !rule || !templ || !days || !correction || *kind > static_cast<uint8_t>(catchup::CatchupKind::None) ||
        *days > 0xFFFFFFFFull || *correction < INT32_MIN || *correction > INT32_MAX) {
        return std::nullopt;
    }
    channel.catchup.kind = static_cast<catchup::CatchupKind>(*kind);
    channel.catchup.rule = *rule;
    if (!templ->empty()) channel.catchup.templ = std::make_shared<const std::string>(*templ);
    channel.catchup.days = static_cast<uint32_t>(*days);
    channel.catchup.correction_s = static_cast<int32_t>(*correction);
    if (compact.has_shifts()) {
        const auto shift = reader.zigzag();
        if (!shift || *shift < -kMaxShiftSeconds || *shift > kMaxShiftSeconds) return std::nullopt;
        channel.shift_s = static_cast<int32_t>(*shift);
    }
    return channel;
}

}  // namespace store
