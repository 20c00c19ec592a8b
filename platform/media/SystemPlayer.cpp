/*
 * Plays one URL through a GStreamer playbin whose video ends in an appsink feeding a
 * VideoRenderer, in a registry where obhttpsrc is the only URI source. SystemPlayer's methods
 * drive an Impl held in a shared_ptr. Each GStreamer callback gets its own heap weak_ptr to that
 * Impl, so callbacks that arrive after it is gone do nothing. Streaming threads record stream
 * facts under factsLock and hand main-thread work to onMain, which drops it once stop() has
 * cleared alive and owner. Readiness follows load(), the preroll's ASYNC_DONE and, if startAt is
 * set, the start seek's ASYNC_DONE. stop() detaches the bus handler and moves the pipeline to NULL
 * on the teardown queue.
 */
#include "platform/media/SystemPlayer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/tag/tag.h>
#include <gst/video/video.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/exec/MainQueue.h"
#include "platform/exec/SerialQueue.h"
#include "platform/media/ObHttpSrc.h"
#include "platform/media/ParameterSets.h"
#include "platform/media/VideoRenderer.h"

// The sink's pictures reach newSample through GStreamer's own GLib locks, which ThreadSanitizer
// cannot see in an uninstrumented GStreamer: it would take every read of a plane for a race with
// the decoder thread that filled it. Its builds copy the planes with those reads left unchecked.
// Likewise the data of each callback is made on one thread and read on the streaming threads
// GStreamer hands it to; that hand-off is told to ThreadSanitizer (CallbackData below).
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace ob::plat {

namespace {

#if defined(__SANITIZE_THREAD__)
// Scoped pair of annotations: this thread's reads go unchecked from construction to destruction.
// Copying is deleted so each begin has exactly one end.
struct ReadingGStreamerPlanes {
    ReadingGStreamerPlanes() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
    ~ReadingGStreamerPlanes() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
    ReadingGStreamerPlanes(const ReadingGStreamerPlanes&) = delete;
    ReadingGStreamerPlanes& operator=(const ReadingGStreamerPlanes&) = delete;
};
#endif

// The process-wide audio sink name is read by load() and replaced by setAudioSinkName, both under
// this lock.
std::mutex& sinkNameLock() {
    static std::mutex lock;
    return lock;
}
std::string& audioSinkName() {
    static std::string name = "pulsesink";
    return name;
}

// Once per process: GStreamer, our source element, and a registry in which no other element
// can open an address, so that a playlist naming file:// or udp:// fails instead of reading.
void initialiseOnce() {
    // C++ initialises a function-local static once; concurrent callers wait until the lambda has
    // finished.
    static bool done = [] {
        gst_init(nullptr, nullptr);
        registerObHttpSrc();
        GstRegistry* registry = gst_registry_get();
        GList* features = gst_registry_get_feature_list(registry, GST_TYPE_ELEMENT_FACTORY);
        for (GList* at = features; at; at = at->next) {
            auto* factory = GST_ELEMENT_FACTORY(at->data);
            const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
            // Every URI source factory except obhttpsrc is removed, so playbin can find no other
            // element for any scheme.
            if (gst_element_factory_get_uri_type(factory) == GST_URI_SRC && std::strcmp(name, "obhttpsrc") != 0) {
                gst_registry_remove_feature(registry, GST_PLUGIN_FEATURE(factory));
            } else if (std::strcmp(name, "hlsdemux2") == 0 || std::strcmp(name, "dashdemux2") == 0) {
                // They fetch with their own HTTP stack, past obhttpsrc; the classic demuxers do not.
                gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), GST_RANK_NONE);
            }
        }
        gst_plugin_feature_list_free(features);
        return true;
    }();
    (void)done;
}

// Pipelines are taken down here: reaching NULL joins the streaming threads, which must never
// happen on the main thread. GStreamer is loaded here too, ahead of the first item.
SerialQueue& teardownQueue() {
    static SerialQueue* queue = new SerialQueue("orbeline.gst");  // lives as long as the process
    return *queue;
}

std::atomic<int64_t> startedRequests{0};

// True when the factory's class metadata contains both parts; for example "Codec/Decoder/Video"
// matches ("Decoder", "Video"). An element without a factory or class string gives false.
bool factoryIs(GstElement* element, const char* klassPart1, const char* klassPart2) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return false;
    const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    return klass && std::strstr(klass, klassPart1) && std::strstr(klass, klassPart2);
}

}  // namespace

