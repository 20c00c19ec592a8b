// Guide and catch-up operations.
#include <orbeline/ffi.h>

#include <ctime>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "bridge/ReplayNote.h"
#include "platform/exec/MainQueue.h"

namespace ob::Core {

namespace {

int32_t channelKey(int64_t id) { return static_cast<int32_t>(id); }

Programme::Catchup catchupState(const std::optional<int64_t>& value) {
    if (value == 1) return Programme::Catchup::ended;
    if (value == 2) return Programme::Catchup::airing;
    return Programme::Catchup::none;
}

std::string titleOrNone(std::string title) { return title.empty() ? tr("无信息") : title; }

// Main thread only: installed and read there.
ReplayNote& replayNote() {
    static ReplayNote note;
    return note;
}

}  // namespace

namespace detail {

int32_t zoneOffset(TimePoint at) {
    const time_t seconds = static_cast<time_t>(unixSeconds(at));
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace detail

CoreResult<EpgStats> loadEpg(uint32_t slot, const std::vector<std::filesystem::path>& files) {
    std::string paths;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) paths.push_back('\n');
        paths += files[i].string();
    }
    CoreResult<RawStats> raw = decodeStats(ffi_slot_load_guides(slot, paths.c_str()));
    if (!raw) return raw.failure();
    return EpgStats{raw->channels, raw->programmes, raw->matched, raw->ms, raw->truncated.value_or(false),
                    raw->parts.value_or(1)};
}

std::vector<std::optional<NowNext>> nowNext(const std::vector<int64_t>& ids, TimePoint at) {
    std::vector<int32_t> keys;
    keys.reserve(ids.size());
    for (int64_t id : ids) keys.push_back(channelKey(id));
    CoreResult<std::vector<std::optional<RawNow>>> raw =
        decodeNowList(ffi_epg_now_next(keys.empty() ? nullptr : keys.data(), keys.size(), unixSeconds(at)));
    if (!raw) return NowNext::emptyList(ids.size());
    std::vector<std::optional<NowNext>> entries;
    entries.reserve(raw->size());
    for (std::optional<RawNow>& element : raw.value()) {
        if (!element) {
            entries.emplace_back();
            continue;
        }
        auto time = [](const std::optional<int64_t>& seconds) {
            return seconds ? std::optional(fromUnixSeconds(*seconds)) : std::nullopt;
        };
        entries.push_back(NowNext{std::move(element->title), time(element->start), time(element->stop),
                                  std::move(element->next), time(element->nextStart)});
    }
    return entries;
}

std::vector<Programme> programmes(int64_t channel, TimePoint from, TimePoint to) {
    const TimePoint now = plat::wallNow();
    CoreResult<RawRange> raw = decodeRange(ffi_epg_range(channelKey(channel), unixSeconds(from), unixSeconds(to),
                                                         unixSeconds(now), detail::zoneOffset(from)));
    if (!raw) return {};
    std::vector<Programme> list;
    list.reserve(raw->programmes.size());
    for (RawProgramme& item : raw.value().programmes) {
        list.push_back({fromUnixSeconds(item.start), fromUnixSeconds(item.stop), titleOrNone(std::move(item.title)),
                        catchupState(item.catchup), item.desc.value_or(false)});
    }
    return list;
}

std::optional<Programme> programme(const Channel& channel, TimePoint at) {
    const TimePoint now = plat::wallNow();
    char* answer = ffi_epg_programme_at(channelKey(channel.id), unixSeconds(at), unixSeconds(now),
                                        detail::zoneOffset(at));
    if (!answer) return std::nullopt;
    // {} when no programme covers the moment: it does not decode and so gives nothing.
    CoreResult<RawProgramme> raw = decodeProgramme(answer);
    if (!raw) return std::nullopt;
    return Programme{fromUnixSeconds(raw->start), fromUnixSeconds(raw->stop), titleOrNone(std::move(raw.value().title)),
                     catchupState(raw->catchup), false};
}

std::string description(int64_t channel, const Programme& programme) {
    if (!programme.hasDesc) return {};
    CoreResult<RawDesc> raw = decodeDesc(ffi_epg_programme_desc(channelKey(channel), unixSeconds(programme.start)));
    if (!raw || !raw->desc) return {};
    return std::move(*raw.value().desc);
}

std::optional<Programme> gapProgramme(const Channel& channel) {
    const TimePoint now = plat::wallNow();
    CoreResult<Window> window = decodeWindow(ffi_epg_window(channelKey(channel.id), unixSeconds(now)));
    if (!window || window->from >= window->to) return std::nullopt;
    return Programme{fromUnixSeconds(window->from), fromUnixSeconds(window->to), channel.name,
                     Programme::Catchup::airing, false};
}

void setReplayNote(ReplayNote note) { replayNote() = std::move(note); }

CoreResult<CatchupSource> catchup(const Channel& channel, TimePoint start, TimePoint stop) {
    const TimePoint now = plat::wallNow();
    CoreResult<RawCatchup> raw = decodeCatchup(ffi_catchup_resolve(
        channelKey(channel.id), unixSeconds(start), unixSeconds(stop), unixSeconds(now), detail::zoneOffset(start)));
    if (!raw) return raw.failure();
    RawCatchup& answer = raw.value();
    plat::MainQueue::post([title = channel.name, note = answer.note.value_or("")] {
        if (const ReplayNote& write = replayNote()) write(title, note);
    });
    const bool inferred = answer.inferred.value_or(false);
    if (answer.startMs && *answer.startMs > 0) return CatchupSource{channel, inferred, *answer.startMs};
    Channel replay = channel;
    replay.url = std::move(answer.url);
    if (replay.userAgent.empty()) replay.userAgent = answer.ua.value_or("");
    if (replay.referer.empty()) replay.referer = answer.referer.value_or("");
    return CatchupSource{std::move(replay), inferred, answer.startMs.value_or(0)};
}

}  // namespace ob::Core
