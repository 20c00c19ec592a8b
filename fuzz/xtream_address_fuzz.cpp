// Xtream account addresses as a user pastes or types them: the input is the address, then (cut
// at 0x00 bytes) a typed server, user and password. Every answer is JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orbeline/ffi.h"

namespace {

void check_json(char* answer) {
    if (!answer) std::abort();
    const std::string_view text(answer);
    if (text.empty() || text.front() != '{' || text.back() != '}') std::abort();
    ffi_free_string(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string parts[4];
    for (auto& part : parts) {
        const size_t cut = input.find('\0');
        part = std::string(input.substr(0, cut));
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }
    check_json(ffi_parse_xtream_address(parts[0].c_str()));
    check_json(ffi_build_xtream_urls(parts[0].c_str()));
    check_json(ffi_check_xtream_account(parts[1].c_str(), parts[2].c_str(), parts[3].c_str()));
    return 0;
}
