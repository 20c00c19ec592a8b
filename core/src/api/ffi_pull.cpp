// Entries of the pull sessions: opening, output bytes, status, and the RTSP transport controls.
#include <string>

#include "api/ffi.h"
#include "api/session.h"
#include "base/json.h"
#include "base/utf8.h"
#include "orbeline/ffi.h"

namespace {

rtsp::Session* rtsp_of(SessionHandle* handle) {
    if (!handle || handle->kind != SessionKind::RtspPull) return nullptr;
    return handle->rtspSession.get();
}

bool is_pull(const SessionHandle* handle) {
    return handle && (handle->kind == SessionKind::RtmpPull || handle->kind == SessionKind::RtspPull);
}

// Status codes by the engines' state values.
constexpr int32_t kRtspStatus[] = {0, 1, 2, -1, 3, 4};
constexpr int32_t kRtmpStatus[] = {0, 0, 1, 2, -1};

}  // namespace

extern "C" {

SessionHandle* ffi_pull_open(const char* address) noexcept {
    return session::new_pull_session(utf8::strict(address)).release();
}

const uint8_t* ffi_pull_take_output(SessionHandle* handle, uint64_t* length) noexcept {
    if (!handle || !length) return nullptr;
    *length = 0;
    std::vector<uint8_t>* engineOutput = nullptr;
    if (handle->kind == SessionKind::RtmpPull && handle->rtmpSession) engineOutput = &handle->rtmpSession->output;
    if (handle->kind == SessionKind::RtspPull && handle->rtspSession) engineOutput = &handle->rtspSession->output;
    if (!engineOutput || engineOutput->empty()) return nullptr;
    handle->outputBytes = std::move(*engineOutput);
    engineOutput->clear();
    *length = handle->outputBytes.size();
    return handle->outputBytes.data();
}

int32_t ffi_pull_state(SessionHandle* handle) noexcept {
    if (!is_pull(handle)) return -1;
    if (handle->kind == SessionKind::RtspPull && handle->rtspSession)
        return kRtspStatus[static_cast<size_t>(handle->rtspSession->state)];
    if (handle->kind == SessionKind::RtmpPull && handle->rtmpSession)
        return kRtmpStatus[static_cast<size_t>(handle->rtmpSession->state)];
    return -1;
}

char* ffi_pull_error_text(SessionHandle* handle) noexcept {
    if (!is_pull(handle)) return nullptr;
    const std::string* text = nullptr;
    if (handle->rtspSession) text = &handle->rtspSession->errorText;
    if (handle->rtmpSession) text = &handle->rtmpSession->errorText;
    if (!text || text->empty()) return nullptr;
    return ffi::into_c_string(*text);
}

char* ffi_rtsp_redirect_url(SessionHandle* handle) noexcept {
    rtsp::Session* s = rtsp_of(handle);
    if (!s || s->redirectLocation.empty()) return nullptr;
    return ffi::into_c_string(s->redirectLocation);
}

void ffi_rtsp_keepalive(SessionHandle* handle, int64_t clockMs) noexcept {
    if (rtsp::Session* s = rtsp_of(handle)) rtsp::keepalive(*s, clockMs);
}

void ffi_rtsp_allow_udp(SessionHandle* handle) noexcept {
    if (rtsp::Session* s = rtsp_of(handle)) rtsp::allow_udp(*s);
}

void ffi_rtsp_prefer_udp(SessionHandle* handle) noexcept {
    if (rtsp::Session* s = rtsp_of(handle)) rtsp::prefer_udp(*s);
}

void ffi_rtsp_feed_udp(SessionHandle* handle, const uint8_t* bytes, uint64_t length) noexcept {
    rtsp::Session* s = rtsp_of(handle);
    if (s && bytes) rtsp::feed_udp(*s, std::span(bytes, size_t(length)));
}

void ffi_rtsp_teardown(SessionHandle* handle) noexcept {
    if (rtsp::Session* s = rtsp_of(handle)) rtsp::teardown(*s);
}

void ffi_rtsp_setup_play(SessionHandle* handle, const uint16_t* ports, uint64_t count) noexcept {
    rtsp::Session* s = rtsp_of(handle);
    if (!s) return;
    rtsp::setup_play(*s, ports ? std::span(ports, size_t(count)) : std::span<const uint16_t>());
}

char* ffi_rtsp_transport_json(SessionHandle* handle) noexcept {
    rtsp::Session* s = rtsp_of(handle);
    if (!s || s->udpTransports.empty()) return nullptr;
    const std::vector<rtsp::Transport> transports = std::move(s->udpTransports);
    s->udpTransports.clear();
    std::string out = "[";
    for (size_t i = 0; i < transports.size(); ++i) {
        const auto& t = transports[i];
        if (i) out += ",";
        out += "{\"port\":" + std::to_string(t.clientPort) + ",\"server_rtp\":" + std::to_string(t.serverRtpPort) +
               ",\"server_rtcp\":" + std::to_string(t.serverRtcpPort) + ",\"source\":";
        json::escape_into(out, t.source);
        out += "}";
    }
    out += "]";
    return ffi::into_c_string(std::move(out));
}

int32_t ffi_rtsp_udp_ports_needed(SessionHandle* handle) noexcept {
    rtsp::Session* s = rtsp_of(handle);
    if (!s || s->state != rtsp::State::NeedsUdpPorts) return 0;
    return static_cast<int32_t>(s->tracks.size());
}

uint8_t ffi_rtsp_uses_udp(SessionHandle* handle) noexcept {
    rtsp::Session* s = rtsp_of(handle);
    return s && s->mode == rtsp::TransportMode::Udp ? 1 : 0;
}

}  // extern "C"