// Shared state of one player, reachable through weak references so that callbacks can outlive it.
struct SystemPlayer::Impl : std::enable_shared_from_this<SystemPlayer::Impl> {
    Options options;
    std::shared_ptr<VideoRenderer> out;
    std::shared_ptr<RequestContext> context = std::make_shared<RequestContext>();
    GstElement* playbin = nullptr;  // main thread; cleared by stop()
    GstElement* appsink = nullptr;
    // The pipeline as the streaming threads see it: set before the bus handler is installed and
    // never changed, so they never read playbin while stop() clears it.
    GstObject* pipeline = nullptr;
    // Cleared once, by stop(). newSample and onMain refuse work after that.
    std::atomic<bool> alive{true};

    // Main thread.
    SystemPlayer* owner = nullptr;
    // loaded is set once by load(). prerolled is set at the first pipeline ASYNC_DONE.
    // startSeekPending spans the start seek until its ASYNC_DONE. ready is set once, before
    // onReady runs.
    bool loaded = false, prerolled = false, ready = false, startSeekPending = false, playing = false;

    // Facts the streaming threads find.
    mutable std::mutex factsLock;
    // Replaced whole by each caps event on a decoder's sink pad.
    std::optional<SystemPlayerVideo> video;
    std::optional<SystemPlayerAudio> audio;
    // Last nonzero bitrate tag, in bits per second as the tag gives it.
    double indicatedBitrate = 0;
    bool refused = false;

    // The posted work holds only a weak reference. It is dropped if the Impl was destroyed,
    // stopped or detached from its owner before the main queue runs it.
    void onMain(std::function<void(Impl&)> work) {
        std::weak_ptr<Impl> weak = weak_from_this();
        MainQueue::post([weak, work = std::move(work)] {
            auto self = weak.lock();
            if (self && self->alive.load() && self->owner) work(*self);
        });
    }

    void busMessage(GstMessage* message);
    void asyncDone();
    void elementAdded(GstElement* element);
    void capsSeen(GstCaps* caps, bool isVideo);
    void videoBufferSeen(GstBuffer* buffer);
    GstFlowReturn newSample(GstAppSink* sink);
};

namespace {

// A callback's data: a weak reference to the player, made before GStreamer gets it.
using Weak = std::weak_ptr<SystemPlayer::Impl>;

// Each registration gets its own heap Weak, which deleteWeak frees through GStreamer's destroy
// notify. The release pairs with the acquire in playerOf and deleteWeak.
gpointer callbackData(std::weak_ptr<SystemPlayer::Impl> player) {
    auto* data = new Weak(std::move(player));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(data);
#endif
    return data;
}

std::shared_ptr<SystemPlayer::Impl> playerOf(gpointer data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(data);
#endif
    return static_cast<Weak*>(data)->lock();
}

// Runs on whichever thread posted the message; dropping it afterwards leaves nothing queued on the
// bus.
GstBusSyncReply busSync(GstBus*, GstMessage* message, gpointer data) {
    if (auto self = playerOf(data)) self->busMessage(message);
    return GST_BUS_DROP;
}

void deepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    if (auto self = playerOf(data)) self->elementAdded(element);
}

GstFlowReturn newSampleCallback(GstAppSink* sink, gpointer data) {
    if (auto self = playerOf(data)) return self->newSample(sink);
    // With the player gone, FLUSHING makes the appsink stop streaming rather than report an error.
    return GST_FLOW_FLUSHING;
}

void deleteWeak(gpointer data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(data);
#endif
    delete static_cast<Weak*>(data);
}

// Maps a GError domain to a failure kind; a stream type that was not found or was wrong counts as
// notRecognized.
SystemPlayerError::Kind kindOf(GError* error) {
    using Kind = SystemPlayerError::Kind;
    if (error->domain == GST_STREAM_ERROR) {
        if (error->code == GST_STREAM_ERROR_TYPE_NOT_FOUND || error->code == GST_STREAM_ERROR_WRONG_TYPE)
            return Kind::notRecognized;
        return Kind::stream;
    }
    if (error->domain == GST_RESOURCE_ERROR) return Kind::resource;
    if (error->domain == GST_CORE_ERROR) return Kind::core;
    if (error->domain == GST_LIBRARY_ERROR) return Kind::library;
    return Kind::other;
}

}  // namespace

