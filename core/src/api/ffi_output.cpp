// Entries that drain a session: frames, video formats, statistics and subtitle images.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "api/ffi.h"
#include "api/session.h"
#include "api/session_kinds.h"
#include "base/json.h"
#include "demux/ts.h"
#include "demux/video.h"
#include "orbeline/ffi.h"

// The records are read by separately built code: their layout is fixed.
static_assert(sizeof(SessionFrameRecord) == 80);
static_assert(offsetof(SessionFrameRecord, codec) == 4);
static_assert(offsetof(SessionFrameRecord, pts) == 8);
static_assert(offsetof(SessionFrameRecord, dts) == 16);
static_assert(offsetof(SessionFrameRecord, keyframe) == 24);
static_assert(offsetof(SessionFrameRecord, format_version) == 28);
static_assert(offsetof(SessionFrameRecord, sample_rate) == 32);
static_assert(offsetof(SessionFrameRecord, channels) == 36);
static_assert(offsetof(SessionFrameRecord, samples_per_frame) == 40);
static_assert(offsetof(SessionFrameRecord, data) == 48);
static_assert(offsetof(SessionFrameRecord, data_length) == 56);
static_assert(offsetof(SessionFrameRecord, extra) == 64);
static_assert(offsetof(SessionFrameRecord, extra_length) == 72);

static_assert(sizeof(VideoFormatRecord) == 176);
static_assert(offsetof(VideoFormatRecord, format_version) == 4);
static_assert(offsetof(VideoFormatRecord, interlace) == 8);
static_assert(offsetof(VideoFormatRecord, width) == 12);
static_assert(offsetof(VideoFormatRecord, height) == 16);
static_assert(offsetof(VideoFormatRecord, parameter_set_count) == 20);
static_assert(offsetof(VideoFormatRecord, parameter_sets) == 24);
static_assert(offsetof(VideoFormatRecord, parameter_set_lengths) == 88);
static_assert(offsetof(VideoFormatRecord, format_fingerprint) == 152);
static_assert(offsetof(VideoFormatRecord, field_mode) == 156);
static_assert(offsetof(VideoFormatRecord, sar_width) == 160);
static_assert(offsetof(VideoFormatRecord, sar_height) == 164);
static_assert(offsetof(VideoFormatRecord, frame_rate) == 168);

static_assert(sizeof(SessionStatsRecord) == 40);
static_assert(offsetof(SessionStatsRecord, lost) == 8);
static_assert(offsetof(SessionStatsRecord, sync_losses) == 16);
static_assert(offsetof(SessionStatsRecord, video) == 24);
static_assert(offsetof(SessionStatsRecord, audio) == 28);
static_assert(offsetof(SessionStatsRecord, audio_tracks) == 32);
static_assert(offsetof(SessionStatsRecord, unplayable_video) == 36);

static_assert(sizeof(SubtitleImageRecord) == 72);
static_assert(offsetof(SubtitleImageRecord, x) == 8);
static_assert(offsetof(SubtitleImageRecord, display_height) == 28);
static_assert(offsetof(SubtitleImageRecord, pixels) == 32);
static_assert(offsetof(SubtitleImageRecord, pixel_length) == 40);
static_assert(offsetof(SubtitleImageRecord, pixel_capacity) == 48);
static_assert(offsetof(SubtitleImageRecord, pixel_storage) == 56);
static_assert(offsetof(SubtitleImageRecord, pixel_storage_length) == 64);

