// The process-wide list store: 64 slots, each holding one list's channels, its guides and
// its two time shifts; channels are named across the flat interface by their channel key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lists/playlist.h"

namespace epg {
struct Guide;  // one loaded guide cache file, shared read-only
}

namespace store {

using GuideCache = epg::Guide;

inline constexpr uint32_t kSlotCount = 64;
inline constexpr std::string_view kTooManySources = "播放源太多";
inline constexpr int64_t kMaxShiftSeconds = 86400;
inline constexpr size_t kMaxGuideFiles = 16;

// Bits 24-31: part index in the slot's LoadedGuide; bits 0-23: channel inside that part.
using GuideRef = uint32_t;
inline uint32_t guide_ref_part(GuideRef ref) { return ref >> 24; }
inline uint32_t guide_ref_channel(GuideRef ref) { return ref & 0xFFFFFFu; }
inline GuideRef make_guide_ref(uint32_t part, uint32_t channel) { return (part << 24) | (channel & 0xFFFFFFu); }

struct GuideMatch {
    uint32_t found = 0;  // 1 when the channel has a guide channel
    GuideRef guide_ref = 0;
};

struct GuidePart {
    std::string path;  // the cache file it came from
    std::shared_ptr<const GuideCache> cache;
};

// A slot's installed guides, replaced as a whole; readers keep their reference.
struct LoadedGuide {
    std::vector<GuidePart> parts;  // at most 16, in the order of guide_files
    uint32_t loaded_at = 0;        // seconds since 1970
};

class CompactStore;

struct ListSlot {
    std::vector<std::string> guide_files;  // cache paths of the last guide load, at most 16
    // One bit per channel of a compact store: entry i of guide_match is computed.
    std::vector<uint64_t> match_done;
    // One entry per channel; absent until a query needs it, reset when list or guide change.
    std::optional<std::vector<GuideMatch>> guide_match;
    // The channel source: a parsed list, or a shared compact store, or neither.
    std::shared_ptr<const playlist::ParsedList> list;
    std::shared_ptr<const CompactStore> compact;
    std::vector<uint8_t> buffer;  // kept beside the channel source; list import discards it
    std::shared_ptr<const LoadedGuide> guide;
    int64_t guide_shift = 0;    // -86400..86400
    int64_t catchup_shift = 0;  // -86400..86400

    size_t channel_count() const;
    bool has_channels() const { return list || compact; }
    // Empty: no guide files, no channels, no guide. Shifts and match tables do not count.
    bool empty() const { return guide_files.empty() && !has_channels() && !guide; }
};

struct ListStore {
    std::mutex mutex;  // held by every list, guide, slot and catch-up operation
    std::vector<ListSlot> slots;  // slot number = position; never more than 64
};

// The store, created on first use.
ListStore& list_store();

// Under the store's mutex: the slot, appending empty slots until the table holds it.
// Callers keep the number below 64.
ListSlot& slot(ListStore& store, uint32_t number);
// Under the store's mutex: the slot when the table holds it; queries never grow the table.
ListSlot* find_slot(ListStore& store, uint32_t number);

// Channel keys: slot in bits 24-31, index in bits 0-23.
inline int32_t make_key(uint32_t slot, uint32_t index) {
    return static_cast<int32_t>((slot << 24) | (index & 0xFFFFFFu));
}
struct KeyParts {
    uint32_t slot;
    uint32_t index;
};
// Under the store's mutex: the parts of a key that is not negative and whose slot is in
// the table (the index is not checked against the channel count).
std::optional<KeyParts> split_key(const ListStore& store, int32_t key);

// Each shift beyond +-86400 becomes 0; answers whether a stored value changed.
// Slot numbers above 63 answer false and change nothing.
bool set_slot_shifts(uint32_t slot, int32_t guide_shift, int32_t catchup_shift);

// Empties the slot and trims empty slots off the end of the table (slot 0 stays).
void remove_slot(uint32_t slot);

// Moves a parsed list into the slot (growing the table), dropping the previous channel
// source, the kept buffer and the match table; guide files, guide and shifts stay.
void install_list(uint32_t slot, playlist::ParsedList list);
void install_compact(uint32_t slot, std::shared_ptr<const CompactStore> compact);

// ---- Compact channel store --------------------------------------------------------------

// A read-only channel table a slot may hold instead of a parsed list. Each channel is one
// record of fields in this order: address, group number + 1 (varint, 0 = no group), logo,
// user agent, referer, tvg-id, tvg-name (0 when it is the name, else its length + 1 and the
// bytes), catch-up kind (byte), rule (byte), template,
// days (varint), correction (zigzag varint), then the guide shift (zigzag varint) when the
// store records shifts. Texts are a varint length and the bytes. Names are kept apart and
// indexed by their 64-bit FNV-1a hash.
class CompactStore {
public:
    static std::shared_ptr<const CompactStore> build(const playlist::ParsedList& list);

