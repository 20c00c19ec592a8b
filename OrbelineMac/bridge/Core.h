// The application's side of the core's flat interface: every operation calls one entry on the
// caller's thread, reads its JSON answer (error answer first, expected record second), releases
// the answer exactly once, and gives back model values or a CoreError / DecodingError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/CoreError.h"
#include "bridge/CoreRecords.h"
#include "bridge/Model.h"

namespace ob::Core {

// Channel keys are (slot << 24) + index, so a slot holds at most this many channels.
inline constexpr int64_t kChannelsPerSlot = int64_t{1} << 24;

// ---- The answer protocol: each decoder takes ownership of the answer and releases it. ----

template <class Record>
CoreResult<Record> decodeValue(char* answer);

CoreResult<Raw> decodePlaylist(char* answer);
// decodePlaylist of an answer the caller keeps and releases.
CoreResult<Raw> decodePlaylistText(const char* answer);
CoreResult<RawStats> decodeStats(char* answer);
CoreResult<std::vector<std::optional<RawNow>>> decodeNowList(char* answer);
CoreResult<RawRange> decodeRange(char* answer);
CoreResult<RawDesc> decodeDesc(char* answer);
CoreResult<Window> decodeWindow(char* answer);
CoreResult<RawCatchup> decodeCatchup(char* answer);
CoreResult<RawProgramme> decodeProgramme(char* answer);
CoreResult<RawManual> decodeManual(char* answer);
CoreResult<RawPaste> decodePaste(char* answer);
CoreResult<RawSmbFetch> decodeSmbFetch(char* answer);
CoreResult<std::string> decodeXtreamAddress(char* answer);
CoreResult<XtreamAccount> decodeXtreamAccount(char* answer);
CoreResult<XtreamURLs> decodeXtreamURLs(char* answer);
CoreResult<XtreamInfo> decodeXtreamInfo(char* answer);
CoreResult<std::string> decodeM3u(char* answer);
CoreResult<std::string> decodeURL(char* answer);

// ---- Lists, hand-entered channels ----

// Parses a list file into a slot (0..63) of the core's list store; channel ids are their keys.
CoreResult<Playlist> parsePlaylist(const std::filesystem::path& file, uint32_t slot);

// The text of a list answer, released with its last holder.
using ListAnswerText = std::shared_ptr<const char>;
// parsePlaylist that also keeps the answer's text in `answer`.
CoreResult<Playlist> parsePlaylist(const std::filesystem::path& file, uint32_t slot, ListAnswerText& answer);
// parsePlaylist of a file whose list was read before from `earlierAnswer`. The core parses it
// into the slot as always; when it answers byte for byte as before, decoding would give the
// same list again, so `earlier` (that list, however the caller tidied it) is taken over with
// its keys moved to this slot instead. Any other answer is decoded as usual.
CoreResult<Playlist> parsePlaylistAgain(const std::filesystem::path& file, uint32_t slot,
                                        const ListAnswerText& earlierAnswer, Playlist& earlier);

struct ManualEntry {
    ManualChannel channel;
    std::string m3u;  // the channel's list line
};
CoreResult<ManualEntry> manualChannel(std::string_view name, std::string_view group, std::string_view url);

// Nothing when the text is not a set of channels.
CoreResult<std::optional<std::vector<ManualChannel>>> parsePaste(std::string_view text);

// ---- Guide and catch-up ----

CoreResult<EpgStats> loadEpg(uint32_t slot, const std::vector<std::filesystem::path>& files);
// One entry per id; all absent when the core fails.
std::vector<std::optional<NowNext>> nowNext(const std::vector<int64_t>& ids, TimePoint at);
std::vector<Programme> programmes(int64_t channel, TimePoint from, TimePoint to);
std::optional<Programme> programme(const Channel& channel, TimePoint at);
std::string description(int64_t channel, const Programme& programme);
std::optional<Programme> gapProgramme(const Channel& channel);
CoreResult<CatchupSource> catchup(const Channel& channel, TimePoint start, TimePoint stop);

namespace detail {
// The list answer as a Playlist for a slot, refused when the slot cannot hold its channels.
CoreResult<Playlist> playlistFromRaw(Raw&& raw, uint32_t slot, int64_t channelsPerSlot = kChannelsPerSlot);
// Seconds east of GMT in the local time zone at that moment, daylight saving included.
int32_t zoneOffset(TimePoint at);
}  // namespace detail

}  // namespace ob::Core