namespace {

// A caption cue is offered for 16 s; the next cue (an empty one when the screen clears) ends it.
constexpr int64_t kCaptionCueTicks = 16 * 90000;

// The frame queue the drive entry takes from, by the handle's kind: the first of the engine's
// queues that holds a frame (an RTSP session's inner demuxer comes first).
FrameQueue* frame_queue_of(SessionHandle& handle) {
    for (FrameQueue* queue : session::frame_queues_of(handle))
        if (!queue->empty()) return queue;
    return nullptr;
}

// The counters of one rendition lane, by its demuxer.
struct LaneStats {
    uint64_t packets = 0, lost = 0, syncLosses = 0;
    uint32_t video = 0, audio = 0, audioTracks = 0, unplayable = 0;
};

LaneStats lane_stats(const hlsx::Lane& lane) {
    LaneStats out;
    if (lane.ts) {
        const ts::TsDemuxer& d = *lane.ts;
        out = {d.packetCount, d.continuityGapCount, d.syncLossCount, d.summary.videoPid, d.summary.audioPid,
               d.summary.audioTrackCount, d.summary.unplayableVideoStreamType};
    }
    if (lane.kind == hlsx::DemuxKind::Mp4) {
        for (const mp4::Reader* r : {lane.mp4_main.get(), lane.mp4_audio.get()}) {
            if (!r) continue;
            out.packets += r->fragments;
            out.video = std::max<uint32_t>(out.video, r->stat_video);
            out.audio = std::max<uint32_t>(out.audio, r->stat_audio);
        }
    } else if (lane.kind == hlsx::DemuxKind::Packed && lane.packed) {
        out.packets = lane.packed->feed_count;
        out.audio = lane.packed->frames_seen;
    }
    return out;
}

// HLS with renditions: the main lane's programme, the audio lane's audio, both lanes' packets.
void renditions_stats(const hlsx::Session& s, SessionStatsRecord& record) {
    const LaneStats main = s.main ? lane_stats(*s.main) : LaneStats{};
    const LaneStats audio = s.audio ? lane_stats(*s.audio) : LaneStats{};
    record.packets = main.packets + audio.packets;
    record.lost = main.lost + audio.lost;
    record.sync_losses = main.syncLosses;
    record.video = main.video;
    record.audio = s.audio ? audio.audio : main.audio;
    record.audio_tracks = s.audio_tracks.empty() ? main.audioTracks : uint32_t(s.audio_tracks.size());
    record.unplayable_video = main.unplayable;
}

}  // namespace