void SystemPlayer::Impl::busMessage(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR:
        case GST_MESSAGE_WARNING: {
            GError* error = nullptr;
            gchar* debug = nullptr;
            bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
            if (isError) {
                gst_message_parse_error(message, &error, &debug);
            } else {
                gst_message_parse_warning(message, &error, &debug);
            }
            // The debug detail is not used.
            g_free(debug);
            SystemPlayerLogEntry entry;
            entry.status = error ? error->code : 0;
            entry.domain = error ? g_quark_to_string(error->domain) : "";
            entry.comment = isError ? "error" : "warning";
            GstObject* source = GST_MESSAGE_SRC(message);
            // Only a message from obhttpsrc has its location copied into the log entry.
            bool fromSource = source && GST_IS_ELEMENT(source) && isObHttpSrc(GST_ELEMENT(source));
            if (fromSource) {
                gchar* uri = nullptr;
                g_object_get(source, "location", &uri, nullptr);
                entry.uri = uri ? uri : "";
                g_free(uri);
            }
            SystemPlayerError failure;
            failure.kind = error ? kindOf(error) : SystemPlayerError::Kind::other;
            if (fromSource || failure.kind == SystemPlayerError::Kind::resource) {
                std::lock_guard hold(context->lock);
                // When the request context recorded a network error or a status, a source or
                // resource failure is reported as network, with those values.
                if (context->net || context->status) {
                    failure.kind = SystemPlayerError::Kind::network;
                    failure.net = context->net;
                    failure.status = context->status;
                }
            }
            {
                std::lock_guard hold(factsLock);
                // A refused source overrides every other classification.
                if (refused) failure.kind = SystemPlayerError::Kind::refusedSource;
            }
            if (error) g_error_free(error);
            onMain([entry, failure, isError](Impl& self) {
                if (self.owner->onErrorLog) self.owner->onErrorLog(entry);
                if (isError && self.owner->onFailed) {
                    // Calling a copy keeps the function alive even if the handler replaces
                    // owner->onFailed while it runs.
                    auto failed = self.owner->onFailed;
                    failed(failure);
                }
            });
            return;
        }
        case GST_MESSAGE_EOS:
            onMain([](Impl& self) {
                if (self.owner->onEnded) self.owner->onEnded();
            });
            return;
        case GST_MESSAGE_ASYNC_DONE:
            // Child bins post their own ASYNC_DONE; only the whole pipeline's counts toward
            // readiness.
            if (GST_MESSAGE_SRC(message) == pipeline) onMain([](Impl& self) { self.asyncDone(); });
            return;
        case GST_MESSAGE_TAG: {
            GstTagList* tags = nullptr;
            gst_message_parse_tag(message, &tags);
            guint bitrate = 0;
            // The nominal bitrate is preferred; a zero value leaves the previous figure in place.
            if (gst_tag_list_get_uint(tags, GST_TAG_NOMINAL_BITRATE, &bitrate) ||
                gst_tag_list_get_uint(tags, GST_TAG_BITRATE, &bitrate)) {
                std::lock_guard hold(factsLock);
                if (bitrate > 0) indicatedBitrate = bitrate;
            }
            gst_tag_list_unref(tags);
            return;
        }
        default:
            return;
    }
}

// Traces: with startAt 0, the first ASYNC_DONE makes the player ready. With startAt 12.5, it
// issues a seek to 12.5 s and the next ASYNC_DONE makes it ready. If the seek cannot be issued, it
// is ready at once. Later ASYNC_DONEs return early.
void SystemPlayer::Impl::asyncDone() {
    if (!prerolled) {
        prerolled = true;
        if (options.startAt > 0) {
            // The start seek lands exactly on the asked time; readiness waits for it.
            bool seeking = gst_element_seek_simple(
                playbin, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                static_cast<gint64>(options.startAt * GST_SECOND));
            if (seeking) {
                startSeekPending = true;
                return;
            }
        }
    } else if (startSeekPending) {
        startSeekPending = false;
    } else {
        return;
    }
    // onReady fires at most once per player.
    if (ready) return;
    ready = true;
    if (owner->onReady) owner->onReady();
}

