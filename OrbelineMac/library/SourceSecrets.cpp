#include "library/SourceSecrets.h"

#include <algorithm>

namespace ob {

std::optional<std::string> MemorySecrets::password(std::string_view sourceID) {
    auto it = passwords_.find(sourceID);
    if (it == passwords_.end()) return std::nullopt;
    return it->second;
}

void MemorySecrets::keep(std::string_view sourceID, const std::string& password) {
    passwords_[std::string(sourceID)] = password;
}

void MemorySecrets::forget(std::string_view sourceID) {
    if (auto it = passwords_.find(sourceID); it != passwords_.end()) passwords_.erase(it);
}

namespace {

bool startsWithSmb(std::string_view address) {
    return address.size() >= 6 && std::equal(address.begin(), address.begin() + 6, "smb://", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The range of the smb user information's password: after the first ':' before the last '@'
// of the authority.
std::optional<std::pair<size_t, size_t>> smbPasswordRange(std::string_view address) {
    if (!startsWithSmb(address)) return std::nullopt;
    const size_t start = 6;
    const size_t end = std::min(address.find_first_of("/?#", start), address.size());
    const size_t at = address.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const size_t colon = address.substr(start, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{start + colon + 1, start + at};
}

// The range of the value of an Xtream account's "password=" query parameter.
std::optional<std::pair<size_t, size_t>> xtreamPasswordRange(std::string_view address) {
    const size_t query = address.find("/player_api.php?");
    if (query == std::string_view::npos || address.find("username=") == std::string_view::npos) return std::nullopt;
    size_t at = query + 16;
    while (at < address.size()) {
        const size_t end = std::min(address.find_first_of("&#", at), address.size());
        if (address.substr(at, end - at).starts_with("password=")) {
            // The account name must stand outside the password, or the address could not be
            // recognised again once the password is out.
            std::string rest(address.substr(0, at + 9));
            rest += address.substr(end);
            if (rest.find("username=") == std::string::npos || rest.find("/player_api.php?") == std::string::npos)
                return std::nullopt;
            return std::pair{at + 9, end};
        }
        if (end >= address.size() || address[end] == '#') break;
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::pair<size_t, size_t>> passwordRange(std::string_view address) {
    if (auto range = smbPasswordRange(address)) return range;
    return xtreamPasswordRange(address);
}

}  // namespace

SplitAddress splitSecret(std::string_view address) {
    auto range = passwordRange(address);
    if (!range || range->first == range->second) return {std::string(address), std::nullopt};
    std::string stripped(address.substr(0, range->first));
    stripped += address.substr(range->second);
    return {std::move(stripped), std::string(address.substr(range->first, range->second - range->first))};
}

std::string withSecret(std::string_view address, std::string_view password) {
    auto range = passwordRange(address);
    if (!range || password.empty()) return std::string(address);
    std::string out(address.substr(0, range->first));
    out += password;
    out += address.substr(range->second);
    return out;
}

}  // namespace ob

#include "platform/exec/SerialQueue.h"
#include "platform/store/SecretStore.h"

namespace ob {

namespace {
constexpr std::string_view kService = "io.orbeline.source";
}

std::optional<std::string> PlatformSecrets::password(std::string_view sourceID) {
    if (auto known = known_.password(sourceID)) return known;
    auto found = store_.lookup(kService, sourceID);
    if (!found || !found.value()) return std::nullopt;
    std::string text(found.value()->view());
    known_.keep(sourceID, text);
    return text;
}

void PlatformSecrets::keep(std::string_view sourceID, const std::string& password) {
    known_.keep(sourceID, password);
    worker_.async([this, id = std::string(sourceID), secret = plat::SecretBytes(password)] {
        store_.store(kService, id, "Orbeline", secret);
    });
}

void PlatformSecrets::forget(std::string_view sourceID) {
    known_.forget(sourceID);
    worker_.async([this, id = std::string(sourceID)] { store_.remove(kService, id); });
}

}  // namespace ob
