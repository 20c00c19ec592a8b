// One shown source loaded into a list slot of its own (slots 1 to 63).
#pragma once

#include "bridge/Model.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ob {

using LinesMap = std::map<std::string, std::vector<int64_t>, std::less<>>;
// Distinct channels (one per identity key) per group of a list, built once per installation so
// that sidebar counts need no walk over the list.
using GroupCounts = std::map<std::string, int64_t, std::less<>>;
GroupCounts countGroups(const LinesMap& lines);

class LoadedSource {
public:
    LoadedSource(std::string id, uint32_t slot) : id(std::move(id)), slot(slot) {}

    std::string id;
    uint32_t slot;
    Playlist playlist;  // as shown: source and channel options applied
    Playlist raw;       // as parsed
    LinesMap lines;
    GroupCounts groupCounts;
    std::set<std::string, std::less<>> favorites;
    std::map<std::string, std::string, std::less<>> chosenLines;
    std::map<std::string, int64_t, std::less<>> chosenAudio;
    std::map<std::string, std::string, std::less<>> chosenKernel;
    std::map<std::string, std::string, std::less<>> optionTexts;
    std::map<std::string, ChannelOptions, std::less<>> options;
    std::set<std::string, std::less<>> hiddenGroups;
    std::optional<std::vector<std::string>> epgLoadedFor;
};

struct SourceRef {
    std::string id;
    std::string name;
    bool operator==(const SourceRef&) const = default;
};

}  // namespace ob