void SystemPlayer::Impl::elementAdded(GstElement* element) {
    if (GST_IS_URI_HANDLER(element) && gst_uri_handler_get_uri_type(GST_URI_HANDLER(element)) == GST_URI_SRC &&
        !isObHttpSrc(element)) {
        // Cannot happen with the trimmed registry; if it ever does, the item fails unread.
        {
            std::lock_guard hold(factsLock);
            refused = true;
        }
        // The posted error reaches busMessage, which finds refused set and reports refusedSource.
        GST_ELEMENT_ERROR(element, RESOURCE, NOT_AUTHORIZED, ("source refused"), (nullptr));
        return;
    }
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
    // Both limits must be positive; otherwise dashdemux keeps its own defaults.
    if (std::strcmp(name, "dashdemux") == 0 && options.maxWidth > 0 && options.maxHeight > 0) {
        g_object_set(element, "max-video-width", static_cast<guint>(options.maxWidth), "max-video-height",
                     static_cast<guint>(options.maxHeight), nullptr);
    }
    bool videoDecoder = factoryIs(element, "Decoder", "Video");
    bool audioDecoder = factoryIs(element, "Decoder", "Audio");
    if (!videoDecoder && !audioDecoder) return;
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    if (!sink) return;
    // Each probe gets its own Weak, freed by deleteWeak when the probe goes away.
    gpointer weak = callbackData(weak_from_this());
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        videoDecoder
            ? +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
                  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                      GstCaps* caps = nullptr;
                      // The parsed caps still belong to the event and are read only during this
                      // call.
                      gst_event_parse_caps(event, &caps);
                      if (auto self = playerOf(data)) self->capsSeen(caps, true);
                  }
                  return GST_PAD_PROBE_OK;
              }
            : +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
                  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                      GstCaps* caps = nullptr;
                      gst_event_parse_caps(event, &caps);
                      if (auto self = playerOf(data)) self->capsSeen(caps, false);
                  }
                  return GST_PAD_PROBE_OK;
              },
        weak, deleteWeak);
    // Only video decoders get the buffer probe, since only video facts carry parameter sets.
    if (videoDecoder) {
        // Caps without codec data leave the parameter sets in the stream: its first access units.
        gst_pad_add_probe(
            sink, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
                if (auto self = playerOf(data)) self->videoBufferSeen(GST_PAD_PROBE_INFO_BUFFER(info));
                return GST_PAD_PROBE_OK;
            },
            callbackData(weak_from_this()), deleteWeak);
    }
    // Releases the reference gst_element_get_static_pad returned; the probes stay on the pad.
    gst_object_unref(sink);
}

