// Stand-in for the bridge's core calls until the bridge lands.
#pragma once

#include "bridge/CoreError.h"
#include "bridge/Model.h"

#include <filesystem>
#include <variant>

namespace ob {

template <class T>
class CoreResult {
public:
    CoreResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    CoreResult(CoreError error) : state_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const CoreError* coreError() const { return std::get_if<1>(&state_); }

private:
    std::variant<T, CoreError> state_;
};

namespace Core {

CoreResult<Playlist> parsePlaylist(const std::filesystem::path& file, uint32_t slot);
struct ManualEntry {
    ManualChannel channel;
    std::string m3u;
};
CoreResult<ManualEntry> manualChannel(std::string_view name, std::string_view group, std::string_view url);
CoreResult<std::optional<std::vector<ManualChannel>>> parsePaste(std::string_view text);

}  // namespace Core
}  // namespace ob