    // Builds a store channel by channel, as a list is read.
    class Builder {
    public:
        // text_bytes, the size of the list text, sizes the storage: what is reserved and never
        // written costs no memory. With fixed groups, a group not among them counts as none;
        // without, groups are numbered in the order they first appear.
        Builder(size_t text_bytes, bool record_shifts, std::optional<std::vector<std::string>> fixed_groups = {});
        void add(const playlist::PlaylistChannel& channel);
        const std::vector<std::string>& groups() const { return store_->groups_; }
        std::shared_ptr<const CompactStore> finish();

    private:
        struct TextHash {
            using is_transparent = void;
            size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
        };
        uint64_t group_field(std::string_view group);

        std::shared_ptr<CompactStore> store_;
        bool fixedGroups_ = false;
        std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> groupNumbers_;
        std::string lastGroup_;
        uint64_t lastGroupField_ = 0;
    };

    size_t size() const { return channelCount_; }
    bool has_shifts() const { return hasShifts_; }
    const std::vector<std::string>& groups() const { return groups_; }

    // The record bytes of a channel, empty when the index or its offsets are out of range.
    std::span<const uint8_t> record(size_t index) const;
    std::optional<std::string_view> name_bytes(size_t index) const;
    // Channel indexes carrying the name (the bucket's first entry is checked against it). The
    // index of names is built by the first call: an import never waits for it.
    std::span<const uint32_t> channels_named(std::string_view name) const;

    struct NameBucket {
        uint64_t hash;
        uint32_t position;  // into the index list
        uint32_t count;
    };

private:
    size_t channelCount_ = 0;
    bool hasShifts_ = false;
    std::vector<uint8_t> records_;
    std::vector<uint32_t> recordOffsets_;  // channelCount_ + 1 entries
    std::vector<uint8_t> names_;
    std::vector<uint32_t> nameOffsets_;    // channelCount_ + 1 entries
    void build_name_index() const;
    mutable std::once_flag nameIndexBuilt_;
    mutable std::vector<NameBucket> nameIndex_;  // sorted by hash
    mutable std::vector<uint32_t> indexList_;
    std::vector<std::string> groups_;
};

uint64_t fnv1a64(std::string_view bytes);

// The channel's name, or nothing when out of range or not valid UTF-8.
std::optional<std::string_view> string_at(const CompactStore& compact, size_t index);
// The group field of a channel's record: whether it names a group, and which.
struct GroupNumber {
    bool has_group = false;
    uint32_t number = 0;  // index into the store's groups
    bool operator==(const GroupNumber&) const = default;
};
// The channel's group number, or nothing when the record does not decode.
std::optional<GroupNumber> varint_record_at(const CompactStore& compact, size_t index);
// The channel as a full record, or nothing when its record does not decode.
std::optional<playlist::PlaylistChannel> channel_record(const CompactStore& compact, size_t index);
// The record's guide shift alone, or nothing where channel_record gives nothing.
std::optional<int32_t> channel_shift(const CompactStore& compact, size_t index);

}  // namespace store