void SystemPlayer::Impl::capsSeen(GstCaps* caps, bool isVideo) {
    // Only the first structure is read; caps that are empty or absent leave the facts unchanged.
    if (!caps || gst_caps_get_size(caps) == 0) return;
    GstStructure* s = gst_caps_get_structure(caps, 0);
    std::lock_guard hold(factsLock);
    if (isVideo) {
        SystemPlayerVideo facts;
        facts.mediaType = gst_structure_get_name(s);
        if (const gchar* format = gst_structure_get_string(s, "stream-format")) facts.streamFormat = format;
        gst_structure_get_int(s, "width", &facts.width);
        gst_structure_get_int(s, "height", &facts.height);
        int num = 0, den = 0;
        // A framerate of 30000/1001 gives about 29.97; 0/1 leaves fps at its default.
        if (gst_structure_get_fraction(s, "framerate", &num, &den) && num > 0 && den > 0)
            facts.fps = static_cast<double>(num) / den;
        if (const gchar* mode = gst_structure_get_string(s, "interlace-mode"))
            facts.interlaced = std::strcmp(mode, "progressive") != 0;
        if (const GValue* data = gst_structure_get_value(s, "codec_data"); data && GST_VALUE_HOLDS_BUFFER(data)) {
            GstBuffer* buffer = gst_value_get_buffer(data);
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // The bytes are copied out before the unmap, so the facts never point into the
                // buffer.
                facts.codecData.assign(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
        }
        // New caps start without stream parameter sets: those of earlier caps may be outdated.
        video = std::move(facts);
    } else {
        SystemPlayerAudio facts;
        facts.mediaType = gst_structure_get_name(s);
        gst_structure_get_int(s, "mpegversion", &facts.mpegVersion);
        gst_structure_get_int(s, "layer", &facts.layer);
        gst_structure_get_int(s, "rate", &facts.rate);
        gst_structure_get_int(s, "channels", &facts.channels);
        audio = std::move(facts);
    }
}

// The lock covers only the checks. The buffer is parsed without it, and the result is stored only
// if the video facts still have the same media type and no codec data.
void SystemPlayer::Impl::videoBufferSeen(GstBuffer* buffer) {
    VideoCodec codec = VideoCodec::h264;
    std::string mediaType;
    {
        std::lock_guard hold(factsLock);
        // Only Annex B streams without codec data, and only until their sets were found.
        if (!video || !video->codecData.empty() || !video->parameterSets.empty()) return;
        // A missing stream-format is treated as Annex B.
        if (!video->streamFormat.empty() && video->streamFormat != "byte-stream") return;
        if (video->mediaType == "video/x-h265") codec = VideoCodec::hevc;
        else if (video->mediaType != "video/x-h264") return;
        mediaType = video->mediaType;
    }
    if (!buffer) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    auto sets = parameterSetsOfAnnexB(codec, std::span<const uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    if (sets.empty()) return;
    std::lock_guard hold(factsLock);
    if (video && video->mediaType == mediaType && video->codecData.empty()) video->parameterSets = std::move(sets);
}

namespace {

// A decoded picture of the sink, kept mapped for as long as any holder of its AVFrame (the
// renderer, a view, a snapshot) keeps that frame: the planes are read where the decoder left
// them, with no copy.
struct MappedPicture {
    // One sample reference of its own, released together with the mapping.
    GstSample* sample = nullptr;
    GstVideoFrame mapped{};
};

// Runs when the AVFrame's last buffer reference goes. It unmaps the planes, drops the sample and
// frees the holder.
void releaseMappedPicture(void* opaque, uint8_t*) {
    auto* picture = static_cast<MappedPicture*>(opaque);
    gst_video_frame_unmap(&picture->mapped);
    gst_sample_unref(picture->sample);
    delete picture;
}

// Freeing the frame drops buf[0], whose free callback releases the mapped picture.
std::shared_ptr<const AVFrame> sharedFrame(AVFrame* frame) {
    return std::shared_ptr<const AVFrame>(frame, [](const AVFrame* f) {
        AVFrame* owned = const_cast<AVFrame*>(f);
        av_frame_free(&owned);
    });
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see the GLib locks that order the decoder's writes of a plane before
// this thread gets the sample, so every later read of a shared plane would look like a race.
// Its builds copy the planes here instead, with the reads left unchecked.
std::shared_ptr<const AVFrame> copiedFrame(GstSample* sample, const GstVideoInfo& info) {
    GstVideoFrame mapped;
    if (!gst_video_frame_map(&mapped, const_cast<GstVideoInfo*>(&info), gst_sample_get_buffer(sample), GST_MAP_READ))
        return nullptr;
    AVFrame* frame = av_frame_alloc();
    const bool nv12 = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12;
    frame->format = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    frame->width = GST_VIDEO_INFO_WIDTH(&info);
    frame->height = GST_VIDEO_INFO_HEIGHT(&info);
    // av_frame_get_buffer with alignment 0 picks its own; a zero size or a failed allocation
    // returns null with the mapping undone.
    if (frame->width <= 0 || frame->height <= 0 || av_frame_get_buffer(frame, 0) != 0) {
        av_frame_free(&frame);
        gst_video_frame_unmap(&mapped);
        return nullptr;
    }
    {
        ReadingGStreamerPlanes reading;
        const int planes = nv12 ? 2 : 3;
        for (int plane = 0; plane < planes; ++plane) {
            const auto* from = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, plane));
            const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, plane);
            // Plane 0 uses the luma height and every chroma plane uses component 1's height.
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&mapped, plane == 0 ? 0 : 1);
            // Bytes per row at width 1279: luma gets 1279 bytes. NV12's interleaved plane gets
            // (1279+1)/2*2 = 1280 bytes. An I420 chroma plane gets its component width, 640. Each
            // is capped by both strides.
            int bytes = std::min(fromStride, frame->linesize[plane]);
            if (!nv12 && plane > 0) bytes = std::min(bytes, GST_VIDEO_FRAME_COMP_WIDTH(&mapped, plane));
            if (plane == 0) bytes = std::min(bytes, frame->width);
            if (nv12 && plane == 1) bytes = std::min(bytes, (frame->width + 1) / 2 * 2);
            for (int row = 0; row < rows; ++row)
                std::memcpy(frame->data[plane] + row * frame->linesize[plane], from + row * fromStride,
                            static_cast<size_t>(bytes));
        }
    }
    gst_video_frame_unmap(&mapped);
    return sharedFrame(frame);
}
#endif

