// Entries of the preview decoder: one keyframe per channel card.
#include <algorithm>
#include <cstddef>
#include <memory>

#include "api/ffi.h"
#include "api/preview_decoder.h"
#include "base/utf8.h"
#include "orbeline/ffi.h"

// The record is read by separately built code: its layout is fixed.
static_assert(sizeof(PreviewFrameInfo) == 208);
static_assert(offsetof(PreviewFrameInfo, group_id) == 4);
static_assert(offsetof(PreviewFrameInfo, interlace) == 8);
static_assert(offsetof(PreviewFrameInfo, width) == 12);
static_assert(offsetof(PreviewFrameInfo, height) == 16);
static_assert(offsetof(PreviewFrameInfo, parameter_set_count) == 20);
static_assert(offsetof(PreviewFrameInfo, parameter_sets) == 24);
static_assert(offsetof(PreviewFrameInfo, parameter_set_lengths) == 88);
static_assert(offsetof(PreviewFrameInfo, format_fingerprint) == 152);
static_assert(offsetof(PreviewFrameInfo, field_mode) == 156);
static_assert(offsetof(PreviewFrameInfo, sar_width) == 160);
static_assert(offsetof(PreviewFrameInfo, sar_height) == 164);
static_assert(offsetof(PreviewFrameInfo, frame_rate) == 168);
static_assert(offsetof(PreviewFrameInfo, pts) == 176);
static_assert(offsetof(PreviewFrameInfo, sample) == 184);
static_assert(offsetof(PreviewFrameInfo, sample_length) == 192);
static_assert(offsetof(PreviewFrameInfo, bytes_fed) == 200);

extern "C" {

PreviewDecoder* ffi_preview_new(uint64_t byte_limit) noexcept { return preview_decoder::new_decoder(byte_limit).release(); }

PreviewDecoder* ffi_preview_open_url(const char* address, uint64_t byte_limit) noexcept {
    return preview_decoder::open_pull(utf8::strict(address), byte_limit).release();
}

uint8_t ffi_preview_feed(PreviewDecoder* decoder, const uint8_t* bytes, uint64_t length) noexcept {
    if (!decoder) return preview_decoder::kFailed;
    if (!bytes) return decoder->resultState;
    return preview_decoder::feed(*decoder, std::span(bytes, size_t(length)));
}

uint8_t ffi_preview_poll(PreviewDecoder* decoder) noexcept {
    if (!decoder) return preview_decoder::kFailed;
    return preview_decoder::finish(*decoder);
}

uint8_t ffi_preview_state(PreviewDecoder* decoder) noexcept {
    if (!decoder) return 0;
    const uint8_t state = preview_decoder::input_state(*decoder);
    return state == preview::kSniffing ? 0 : state;
}

int32_t ffi_preview_codec(PreviewDecoder* decoder) noexcept { return decoder ? preview_decoder::unplayable_codec(*decoder) : 0; }

void ffi_preview_output(PreviewDecoder* decoder, const uint8_t** bytes, uint64_t* length) noexcept {
    if (!decoder || !bytes || !length) return;
    *length = 0;
    *bytes = decoder->download.sniff.data();
    if (decoder->resultState == preview_decoder::kNotPreviewable) *length = decoder->download.sniff.size();
}

int32_t ffi_preview_frame_info(PreviewDecoder* decoder, PreviewFrameInfo* info) noexcept {
    if (!decoder || !info || !decoder->capture) return 0;
    const preview::Capture& c = *decoder->capture;
    *info = PreviewFrameInfo{};
    info->codec = int32_t(ts::external_codec_code(CodecKind(c.codec)));
    info->group_id = c.groupId;
    info->interlace = c.interlace == 2 ? -1 : c.interlace;
    info->width = c.width;
    info->height = c.height;
    const size_t count = std::min<size_t>(c.parameterSets.size(), 8);
    info->parameter_set_count = uint32_t(count);
    for (size_t i = 0; i < count; ++i) {
        info->parameter_sets[i] = c.parameterSets[i].data();
        info->parameter_set_lengths[i] = c.parameterSets[i].size();
    }
    info->format_fingerprint = c.formatFingerprint;
    info->field_mode = c.fieldMode;
    info->sar_width = c.sarWidth;
    info->sar_height = c.sarHeight;
    info->frame_rate = c.frameRate;
    info->pts = c.pts;
    info->sample = c.sample.data();
    info->sample_length = c.sample.size();
    info->bytes_fed = c.bytesFed;
    return 1;
}

int32_t ffi_preview_take_access_unit(PreviewDecoder* decoder, const uint8_t** bytes, uint64_t* length,
                                     uint64_t* parameter_set_length) noexcept {
    if (!decoder || !bytes || !length || !parameter_set_length) return 0;
    const preview::AccessUnit* au = preview_decoder::access_unit(*decoder);
    if (!au) return 0;
    *bytes = au->bytes.data();
    *length = au->bytes.size();
    *parameter_set_length = au->parameterSetLength;
    return 1;
}

const uint8_t* ffi_preview_take_buffer(PreviewDecoder* decoder, uint64_t* length) noexcept {
    if (!decoder || !length) return nullptr;
    const std::span<const uint8_t> out = preview_decoder::take_output(*decoder);
    *length = out.size();
    return out.empty() ? nullptr : out.data();
}

char* ffi_preview_redirect_url(PreviewDecoder* decoder) noexcept {
    if (!decoder || decoder->inputKind != preview_decoder::InputKind::RtspPull || !decoder->pullSession.rtsp) return nullptr;
    const std::string& location = decoder->pullSession.rtsp->redirectLocation;
    return location.empty() ? nullptr : ffi::into_c_string(location);
}

void ffi_preview_free(PreviewDecoder* decoder) noexcept { std::unique_ptr<PreviewDecoder> owned(decoder); }

}  // extern "C"
