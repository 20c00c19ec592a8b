// A file demuxed by a core session the way the engine reads it: fed in 4 KiB pieces, with every
// frame taken after each piece and after the end of the input; video frames become the samples
// the engine hands to the platform's decoders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "orbeline/ffi.h"
#include "platform/media/VideoFormat.h"

namespace testsupport {

// Calls onFrame(frame) for every frame the session gives while it is fed bytes.
template <typename OnFrame>
void drive_session(SessionHandle* session, const std::vector<uint8_t>& bytes, OnFrame&& onFrame) {
    const auto drain = [&] {
        SessionFrameRecord frame{};
        while (ffi_session_drive(session, &frame) == 1) onFrame(frame);
    };
    for (size_t at = 0; at < bytes.size(); at += 4096) {
        ffi_session_feed(session, bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
        drain();
    }
    ffi_session_finish_input(session);
    drain();
}

// The decoders' formats of a session's video format versions, made once each from their
// parameter sets.
class SessionVideoFormats {
public:
    // The sample of a video frame; none when the session has no usable format for it.
    std::optional<ob::plat::VideoSample> sample(SessionHandle* session, const SessionFrameRecord& frame) {
        if (!formats_.count(frame.format_version)) {
            VideoFormatRecord record{};
            if (ffi_session_video_format(session, int32_t(frame.format_version), &record) != 1) return std::nullopt;
            std::vector<ob::plat::Bytes> sets;
            for (int i = 0; i < record.parameter_set_count && i < 8; ++i)
                sets.emplace_back(record.parameter_sets[i], record.parameter_sets[i] + record.parameter_set_lengths[i]);
            auto format = ob::plat::VideoFormat::fromParameterSets(
                record.codec == 2 ? ob::plat::VideoCodec::hevc : ob::plat::VideoCodec::h264, sets);
            if (!format) return std::nullopt;
            formats_[frame.format_version] = std::make_shared<ob::plat::VideoFormat>(*format);
        }
        ob::plat::VideoSample sample;
        sample.format = formats_[frame.format_version];
        sample.data = std::make_shared<ob::plat::Bytes>(frame.data, frame.data + frame.data_length);
        sample.pts = frame.pts;
        sample.dts = frame.dts;
        sample.sync = frame.keyframe == 1;
        return sample;
    }

private:
    std::map<uint32_t, std::shared_ptr<const ob::plat::VideoFormat>> formats_;
};

}  // namespace testsupport