// The sample's planes as an AVFrame that holds the sample mapped until its last holder lets go.
std::shared_ptr<const AVFrame> wrappedFrame(GstSample* sample, const GstVideoInfo& info) {
    // A zero or negative size is rejected before anything is mapped.
    if (GST_VIDEO_INFO_WIDTH(&info) <= 0 || GST_VIDEO_INFO_HEIGHT(&info) <= 0) return nullptr;
#if defined(__SANITIZE_THREAD__)
    return copiedFrame(sample, info);
#else
    auto picture = std::make_unique<MappedPicture>();
    // If mapping fails, the unique_ptr deletes the holder; nothing was mapped or referenced yet.
    if (!gst_video_frame_map(&picture->mapped, const_cast<GstVideoInfo*>(&info), gst_sample_get_buffer(sample), GST_MAP_READ))
        return nullptr;
    // The reference is taken only after a successful map, so the earlier failure path has nothing
    // to release.
    picture->sample = gst_sample_ref(sample);
    const GstVideoFrame& mapped = picture->mapped;
    AVFrame* frame = av_frame_alloc();
    if (!frame) {
        releaseMappedPicture(picture.release(), nullptr);
        return nullptr;
    }
    const bool nv12 = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12;
    frame->format = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    frame->width = GST_VIDEO_INFO_WIDTH(&info);
    frame->height = GST_VIDEO_INFO_HEIGHT(&info);
    for (int plane = 0; plane < (nv12 ? 2 : 3); ++plane) {
        // The planes point straight into the mapped memory, with GStreamer's strides.
        frame->data[plane] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, plane));
        frame->linesize[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, plane);
    }
    // The frame's one reference: freeing it unmaps the picture and lets the sample go.
    auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
    // The buffer starts at plane 0 and carries the picture as its opaque value; read-only, because
    // the memory belongs to GStreamer.
    frame->buf[0] = av_buffer_create(data, gst_buffer_get_size(mapped.buffer), releaseMappedPicture, picture.get(),
                                     AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
        av_frame_free(&frame);
        releaseMappedPicture(picture.release(), nullptr);
        return nullptr;
    }
    // The picture now belongs to buf[0].
    picture.release();
    return sharedFrame(frame);
#endif
}

}  // namespace

GstFlowReturn SystemPlayer::Impl::newSample(GstAppSink* sink) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // A null sample is taken as the end of the stream.
    if (!sample) return GST_FLOW_EOS;
    // After stop(), pictures are discarded and FLUSHING tells the sink to stop.
    if (!alive.load()) {
        gst_sample_unref(sample);
        return GST_FLOW_FLUSHING;
    }
    GstVideoInfo info;
    // Samples without a buffer, or whose caps are not raw video, are dropped without error.
    if (gst_sample_get_buffer(sample) && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        if (auto frame = wrappedFrame(sample, info)) {
            VideoFrame picture;
            picture.frame = std::move(frame);
            // The sink paces the pictures; each is due when it arrives.
            picture.pts = out->clock()->time();
            out->enqueueDecoded(std::move(picture));
        }
    }
    // Drops this function's reference; a wrapped frame holds its own.
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// The first construction may block while initialiseOnce loads GStreamer. The request context takes
// the user agent and headers before any request starts.
SystemPlayer::SystemPlayer(Options options, std::shared_ptr<VideoRenderer> out) : impl_(std::make_shared<Impl>()) {
    initialiseOnce();
    impl_->options = std::move(options);
    impl_->out = std::move(out);
    impl_->owner = this;
    impl_->context->userAgent = impl_->options.userAgent;
    impl_->context->headers = impl_->options.headers;
}

SystemPlayer::~SystemPlayer() { stop(); }

