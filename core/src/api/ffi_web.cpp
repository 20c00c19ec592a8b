// Entries of the pairing server.
#include <memory>

#include "api/ffi.h"
#include "base/utf8.h"
#include "orbeline/ffi.h"
#include "pairing/web.h"

extern "C" {

// Both strings are converted with utf8::lossy. The handle is released from its unique_ptr, so the
// caller owns it from here on and must pass it to ffi_free_web_server.
WebServerHandle* ffi_start_web_server(uint32_t port, const char* uploadFolder, const char* bindAddress) noexcept {
    return web::start_server(utf8::lossy(bindAddress), port, utf8::lossy(uploadFolder)).release();
}

// A null handle answers port 0.
uint16_t ffi_web_port(WebServerHandle* handle) noexcept { return handle ? handle->port : 0; }

void ffi_set_web_text(WebServerHandle* handle, const char* text) noexcept {
    if (handle) web::set_key(*handle->server, utf8::lossy(text));
}

char* ffi_next_web_event(WebServerHandle* handle) noexcept {
    if (!handle) return nullptr;
    auto event = web::next_event(*handle->server);
    return event ? ffi::into_c_string(std::move(*event)) : nullptr;
}

void ffi_answer_web_event(WebServerHandle* handle, uint64_t id, const char* text) noexcept {
    if (handle) web::answer_event(*handle->server, id, utf8::lossy(text));
}

// Stops the server but keeps the handle allocated. ffi_free_web_server calls stop_server again on
// the same handle.
void ffi_stop_web_server(WebServerHandle* handle) noexcept {
    if (handle) web::stop_server(*handle);
}

void ffi_free_web_server(WebServerHandle* handle) noexcept {
    if (!handle) return;
    // The handle is adopted into a unique_ptr, so it is deleted on return, after stop_server has
    // run on it.
    const std::unique_ptr<WebServerHandle> owned(handle);
    web::stop_server(*owned);
}

}  // extern "C"
