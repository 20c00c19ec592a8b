// The preview decoder behind the preview entries: one attempt to grab a channel's keyframe,
// from downloaded bytes or through the decoder's own RTMP or RTSP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "demux/preview.h"
#include "pull/pull.h"

namespace preview_decoder {

enum class InputKind : uint8_t { RtmpPull = 0, RtspPull = 1, Downloaded = 2 };

// Result states; once one other than Running is answered it never changes.
inline constexpr uint8_t kRunning = 0;
inline constexpr uint8_t kCaptured = 1;
inline constexpr uint8_t kNotPreviewable = 2;
inline constexpr uint8_t kLimitReached = 3;
inline constexpr uint8_t kFailed = 4;

inline constexpr uint64_t kDefaultByteLimit = 1572864;

}  // namespace preview_decoder

struct PreviewDecoder {
    preview::Download download;  // input kind 2: sniff buffer, TS or FLV demuxer, input state
    preview_decoder::InputKind inputKind = preview_decoder::InputKind::Downloaded;
    pull::Opened pullSession;  // input kinds 0 and 1
    std::optional<preview::Capture> capture;
    uint64_t bytesFed = 0;
    uint64_t byteLimit = preview_decoder::kDefaultByteLimit;
    uint8_t resultState = preview_decoder::kRunning;
    std::vector<uint8_t> outBuffer;
    std::optional<preview::AccessUnit> accessUnit;
};

namespace preview_decoder {

// A decoder of downloaded bytes; a limit of 0 means the default.
std::unique_ptr<PreviewDecoder> new_decoder(uint64_t byteLimit);
// A decoder with its own RTMP or RTSP client, or null when no client takes the address.
std::unique_ptr<PreviewDecoder> open_pull(std::string_view address, uint64_t byteLimit);

uint8_t feed(PreviewDecoder& decoder, std::span<const uint8_t> bytes);
// End of input: what is gathered gets its chance, then the attempt ends.
uint8_t finish(PreviewDecoder& decoder);
// The input state: the recognised ContainerKind, preview::kSniffing while unknown.
uint8_t input_state(const PreviewDecoder& decoder);
uint8_t unplayable_codec(const PreviewDecoder& decoder);
// Built on the first call after a capture and kept; null without a capture.
const preview::AccessUnit* access_unit(PreviewDecoder& decoder);
// Moves the bytes the pull client wants sent into the out buffer and answers them.
std::span<const uint8_t> take_output(PreviewDecoder& decoder);

}  // namespace preview_decoder