void SystemPlayer::load() {
    auto& impl = *impl_;
    // Only the first call builds a pipeline. If playbin cannot be made, onFailed receives core on
    // the main queue.
    if (impl.loaded) return;
    impl.loaded = true;
    impl.playbin = gst_element_factory_make("playbin", nullptr);
    if (!impl.playbin) {
        impl.onMain([](Impl& self) {
            if (self.owner->onFailed) self.owner->onFailed(SystemPlayerError{.kind = SystemPlayerError::Kind::core});
        });
        return;
    }
    // Takes ownership of the floating reference; stop() hands it to the teardown task.
    gst_object_ref_sink(impl.playbin);
    impl.pipeline = GST_OBJECT(impl.playbin);
    setRequestContext(impl.playbin, impl.context);
    impl.appsink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=(string){I420,NV12}");
    // The caps admit only I420 and NV12, the two layouts wrappedFrame maps. sync TRUE lets the
    // sink pace pictures by the pipeline clock, and at most 3 buffers queue.
    g_object_set(impl.appsink, "caps", caps, "sync", TRUE, "max-buffers", 3u, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = newSampleCallback;
    gst_app_sink_set_callbacks(GST_APP_SINK(impl.appsink), &callbacks, callbackData(impl_), deleteWeak);
    std::string sinkName;
    {
        std::lock_guard hold(sinkNameLock());
        sinkName = audioSinkName();
    }
    GstElement* audioSink = gst_element_factory_make(sinkName.c_str(), nullptr);
    // A fakesink is made to sync so audio is consumed at the clock's pace.
    if (audioSink && sinkName == "fakesink") g_object_set(audioSink, "sync", TRUE, nullptr);
    // Video, audio and software volume only: no subtitle overlay on our frames.
    g_object_set(impl.playbin, "uri", impl.options.url.c_str(), "video-sink", impl.appsink, "flags", 0x1 | 0x2 | 0x10,
                 "mute", impl.options.muted ? TRUE : FALSE, nullptr);
    if (audioSink) g_object_set(impl.playbin, "audio-sink", audioSink, nullptr);
    g_signal_connect_data(impl.playbin, "deep-element-added", G_CALLBACK(deepElementAdded),
                          callbackData(impl_), [](gpointer data, GClosure*) { deleteWeak(data); },
                          static_cast<GConnectFlags>(0));
    GstBus* bus = gst_element_get_bus(impl.playbin);
    // Every bus message is handled on the posting thread by busSync.
    gst_bus_set_sync_handler(bus, busSync, callbackData(impl_), deleteWeak);
    gst_object_unref(bus);
    startedRequests.fetch_add(1);
    // PAUSED starts prerolling; its ASYNC_DONE reaches asyncDone on the main thread.
    gst_element_set_state(impl.playbin, GST_STATE_PAUSED);
}

void SystemPlayer::play() {
    load();
    if (!impl_->playbin) return;
    impl_->playing = true;
    // The renderer clock runs at rate 1 from its present time, since picture times come from it.
    impl_->out->clock()->setRate(1.0);
    gst_element_set_state(impl_->playbin, GST_STATE_PLAYING);
}

void SystemPlayer::pause() {
    if (!impl_->playbin) return;
    impl_->playing = false;
    gst_element_set_state(impl_->playbin, GST_STATE_PAUSED);
}

// The exchange makes stop() act once, including when the destructor calls it after an explicit
// stop().
void SystemPlayer::stop() {
    auto impl = impl_;
    if (!impl->alive.exchange(false)) return;
    impl->owner = nullptr;
    GstElement* playbin = impl->playbin;
    impl->playbin = nullptr;
    impl->appsink = nullptr;
    if (!playbin) return;
    // A streaming thread may be inside the bus handler right now: the bus keeps the handler and its
    // data until that call returns, and the handler reads only what stop() never changes.
    GstBus* bus = gst_element_get_bus(playbin);
    // Removing the handler frees its Weak through deleteWeak.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // The source elements' unlock cancels their transfers, so this ends soon; it never runs here.
    teardownQueue().async([playbin, impl] {
        gst_element_set_state(playbin, GST_STATE_NULL);
        gst_object_unref(playbin);
    });
}

void SystemPlayer::setMuted(bool muted) {
    impl_->options.muted = muted;
    if (impl_->playbin) g_object_set(impl_->playbin, "mute", muted ? TRUE : FALSE, nullptr);
}

bool SystemPlayer::isReady() const { return impl_->ready; }
bool SystemPlayer::isLoaded() const { return impl_->loaded && impl_->playbin; }

double SystemPlayer::currentTime() const {
    // While the start seek is pending, or before preroll with startAt set, the asked time is
    // reported; startAt 30 gives 30.
    if (impl_->startSeekPending || (!impl_->prerolled && impl_->options.startAt > 0)) return impl_->options.startAt;
    gint64 position = 0;
    if (!impl_->playbin || !gst_element_query_position(impl_->playbin, GST_FORMAT_TIME, &position) || position < 0)
        return impl_->prerolled ? 0 : impl_->options.startAt;
    return static_cast<double>(position) / GST_SECOND;
}

std::optional<double> SystemPlayer::duration() const {
    gint64 length = 0;
    // An unknown or zero duration gives nullopt.
    if (!impl_->playbin || !gst_element_query_duration(impl_->playbin, GST_FORMAT_TIME, &length) || length <= 0)
        return std::nullopt;
    return static_cast<double>(length) / GST_SECOND;
}

std::vector<SystemPlayerAudioOption> SystemPlayer::audioOptions() const {
    std::vector<SystemPlayerAudioOption> options;
    if (!impl_->playbin) return options;
    gint count = 0;
    g_object_get(impl_->playbin, "n-audio", &count, nullptr);
    for (gint index = 0; index < count; ++index) {
        SystemPlayerAudioOption option;
        GstTagList* tags = nullptr;
        // The signal returns a tag list reference that this loop must release.
        g_signal_emit_by_name(impl_->playbin, "get-audio-tags", index, &tags);
        if (tags) {
            gchar* text = nullptr;
            if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &text)) option.title = text;
            g_free(text);
            text = nullptr;
            if (gst_tag_list_get_string(tags, GST_TAG_LANGUAGE_CODE, &text)) {
                // The language code is turned into a name; an unknown code leaves the name empty.
                const gchar* name = gst_tag_get_language_name(text);
                option.languageName = name ? name : "";
            }
            g_free(text);
            gst_tag_list_unref(tags);
        }
        options.push_back(std::move(option));
    }
    return options;
}

