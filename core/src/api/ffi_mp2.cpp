// Entries of the MP2 decoder and the handle-free utilities.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef __has_include
#if __has_include(<qrencode.h>)
#include <qrencode.h>
// Defined only when the QR header is present. Without it, ffi_qr_encode always returns 0.
#define ORBELINE_HAVE_QRENCODE 1
#endif
#endif

#include "base/utf8.h"
#include "demux/es_nal.h"
#include "demux/mp2.h"
#include "demux/params.h"
#include "demux/sps_transfer.h"
#include "demux/subpick.h"
#include "demux/ts.h"
#include "orbeline/ffi.h"

// Opaque owner of the decoder, handed to the C side.
struct Mp2DecoderHandle {
    mp2::Decoder decoder;
};

namespace {

#ifdef ORBELINE_HAVE_QRENCODE
struct QrCodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
#endif

}  // namespace

extern "C" {

Mp2DecoderHandle* ffi_mp2_new(void) noexcept {
    auto handle = std::make_unique<Mp2DecoderHandle>();
    // A decoder that failed to set up yields null instead of a handle.
    if (!handle->decoder.ready()) return nullptr;
    return handle.release();
}

void ffi_mp2_free(Mp2DecoderHandle* handle) noexcept { std::unique_ptr<Mp2DecoderHandle> owned(handle); }

int64_t ffi_mp2_decode(Mp2DecoderHandle* handle, const uint8_t* bytes, uint64_t length, int16_t** pcm_out,
                       int32_t* channels_out) noexcept {
    if (!handle || !bytes || !pcm_out || !channels_out) return 0;
    const size_t samples = handle->decoder.decode({bytes, static_cast<size_t>(length)});
    // Zero samples leaves both out parameters untouched.
    if (samples == 0) return 0;
    // The buffer belongs to the handle; the caller only reads it until the next call.
    *pcm_out = const_cast<int16_t*>(handle->decoder.pcm().data());
    *channels_out = static_cast<int32_t>(handle->decoder.channels());
    return static_cast<int64_t>(samples);
}

void ffi_set_params_path(const char* directory) noexcept { params::set_directory(utf8::strict(directory)); }

uint8_t ffi_probe_format(const uint8_t* bytes, uint64_t length) noexcept {
    if (!bytes) return 0;
    // Null bytes answer 0; otherwise the sniffed container kind is returned as its numeric value.
    return static_cast<uint8_t>(ts::sniff_container({bytes, static_cast<size_t>(length)}));
}

int32_t ffi_sps_interlace(const uint8_t* sps, uint64_t length, int32_t* width_out, int32_t* height_out) noexcept {
    if (!sps) return -1;
    const es::H264SpsInfo info = es::parse_h264_sps({sps, static_cast<size_t>(length)});
    // -1 means no SPS, or one that did not parse. The out pointers are written only when they are
    // given.
    if (!info.ok()) return -1;
    if (width_out) *width_out = static_cast<int32_t>(info.width);
    if (height_out) *height_out = static_cast<int32_t>(info.height);
    return info.interlaced ? 1 : 0;
}

int64_t ffi_sps_rewrite_transfer(const uint8_t* sps, uint64_t length, uint8_t* output, uint64_t capacity) noexcept {
    // Fewer than two bytes is refused before parsing. The rewritten SPS is copied only when it
    // fits in capacity, and 0 means nothing was written.
    if (!sps || length < 2 || !output) return 0;
    const auto rewritten = sps_transfer::rewrite_hlg({sps, static_cast<size_t>(length)});
    if (!rewritten || rewritten->size() > capacity) return 0;
    std::memcpy(output, rewritten->data(), rewritten->size());
    return static_cast<int64_t>(rewritten->size());
}

const char* ffi_codec_display_name(int32_t stream_type) noexcept {
    // Values outside a byte get the fixed unknown name.
    if (stream_type < 0 || stream_type > 255) return "未知";
    // The names are string literals, so the view's bytes end with a NUL.
    return ts::unplayable_video_name(static_cast<uint8_t>(stream_type)).data();
}

int32_t ffi_pick_subtitle_language(const char* labels, const char* preference) noexcept {
    const std::string_view joined = utf8::strict(labels);
    // An empty list gives -1. Labels are split on newline with empty pieces kept, so "a\n\nb"
    // gives three labels, and the chosen index counts all of them.
    if (joined.empty()) return -1;
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = joined.find('\n', start);
        pieces.push_back(joined.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto chosen = subpick::pick_label(pieces, utf8::strict(preference));
    return chosen ? static_cast<int32_t>(*chosen) : -1;
}

float ffi_snap_frame_rate(double fps) noexcept {
    // Ranges are checked in order and share endpoints, so 23.99 snaps to 23.976 and 30.5 snaps to
    // 60. Both 25 and 50 give 50, and 29.97 gives 59.94; a rate outside every range gives 0.
    auto in = [fps](double low, double high) { return fps >= low && fps <= high; };
    if (in(23.9, 23.99)) return 23.976f;
    if (in(23.99, 24.5)) return 24.0f;
    if (in(24.5, 25.5) || in(49.0, 51.0)) return 50.0f;
    if (in(29.9, 29.99) || in(59.9, 59.99)) return 59.94f;
    if (in(29.99, 30.5) || in(59.99, 60.5)) return 60.0f;
    return 0.0f;
}

uint16_t ffi_qr_encode(const char* text, uint8_t* output, uint64_t capacity) noexcept {
#ifdef ORBELINE_HAVE_QRENCODE
    const std::string repaired = utf8::lossy(text);
    std::unique_ptr<QRcode, QrCodeDeleter> code(
        QRcode_encodeData(static_cast<int>(repaired.size()), reinterpret_cast<const unsigned char*>(repaired.data()),
                          0, QR_ECLEVEL_M));
    // A failed or empty encoding returns 0.
    if (!code || code->width <= 0) return 0;
    const uint64_t side = static_cast<uint64_t>(code->width);
    // The caller's buffer must hold width × width bytes; for example, a 25-module code needs 625.
    if (!output || capacity < side * side) return 0;
    // Each byte becomes 1 for a dark module and 0 for a light one, taken from the low bit of
    // libqrencode's data.
    for (uint64_t i = 0; i < side * side; ++i) output[i] = code->data[i] & 1;
    // The side of any QR symbol is at most 177, so it fits in uint16.
    return static_cast<uint16_t>(side);
#else
    (void)text;
    (void)output;
    (void)capacity;
    return 0;
#endif
}

}  // extern "C"
