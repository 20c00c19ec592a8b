// Entries of channel request options and host rules: they only dispatch.
#include <orbeline/ffi.h>

#include "api/ffi.h"
#include "base/utf8.h"
#include "lists/hostmatch.h"
#include "lists/options.h"

extern "C" {

char* ffi_channel_options_json(const char* text) noexcept {
    return ffi::into_c_string(options::channel_options_json(options::parse_channel_options(utf8::lossy(text))));
}

char* ffi_host_rules_install(const char* text) noexcept {
    return ffi::into_c_string(hostmatch::install_header_rules(utf8::lossy(text)));
}

char* ffi_host_rules_apply(const char* address) noexcept {
    auto answer = hostmatch::apply_json(utf8::lossy(address));
    return answer ? ffi::into_c_string(std::move(*answer)) : nullptr;
}

char* ffi_import_rewrite_rules(const char* text) noexcept {
    return ffi::into_c_string(hostmatch::install_rewrite_rules(utf8::lossy(text)));
}

char* ffi_rewrite_url(const char* address) noexcept {
    auto answer = hostmatch::rewrite_url(utf8::lossy(address));
    return answer ? ffi::into_c_string(std::move(*answer)) : nullptr;
}

}  // extern "C"