int SystemPlayer::selectedAudio() const {
    // Stays -1 when there is no pipeline.
    gint current = -1;
    if (impl_->playbin) g_object_get(impl_->playbin, "current-audio", &current, nullptr);
    return current;
}

void SystemPlayer::selectAudio(int index) {
    if (impl_->playbin) g_object_set(impl_->playbin, "current-audio", index, nullptr);
}

std::optional<SystemPlayerVideo> SystemPlayer::video() const {
    std::lock_guard hold(impl_->factsLock);
    return impl_->video;
}

std::optional<SystemPlayerAudio> SystemPlayer::audio() const {
    std::lock_guard hold(impl_->factsLock);
    return impl_->audio;
}

SystemPlayerStats SystemPlayer::stats() const {
    SystemPlayerStats stats;
    {
        std::lock_guard hold(impl_->factsLock);
        stats.indicatedBitrate = impl_->indicatedBitrate;
    }
    double seconds = static_cast<double>(impl_->context->receivingNs.load()) / 1e9;
    // Observed bitrate: 2,500,000 bytes over 10 s of receiving gives 2,500,000 × 8 / 10 =
    // 2,000,000 bits per second; with no receiving time it is left unset.
    if (seconds > 0) stats.observedBitrate = static_cast<double>(impl_->context->bytes.load()) * 8 / seconds;
    if (impl_->appsink) {
        GstStructure* sinkStats = nullptr;
        // The appsink's stats structure is copied out and must be freed.
        g_object_get(impl_->appsink, "stats", &sinkStats, nullptr);
        if (sinkStats) {
            guint64 dropped = 0;
            if (gst_structure_get_uint64(sinkStats, "dropped", &dropped)) stats.droppedFrames = static_cast<int64_t>(dropped);
            gst_structure_free(sinkStats);
        }
    }
    return stats;
}

void SystemPlayer::prepareInBackground() {
    static std::once_flag started;
    // Loads GStreamer on the teardown queue once per process, so that the first constructor does
    // not have to.
    std::call_once(started, [] { teardownQueue().async([] { initialiseOnce(); }); });
}

void SystemPlayer::setAudioSinkName(std::string name) {
    std::lock_guard hold(sinkNameLock());
    // Affects only pipelines that load() builds afterwards.
    audioSinkName() = std::move(name);
}

int64_t SystemPlayer::requestCount() { return obHttpSrcRequests(); }

}  // namespace ob::plat
