// TSEngine's demux drain, programme check, video sample path and audio path.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

#include "diag/Diag.h"
#include "engine/TSAudioDecoders.h"
#include "engine/TSEngine.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"

namespace ob {

namespace {
double uptime() { return plat::systemClock().uptime(); }
// A presentation-time jump beyond this many ticks restarts the timeline. The audio path counts
// 90000 ticks per second, so this is 3 s.
constexpr int64_t kJumpTicks = 270000;
}  // namespace

// A whole fMP4 fragment comes out of the demuxer at once: at 1080p, seconds of pictures to copy
// and of sound to decode, several milliseconds of work.
constexpr std::chrono::microseconds kDrainSlice{500};

// With a budget of duration::max the time check never fires, so every ready frame is handled
// unless the engine halts or preparation expires.
void TSEngine::drain() { drainFor(std::chrono::steady_clock::duration::max()); }

// Keeps each turn of the queue short; when a continuation is already queued, this call adds
// nothing and leaves the rest to it.
void TSEngine::drainSliced() {
    // Until the session finished an audio switch, each chunk's frames come out whole, so the
    // switch sees none of the old rendition left behind.
    if (audioSwitching_) drain();
    // The queued rest goes first, in its own turn.
    else if (!drainQueued_) drainFor(kDrainSlice);
}

// Pulls frames from the demuxer session until none are ready, the budget runs out, the engine
// halts or preparation expires. When the budget runs out it queues a single continuation. Unless
// it returned early for a missing session, a halt or an unplayable video codec, it then collects
// subtitle cues and steps the clock.
void TSEngine::drainFor(std::chrono::steady_clock::duration budget) {
    if (!ts_ || halted_) return;
    const auto started = std::chrono::steady_clock::now();
    SessionStatsRecord stats{};
    // Stats are read again on every drain, so the expectations of video and audio follow what the
    // demuxer has found so far.
    ffi_session_stats(ts_, &stats);
    expectsVideo_ = stats.video != 0;
    expectsAudio_ = stats.audio != 0;
    // A video codec the demuxer marks unplayable ends playback before any frame is handled, with
    // no retry.
    if (stats.unplayable_video != 0) {
        const char* name = ffi_codec_display_name(int32_t(stats.unplayable_video));
        fail(std::string("视频为 ") + (name ? name : "未知") + " 编码，无法硬解", false);
        return;
    }
    const bool seekable = vod_ || ondemand_;
    if (!preparationExpired_) {
        SessionFrameRecord frame{};
        while (!halted_ && ffi_session_drive(ts_, &frame) == 1) {
            // For seekable sources, a timed frame that splice rejects is dropped before either
            // path sees it; untimed frames (pts < 0) skip splice.
            if (seekable && frame.pts >= 0 && !splice(frame)) continue;
            // Kind 1 is video; every other kind goes to the audio path.
            if (frame.kind == 1) onVideoFrame(frame);
            else onAudioFrame(frame);
            if (preparationExpired_) break;
            // The budget is checked after each frame, so at least one frame is handled per call,
            // however small the budget.
            if (std::chrono::steady_clock::now() - started >= budget) {
                if (!drainQueued_) {
                    drainQueued_ = true;
                    // The continuation holds only a weak reference, so it neither keeps a dropped
                    // engine alive nor runs on one. It clears the flag before draining so a later
                    // slice can be queued again.
                    std::weak_ptr<TSEngine> weak = shared_from_this();
                    sharedQueue().async([weak] {
                        const auto self = weak.lock();
                        if (!self) return;
                        self->drainQueued_ = false;
                        if (!self->disposed_) self->drainFor(kDrainSlice);
                    });
                }
                break;
            }
        }
    }
    if (tsSubtitlesOn_) collectCues();
    stepClock();
}

// Runs once per session: the flag is set even when it returns early. The stream table is fetched
// only in feedback mode or when the demuxer counts no audio tracks.
void TSEngine::checkProgramme() {
    if (programChecked_ || !ts_) return;
    programChecked_ = true;
    SessionStatsRecord stats{};
    ffi_session_stats(ts_, &stats);
    const bool feedback = Diag::feedbackActive();
    if (!feedback && stats.audio_tracks != 0) return;
    char* answer = ffi_ts_streams_json(ts_);
    if (!answer) return;
    // Parsed without exceptions: malformed text gives a discarded value, which fails is_object and
    // ends the check.
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    ffi_free_string(answer);
    if (!json.is_object()) return;
    if (feedback) {
        // The programme as the demuxer read it, for a report about a channel that misbehaves.
        std::string pmt = "无";
        // A missing, non-string or empty pmt field leaves the placeholder text.
        if (const auto found = json.find("pmt");
            found != json.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
            pmt = found->get<std::string>();
        plat::MainQueue::post([pmt = std::move(pmt)] { Diag::logProgramTable(pmt); });
    }
    // Only a non-empty string counts; it is kept for the information panel and announced as an
    // event.
    if (json.contains("unplayable_audio") && json["unplayable_audio"].is_string() &&
        !json["unplayable_audio"].get<std::string>().empty()) {
        unplayableAudio_ = json["unplayable_audio"].get<std::string>();
        post(EngineEvent::withText(EngineEvent::Kind::audioUnplayable, *unplayableAudio_));
    }
}

// Turns a demuxed picture into a sample. It refreshes the format when the version changes and puts
// the in-band parameter sets in front of keyframes. It learns the frame spacing and reordering
// depth from timestamps, and hands samples off only once a keyframe has anchored the timeline.
void TSEngine::onVideoFrame(SessionFrameRecord& frame) {
    if (audioOnly_) return;
    const bool key = frame.keyframe == 1;
    // The keyframe is marked before any check that may drop the frame.
    if (key) mark(&Timeline::keyframe, uptime());
    if (frame.format_version != videoVersion_ || !videoFormat_) {
        if (!applyVideoFormat(frame.format_version, frame)) return;
    }
    if (!videoFormat_ || !frame.data) return;
    auto bytes = std::make_shared<plat::Bytes>();
    // Keyframes start with the length-prefixed parameter sets kept by applyVideoFormat; after a
    // full format change that list is empty.
    if (key) bytes->assign(inbandSets_.begin(), inbandSets_.end());
    bytes->insert(bytes->end(), frame.data, frame.data + frame.data_length);
    plat::VideoSample sample{videoFormat_, bytes, frame.pts, frame.dts, key};

    const int64_t d0 = lastVideoDts_, p0 = lastVideoPts_;
    const int64_t pts = frame.pts, dts = frame.dts;
    // The first rising DTS gap up to 8999 ticks sets frameDuration_, and the smallest such gap is
    // kept in minFrameGap_. For example, DTS 3600 then 7200 gives 3600 ticks, which is 25 fps.
    if (d0 >= 0 && dts > d0) {
        const int64_t gap = dts - d0;
        if (gap <= 8999) {
            minFrameGap_ = std::min(minFrameGap_, gap);
            if (frameDuration_ == 0) frameDuration_ = gap;
        }
    } else if (dts < 0 && p0 >= 0) {
        const int64_t gap = std::llabs(pts - p0);
        if (gap >= 1 && gap <= 8999 && (frameDuration_ == 0 || gap < frameDuration_)) frameDuration_ = gap;
    }
    lastVideoDts_ = dts;
    // A PTS more than kJumpTicks from the highest one seen, in either direction, restarts the
    // timeline: for example, 100000 then 400000 differ by 300000.
    if (p0 >= 0 && std::llabs(pts - p0) > kJumpTicks) restartTimeline();
    hasVideo_ = true;
    // Pictures dropped here don't advance lastVideoPts_, so they take no part in later jump
    // checks.
    if (frame.keyframe == 0 && anchor_ < 0) return;
    handOff(Prepared{sample, int64_t(bytes->size())});
    lastVideoPts_ = std::max(lastVideoPts_, pts);
    // The smallest PTS-DTS distance up to 90000 ticks (1 s) is kept as the reordering depth.
    if (dts >= 0 && pts - dts >= 0 && pts - dts <= 90000 && (minReorder_ < 0 || pts - dts < minReorder_))
        minReorder_ = pts - dts;
    if (key && anchor_ < 0) anchor_ = pts;
}

// Fetches the record for a format version. If codec, interlace and a non-zero fingerprint all
// match, the decoder format is kept and only the in-band parameter sets are rebuilt. Otherwise a
// new format is built and checked, and it replaces the current format, decode path and display
// format.
bool TSEngine::applyVideoFormat(uint32_t version, const SessionFrameRecord& frame) {
    VideoFormatRecord record{};
    if (!ts_ || ffi_session_video_format(ts_, int32_t(version), &record) != 1) return false;
    if (videoFormat_ && record.codec == videoCodec_ && record.interlace == interlaced_ &&
        record.format_fingerprint == videoLayout_ && record.format_fingerprint != 0) {
        inbandSets_.clear();
        // At most 8 sets are taken, each written as a 4-byte big-endian length followed by its
        // bytes; for example, length 0x1A2B becomes 00 00 1A 2B.
        for (int i = 0; i < std::min(record.parameter_set_count, 8); ++i) {
            const uint64_t length = record.parameter_set_lengths[i];
            // A set too long to prefix drops the frame and leaves the version unchanged, so the
            // next frame tries again.
            if (length > UINT32_MAX) return false;
            for (int shift = 24; shift >= 0; shift -= 8) inbandSets_.push_back(uint8_t(length >> shift));
            if (length) inbandSets_.insert(inbandSets_.end(), record.parameter_sets[i], record.parameter_sets[i] + length);
        }
        videoVersion_ = record.format_version;
        return true;
    }
    const double t0 = uptime();
    auto made = VideoDecode::format(record);
    // A status in place of a format means the parameter sets were rejected; this failure is
    // reported as not temporary.
    if (const auto* status = std::get_if<int32_t>(&made)) {
        fail("视频参数集无效（" + std::to_string(*status) + "）", false);
        return false;
    }
    const double t1 = uptime();
    // Only the first build and check times are recorded on the timeline.
    if (!timeline_.formatMs) timeline_.formatMs = (t1 - t0) * 1000;
    const auto& format = std::get<plat::VideoFormat>(made);
    const auto checked = VideoDecode::check(format, record.codec, record.interlace);
    if (!timeline_.checkMs) timeline_.checkMs = (uptime() - t1) * 1000;
    if (const auto* failure = std::get_if<VideoDecode::Failure>(&checked)) {
        fail(failure->description(), !failure->permanent);
        return false;
    }
    decodePath_ = std::get<VideoDecode::Path>(checked);
    videoFormat_ = std::make_shared<const plat::VideoFormat>(format);
    // An HEVC stream announces HLG only in an SEI of its pictures; the information shows it,
    // the samples keep the format they decode with.
    const bool hlg = record.codec == 2 && frame.data && frame.data_length > 0 &&
                     VideoDecode::hasAltTransferSEI({frame.data, size_t(frame.data_length)});
    displayFormat_ = hlg ? std::make_shared<const plat::VideoFormat>(VideoDecode::markedHLG(format)) : videoFormat_;
    videoVersion_ = record.format_version;
    videoCodec_ = record.codec;
    interlaced_ = record.interlace;
    videoLayout_ = record.format_fingerprint;
    // After a full format change keyframes carry only their own data, until a later
    // matching-format update fills the list again.
    inbandSets_.clear();
    // Deinterlacing is on for codec 1 (H.264 in codecName) with interlace 1, and off for every
    // other format.
    setDeinterlacing(record.codec == 1 && record.interlace == 1);
    return true;
}

// Builds a new decoder whenever codec, rate, channels, frame size or extra data change. It then
// decodes each timed frame at a time predicted from the running sample count, so small PTS jitter
// never reaches the output.
void TSEngine::onAudioFrame(const SessionFrameRecord& frame) {
    std::vector<uint8_t> extra;
    if (frame.extra && frame.extra_length >= 1) extra.assign(frame.extra, frame.extra + frame.extra_length);
    auto key = std::make_tuple(frame.codec, frame.sample_rate, frame.channels,
                               frame.codec == 20 ? 0u : frame.samples_per_frame, extra);
    if (!audioKey_ || *audioKey_ != key) {
        audioKey_ = key;
        audioDecoder_ = makeAudioDecoder(frame.codec, int(frame.sample_rate), int(frame.channels), extra);
        // A format with no decoder is marked unsupported, and its frames are dropped below.
        audioUnsupported_ = !audioDecoder_;
    }
    if (!audioDecoder_ || frame.pts < 0 || !frame.data || frame.data_length == 0) return;
    if (audioOnly_ && lastAudioPts_ >= 0 && std::llabs(frame.pts - lastAudioPts_) > kJumpTicks) restartTimeline();
    // A rate below 2 is taken as 1, so the divisions below never divide by zero.
    const int64_t rate = frame.sample_rate >= 2 ? int64_t(frame.sample_rate) : 1;
    int64_t t = frame.pts;
    // The prediction is the base PTS plus the samples decoded since, at 90000 ticks per second;
    // for example, base 0 plus 1024 samples at 48000 Hz gives 1920. A PTS within 9000 ticks (0.1
    // s) of the prediction is replaced by it. A larger gap, or a change of rate, starts a new run
    // at the frame's own PTS.
    if (audioBase_ >= 0 && rate == audioRate_) {
        const int64_t expected = audioBase_ + audioRun_ * 90000 / rate;
        if (std::llabs(frame.pts - expected) <= 9000) t = expected;
        else {
            audioBase_ = frame.pts;
            audioRun_ = 0;
        }
    } else {
        audioBase_ = frame.pts;
        audioRun_ = 0;
        audioRate_ = rate;
    }
    auto sample = audioDecoder_->decode({frame.data, size_t(frame.data_length)}, t);
    // A frame that fails to decode still advances the run by its announced sample count, so later
    // predictions stay in line.
    const int64_t samples = sample ? sample->frames() : int64_t(frame.samples_per_frame);
    audioRun_ += samples;
    if (!sample) return;
    const int64_t bytes = int64_t(sample->samples.size() * 2);
    handOff(Prepared{std::move(*sample), bytes});
    // This holds the end time of the furthest decoded audio.
    lastAudioPts_ = std::max(lastAudioPts_, t + samples * 90000 / rate);
    // Audio anchors the timeline only when no video is expected or the engine plays audio only.
    if (anchor_ < 0 && (!expectsVideo_ || audioOnly_)) anchor_ = t;
}

// Discards the current audio: rendered and queued sound, the decoder and the timing run. The next
// frame therefore builds a fresh decoder and starts a new run.
void TSEngine::resetAudio() {
    // Once anchored, the reset time is recorded and never moves back.
    if (anchor_ >= 0) audioResetAt_ = std::max(audioResetAt_, clockTime());
    out_->audioRenderer->flush();
    audioHistory_.removeAll();
    audioKey_.reset();
    audioDecoder_.reset();
    lastAudioPts_ = -1;
    audioBase_ = -1;
    if (vod_ || ondemand_) splice_.last[1] = -1;
    // Queued audio samples are removed, and the byte total is then counted again from what
    // remains.
    std::erase_if(preparedSamples_, [](const Prepared& p) { return std::holds_alternative<plat::PcmChunk>(p.sample); });
    preparedBytes_ = 0;
    for (const auto& p : preparedSamples_) preparedBytes_ += p.bytes;
}

}  // namespace ob
