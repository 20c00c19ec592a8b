// Decode-capability probes with a process-wide cache, and the decoder messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/media/VideoDecoder.h"
#include "platform/media/VideoFormat.h"

struct VideoFormatRecord;
struct PreviewFrameInfo;

namespace ob::VideoDecode {

enum class Path { hardware, software };

struct Capability {
    enum Kind { unsupported, failed, hardware } kind = unsupported;
    int32_t status = 0;
    bool operator==(const Capability&) const = default;
};

struct Failure {
    int32_t status = 0;
    bool permanent = false;
    // "解码会话不可用（s）" and whether a retry may help.
    std::string description() const;
};

// A format from a core parameter-set record, or the platform status that refused it.
std::variant<plat::VideoFormat, int32_t> format(const VideoFormatRecord&);
// The format of a preview decoder's captured keyframe, or the status that refused it.
std::variant<plat::VideoFormat, int32_t> format(const PreviewFrameInfo&);

// A decoder for one keyframe at a time (one thread, low delay), on the path the machine allows:
// VAAPI where it decodes the format, software where no usable VAAPI decoder exists.
struct Session {
    std::unique_ptr<plat::VideoDecoder> decoder;
    Path path = Path::hardware;
};
std::variant<Session, Failure> makeSession(const plat::VideoFormat&, int32_t codec, int32_t interlaced);

std::optional<Capability> cached(const plat::VideoFormat&, bool interlaced);
void remember(const plat::VideoFormat&, bool interlaced, Capability);
Capability probe(const plat::VideoFormat&, bool interlaced);
// The path the engine decodes on. Where the machine has no usable VAAPI decoder for the
// format, libavcodec decodes in software; a decoder that exists but fails keeps the rules
// for a retry.
std::variant<Path, Failure> check(const plat::VideoFormat&, int32_t codec, int32_t interlaced);

// Tests replace the hardware probe; nullptr restores the real one.
void setProbeForTesting(std::function<plat::HardwareProbe(const plat::VideoFormat&)>);
void clearCacheForTesting();

bool seiHasAltTransfer(std::span<const uint8_t> payload);
bool hasAltTransferSEI(std::span<const uint8_t> accessUnit);
// The format marked as carrying HLG pictures.
plat::VideoFormat markedHLG(plat::VideoFormat format);

}  // namespace ob::VideoDecode