extern "C" {

int32_t ffi_session_drive(SessionHandle* handle, SessionFrameRecord* record) noexcept {
    if (!handle || !record) return 0;
    handle->heldFrame.reset();
    if (handle->kind == SessionKind::Adaptive) {
        handle->heldFrame = session::take_adaptive_frame(*handle);
        if (!handle->heldFrame) return 0;
    } else {
        FrameQueue* queue = frame_queue_of(*handle);
        if (!queue || queue->empty()) return 0;
        handle->heldFrame = std::move(queue->front());
        queue->pop_front();
    }
    const EsFrame& frame = *handle->heldFrame;
    static const uint8_t kEmpty[1] = {0};
    *record = SessionFrameRecord{};
    record->kind = frame.kind;
    record->codec = ts::external_codec_code(frame.codec);
    record->pts = frame.pts;
    record->dts = frame.dts;
    record->keyframe = frame.keyframe;
    record->format_version = frame.format_version;
    record->sample_rate = frame.sample_rate;
    record->channels = frame.channels;
    record->samples_per_frame = frame.samples;
    record->data = frame.data.empty() ? kEmpty : frame.data.data();
    record->data_length = frame.data.size();
    record->extra = frame.extra.empty() ? kEmpty : frame.extra.data();
    record->extra_length = frame.extra.size();
    return 1;
}

int32_t ffi_session_video_format(SessionHandle* handle, int32_t formatVersion, VideoFormatRecord* record) noexcept {
    if (!handle || !record) return 0;
    const video::AccessUnitBuilder* builder = session::video_builder_of(*handle);
    if (!builder) return 0;
    const video::ParamSetGroup* group = video::find_group(*builder, uint32_t(formatVersion));
    if (!group) return 0;
    *record = VideoFormatRecord{};
    record->codec = int32_t(ts::external_codec_code(CodecKind(group->codec)));
    record->format_version = group->id;
    record->interlace = group->interlace == 2 ? -1 : group->interlace;
    record->width = group->width;
    record->height = group->height;
    const size_t count = std::min<size_t>(group->units.size(), 8);
    record->parameter_set_count = int32_t(count);
    for (size_t i = 0; i < count; ++i) {
        record->parameter_sets[i] = group->units[i].data();
        record->parameter_set_lengths[i] = group->units[i].size();
    }
    record->format_fingerprint = group->formatFingerprint;
    record->field_mode = group->fieldMode;
    record->sar_width = group->sarWidth;
    record->sar_height = group->sarHeight;
    record->frame_rate = group->frameRate;
    return 1;
}

void ffi_session_stats(SessionHandle* handle, SessionStatsRecord* record) noexcept {
    if (!handle || !record) return;
    *record = SessionStatsRecord{};
    if (handle->kind == SessionKind::TransportStream && handle->tsDemuxer) {
        const ts::TsDemuxer& demuxer = *handle->tsDemuxer;
        record->packets = demuxer.packetCount;
        record->lost = demuxer.continuityGapCount;
        record->sync_losses = demuxer.syncLossCount;
        record->video = demuxer.summary.videoPid;
        record->audio = demuxer.summary.audioPid;
        record->audio_tracks = demuxer.summary.audioTrackCount;
        record->unplayable_video = demuxer.summary.unplayableVideoStreamType;
    } else if (const flv::Demuxer* media = handle->kind == SessionKind::Flv && handle->flvDemuxer ? handle->flvDemuxer.get()
                                            : handle->kind == SessionKind::RtmpPull && handle->rtmpSession
                                                ? &handle->rtmpSession->media
                                                : nullptr) {
        record->packets = media->tags;
        record->lost = media->continuityGaps;
        record->sync_losses = media->resyncs;
        record->video = media->videoId;
        record->audio = media->audioId;
        record->audio_tracks = media->audioTracks;
        record->unplayable_video = media->unplayableVideoType;
    } else if (handle->kind == SessionKind::Adaptive && handle->adaptive && handle->adaptive->hlsx) {
        renditions_stats(*handle->adaptive->hlsx, *record);
    } else if (handle->kind == SessionKind::Adaptive && handle->adaptive) {
        // Fragments carry no packet counters of their own: a frame-producing lane counts its
        // fragments, and the track kinds come from the readers' statistics words.
        const dash::Session& s = *handle->adaptive;
        if (s.video) {
            record->packets += s.video->reader.fragments;
            record->video = s.video->reader.stat_video;
        }
        if (s.audio) {
            record->packets += s.audio->reader.fragments;
            record->audio = s.audio->reader.stat_audio;
        }
        record->audio_tracks = uint32_t(s.audio_sets.size());
    } else if (handle->kind == SessionKind::RtspPull && handle->rtspSession) {
        const rtsp::Session& s = *handle->rtspSession;
        if (s.innerTs) {
            // A transport stream inside RTP: its programme comes from the inner demuxer.
            const ts::TsDemuxer& demuxer = *s.innerTs;
            record->packets = demuxer.packetCount;
            record->lost = demuxer.continuityGapCount + s.sequenceGaps;
            record->sync_losses = demuxer.syncLossCount;
            record->video = demuxer.summary.videoPid;
            record->audio = demuxer.summary.audioPid;
            record->audio_tracks = demuxer.summary.audioTrackCount;
            record->unplayable_video = demuxer.summary.unplayableVideoStreamType;
        } else {
            record->packets = s.packets;
            record->lost = s.sequenceGaps;
            record->sync_losses = s.syncLosses;
            record->video = s.videoPid;
            record->audio = s.audioPid;
            record->audio_tracks = s.audioTracks;
            record->unplayable_video = s.unplayableVideoType;
        }
    }
}

SubtitleImageRecord* ffi_session_next_subtitle_image(SessionHandle* handle) noexcept {
    if (!handle) return nullptr;
    const session::KindMedia media = session::media_of(*handle);
    if (!media.images || media.images->empty()) return nullptr;
    std::deque<pgs::SubtitleImage>& queue = *media.images;
    const pgs::SubtitleImage image = std::move(queue.front());
    queue.pop_front();
    auto record = std::make_unique<SubtitleImageRecord>();
    record->pts = image.pts - media.timeBase;
    record->x = image.x;
    record->y = image.y;
    record->width = image.width;
    record->height = image.height;
    record->display_width = image.displayWidth;
    record->display_height = image.displayHeight;
    if (!image.pixels.empty()) {
        // Released by ffi_free_subtitle_image through the owning fields.
        auto pixels = std::make_unique<uint8_t[]>(image.pixels.size());
        std::copy(image.pixels.begin(), image.pixels.end(), pixels.get());
        record->pixel_capacity = image.pixels.size();
        record->pixel_storage_length = image.pixels.size();
        record->pixel_length = image.pixels.size();
        record->pixel_storage = pixels.release();
        record->pixels = record->pixel_storage;
    }
    return record.release();
}

char* ffi_session_captions_json(SessionHandle* handle) noexcept {
    if (!handle) return nullptr;
    const session::KindMedia media = session::media_of(*handle);
    video::AccessUnitBuilder* builder = media.captions;
    if (!builder || !builder->captionDecoder || builder->captionDecoder->cues.empty()) return nullptr;
    std::deque<cc608::CaptionCue> cues = std::exchange(builder->captionDecoder->cues, {});
    std::string out = "[";
    for (const cc608::CaptionCue& cue : cues) {
        if (out.size() > 1) out += ',';
        const int64_t start = cue.pts - media.timeBase;
        out += "{\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(start + kCaptionCueTicks) +
               ",\"text\":";
        json::escape_into(out, cue.text);
        out += '}';
    }
    out += ']';
    return ffi::into_c_string(out);
}

void ffi_free_subtitle_image(SubtitleImageRecord* image) noexcept {
    std::unique_ptr<SubtitleImageRecord> owned(image);
    if (owned) std::unique_ptr<uint8_t[]> pixels(owned->pixel_storage);
}

}  // extern "C"
