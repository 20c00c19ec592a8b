/*
 * A GStreamer push source for http and https addresses. It fetches through the shared HttpClient
 * with the user agent and headers of a RequestContext found on the pipeline. start opens a
 * transfer at offset 0 and completes asynchronously once the delegate sees the response or the
 * transfer ends. The delegate queues received chunks in a Transfer shared with create, which hands
 * out one buffer per chunk; the transfer is suspended above 4 MiB queued and resumed below half.
 * do_seek replaces the transfer with a Range request. stop, unlock and finalize mark the transfer
 * cancelled and cancel the group only after the state's lock is released.
 */
#include "platform/media/ObHttpSrc.h"

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>

#include "platform/exec/SerialQueue.h"
#include "platform/net/HttpClient.h"

namespace ob::plat {

namespace {

// Bytes held before the transfer is suspended; the demuxers read far less at a time.
constexpr size_t maxQueuedBytes = 4 * 1024 * 1024;
// Key of the pipeline's object data that holds the RequestContext; findContext looks for it up the
// parent chain.
constexpr const char* contextKey = "ob-request-context";

// Transfers opened by every element of the process, read by obHttpSrcRequests.
std::atomic<int64_t> allRequests{0};

// The client and its queue are made on the first call; function-local statics are initialised
// once, even across threads.
HttpClient& client() {
    static SerialQueue* queue = new SerialQueue("orbeline.net");  // lives as long as the process
    static HttpClient* http = new HttpClient(*queue);
    return *http;
}

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The state one element shares with the delegate of its current transfer.
struct Transfer {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Bytes> chunks;
    // Sum of the queued chunk sizes, which drives suspend and resume.
    size_t queued = 0;
    // done is set when the transfer completes or the element cancels it. suspended mirrors whether
    // task.suspend() was called and not undone.
    bool responded = false, done = false, suspended = false;
    std::optional<NetError> error;
    int status = 0;
    // totalSize is the whole resource's size, taken from Content-Range on 206 or from the expected
    // length on other 2xx; -1 when unknown.
    int64_t contentLength = -1, totalSize = -1;
    bool acceptsRanges = false;
    int64_t requestedOffset = 0;
    int64_t skip = 0;  // bytes to drop: a server that ignored our Range answered from 0
    // Set only by the element (unlock, close), so create answers FLUSHING rather than EOS or an
    // error.
    bool cancelled = false;
    // Assigned right after start, under lock, the lock under which the delegate suspends it and
    // create resumes it.
    HttpTask task;
};

}  // namespace

}  // namespace ob::plat

using ob::plat::Transfer;

struct ObHttpSrc {
    // The parent instance comes first, so the GObject casts of this struct hold.
    GstPushSrc parent;
    gchar* uri;
    // C++ state, made in init and destroyed in finalize.
    struct ObHttpSrcState* state;
};

struct ObHttpSrcClass {
    GstPushSrcClass parent_class;
};

// lock guards every field; create holds it only briefly and never while it waits on a transfer.
struct ObHttpSrcState {
    std::mutex lock;
    std::shared_ptr<ob::plat::RequestContext> context;
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<ob::plat::HttpGroup> group;
    bool flushing = false;
    bool startPending = false;
    uint64_t position = 0;  // the next byte create hands out
    // When the current transfer opened, 0 when none; closeTransfer adds the elapsed time to the
    // context's receivingNs.
    int64_t openedAtNs = 0;
};

namespace {

void uriHandlerInit(gpointer iface, gpointer);

#define OB_HTTP_SRC(obj) (reinterpret_cast<ObHttpSrc*>(obj))

// Defines the type, its parent class pointer and the URI handler interface for ob_http_src.
G_DEFINE_TYPE_WITH_CODE(ObHttpSrc, ob_http_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, uriHandlerInit))

}  // namespace

namespace {

// An answer outside 2xx ends the item: 404 as a missing resource, anything else as a failed read.
void postStatusError(GstElement* element, int status) {
    // The text made with g_strdup_printf is handed to the message call, which takes ownership of
    // it.
    gst_element_message_full(element, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                             status == 404 ? GST_RESOURCE_ERROR_NOT_FOUND : GST_RESOURCE_ERROR_READ,
                             g_strdup_printf("HTTP status %d", status), nullptr, __FILE__, GST_FUNCTION, __LINE__);
}

class Delegate final : public ob::plat::HttpTaskDelegate {
public:
    Delegate(GstElement* element, std::shared_ptr<Transfer> transfer,
             std::shared_ptr<ob::plat::RequestContext> context, bool asyncStart)
        : element_(element), transfer_(std::move(transfer)), context_(std::move(context)), asyncStart_(asyncStart) {
        // The reference keeps the element valid for callbacks that come after the element lets go
        // of the transfer.
        gst_object_ref(element_);
    }
    ~Delegate() override { gst_object_unref(element_); }

    bool didReceiveResponse(const ob::plat::HttpResponse& response) override {
        {
            std::lock_guard hold(transfer_->lock);
            transfer_->responded = true;
            transfer_->status = response.status;
            // A 200 to a ranged request carries the body from byte 0: for a request at offset
            // 1000, the first 1000 bytes are dropped.
            if (response.status == 200 && transfer_->requestedOffset > 0) transfer_->skip = transfer_->requestedOffset;
            transfer_->contentLength = response.expectedLength;
            auto ranges = ob::plat::headerValue(response.headers, "Accept-Ranges");
            transfer_->acceptsRanges = response.status == 206 || (ranges && *ranges == "bytes");
            if (response.status == 206) {
                if (auto range = ob::plat::headerValue(response.headers, "Content-Range")) {
                    auto slash = range->rfind('/');
                    // For "bytes 0-99/1234" the total is 1234; a "*" after the slash leaves it
                    // unknown at -1.
                    if (slash != std::string_view::npos && slash + 1 < range->size() && (*range)[slash + 1] != '*')
                        transfer_->totalSize = std::strtoll(std::string(range->substr(slash + 1)).c_str(), nullptr, 10);
                }
            } else if (response.status >= 200 && response.status < 300) {
                transfer_->totalSize = response.expectedLength;
            }
        }
        transfer_->changed.notify_all();
        bool ok = response.status >= 200 && response.status < 300;
        if (!ok) {
            std::lock_guard hold(context_->lock);
            // The first failure wins: an HTTP status is kept only when neither a status nor a
            // network error is recorded.
            if (!context_->status && !context_->net) context_->status = response.status;
        }
        // Only the transfer opened by start completes the asynchronous start, and only once; the
        // flag is cleared so later callbacks leave it alone.
        if (asyncStart_) {
            asyncStart_ = false;
            if (ok) {
                gst_base_src_start_complete(GST_BASE_SRC(element_), GST_FLOW_OK);
            } else {
                postStatusError(element_, response.status);
                gst_base_src_start_complete(GST_BASE_SRC(element_), GST_FLOW_ERROR);
            }
        }
        return ok;
    }

    void didReceiveData(std::span<const uint8_t> data) override {
        context_->bytes.fetch_add(static_cast<int64_t>(data.size()));
        {
            std::lock_guard hold(transfer_->lock);
            transfer_->chunks.emplace_back(data.begin(), data.end());
            transfer_->queued += data.size();
            // Back-pressure: past 4 MiB queued the transfer is suspended until create brings it
            // under 2 MiB.
            if (transfer_->queued > ob::plat::maxQueuedBytes && !transfer_->suspended) {
                transfer_->suspended = true;
                transfer_->task.suspend();
            }
        }
        transfer_->changed.notify_all();
    }

    void didComplete(std::optional<ob::plat::NetError> error) override {
        // A cancellation is not a failure of the item.
        if (error && error->kind != ob::plat::NetErrorKind::cancelled) {
            std::lock_guard hold(context_->lock);
            if (!context_->status && !context_->net) context_->net = error;
        }
        {
            std::lock_guard hold(transfer_->lock);
            transfer_->done = true;
            transfer_->error = error;
        }
        transfer_->changed.notify_all();
        // Ending before any response while start waits fails the start.
        if (asyncStart_) {
            asyncStart_ = false;
            GST_ELEMENT_ERROR(element_, RESOURCE, OPEN_READ, ("transfer failed"), (nullptr));
            gst_base_src_start_complete(GST_BASE_SRC(element_), GST_FLOW_ERROR);
        }
    }

private:
    GstElement* element_;
    std::shared_ptr<Transfer> transfer_;
    std::shared_ptr<ob::plat::RequestContext> context_;
    bool asyncStart_;
};

std::shared_ptr<ob::plat::RequestContext> findContext(GstElement* element) {
    // The element is referenced first, so each pass holds one reference on `at`;
    // gst_object_get_parent returns a new one, and the old one is dropped.
    GstObject* at = GST_OBJECT(gst_object_ref(element));
    while (at) {
        auto* found = static_cast<std::shared_ptr<ob::plat::RequestContext>*>(g_object_get_data(G_OBJECT(at), ob::plat::contextKey));
        if (found) {
            // A copy of the shared_ptr stored in the object data; the data keeps its own.
            auto context = *found;
            gst_object_unref(at);
            return context;
        }
        GstObject* parent = gst_object_get_parent(at);
        gst_object_unref(at);
        at = parent;
    }
    return nullptr;
}

// A group whose transfer the element gave up. Its delegates run under the group's own lock and
// may take the state's (start_complete asks for the size), so it is cancelled and let go only
// once the state's lock is released: `retire` after the lock's scope.
using RetiredGroup = std::shared_ptr<ob::plat::HttpGroup>;

void retire(RetiredGroup group) {
    if (group) group->invalidateAndCancel();
}

// Starts a transfer from the given offset; the state's lock is held by the caller, who retires
// the group of the previous transfer.
[[nodiscard]] RetiredGroup openTransfer(ObHttpSrc* self, ObHttpSrcState& state, uint64_t offset, bool asyncStart) {
    // The previous group goes back to the caller, who retires it after unlocking.
    RetiredGroup previous = std::move(state.group);
    state.group = std::make_shared<ob::plat::HttpGroup>(ob::plat::client());
    auto transfer = std::make_shared<Transfer>();
    ob::plat::HttpRequest request;
    request.url = self->uri ? self->uri : "";
    request.origin = ob::plat::UrlOrigin::playlistChild;
    request.headers.push_back({"User-Agent", state.context->userAgent});
    for (const auto& header : state.context->headers) request.headers.push_back(header);
    // Open-ended Range only past byte 0; an offset of 0 sends no Range header.
    if (offset > 0) request.range = ob::plat::ByteRange{static_cast<int64_t>(offset), std::nullopt};
    // create advances position as it hands out bytes.
    state.position = offset;
    transfer->requestedOffset = static_cast<int64_t>(offset);
    state.transfer = transfer;
    state.openedAtNs = ob::plat::monotonicNs();
    state.context->requests.fetch_add(1);
    ob::plat::allRequests.fetch_add(1);
    auto delegate = std::make_shared<Delegate>(GST_ELEMENT(self), transfer, state.context, asyncStart);
    auto task = state.group->start(std::move(request), delegate);
    std::lock_guard hold(transfer->lock);
    transfer->task = task;
    return previous;
}

// Ends the current transfer; the state's lock is held by the caller, who retires the group.
[[nodiscard]] RetiredGroup closeTransfer(ObHttpSrcState& state) {
    RetiredGroup group = std::move(state.group);
    if (state.transfer) {
        {
            std::lock_guard hold(state.transfer->lock);
            // Both flags wake a waiting create and make it answer FLUSHING.
            state.transfer->done = true;
            state.transfer->cancelled = true;
        }
        state.transfer->changed.notify_all();
        if (state.openedAtNs) state.context->receivingNs.fetch_add(ob::plat::monotonicNs() - state.openedAtNs);
    }
    state.openedAtNs = 0;
    state.transfer.reset();
    return group;
}

gboolean srcStart(GstBaseSrc* base) {
    auto* self = OB_HTTP_SRC(base);
    auto& state = *self->state;
    auto context = findContext(GST_ELEMENT(base));
    // Without a context or address, start fails at once and no request is made.
    if (!context || !self->uri) {
        // A source outside a player's pipeline has no request options: it sends nothing.
        GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("no request options"), (nullptr));
        return FALSE;
    }
    RetiredGroup previous;
    {
        std::lock_guard hold(state.lock);
        state.context = context;
        state.flushing = false;
        // true: the delegate completes the asynchronous start enabled in init.
        previous = openTransfer(self, state, 0, true);
    }
    retire(std::move(previous));
    return TRUE;
}

gboolean srcStop(GstBaseSrc* base) {
    auto& state = *OB_HTTP_SRC(base)->state;
    RetiredGroup group;
    {
        std::lock_guard hold(state.lock);
        group = closeTransfer(state);
    }
    retire(std::move(group));
    return TRUE;
}

gboolean srcUnlock(GstBaseSrc* base) {
    auto& state = *OB_HTTP_SRC(base)->state;
    RetiredGroup group;
    {
        std::lock_guard hold(state.lock);
        state.flushing = true;
        // Copied, not moved: the state keeps the group. The transfer stays cancelled, so create
        // answers FLUSHING until do_seek or start opens a new one.
        group = state.group;
        // Marking the transfer cancelled ends a wait in create at once.
        if (state.transfer) {
            {
                std::lock_guard holdTransfer(state.transfer->lock);
                state.transfer->cancelled = true;
                state.transfer->done = true;
            }
            state.transfer->changed.notify_all();
        }
    }
    retire(std::move(group));
    return TRUE;
}

gboolean srcUnlockStop(GstBaseSrc* base) {
    auto& state = *OB_HTTP_SRC(base)->state;
    std::lock_guard hold(state.lock);
    // Clears only the flag; the cancelled transfer is left in place.
    state.flushing = false;
    return TRUE;
}

gboolean srcIsSeekable(GstBaseSrc* base) {
    auto& state = *OB_HTTP_SRC(base)->state;
    std::lock_guard hold(state.lock);
    if (!state.transfer) return FALSE;
    std::lock_guard holdTransfer(state.transfer->lock);
    // Seekable only when ranges are accepted and the total size is known.
    return state.transfer->acceptsRanges && state.transfer->totalSize > 0;
}

gboolean srcGetSize(GstBaseSrc* base, guint64* size) {
    auto& state = *OB_HTTP_SRC(base)->state;
    std::lock_guard hold(state.lock);
    if (!state.transfer) return FALSE;
    std::lock_guard holdTransfer(state.transfer->lock);
    if (state.transfer->totalSize < 0) return FALSE;
    *size = static_cast<guint64>(state.transfer->totalSize);
    return TRUE;
}

gboolean srcDoSeek(GstBaseSrc* base, GstSegment* segment) {
    auto* self = OB_HTTP_SRC(base);
    auto& state = *self->state;
    RetiredGroup closed, previous;
    {
        std::lock_guard hold(state.lock);
        uint64_t target = segment->start;
        if (state.transfer && target == state.position) {
            std::lock_guard holdTransfer(state.transfer->lock);
            // A seek to the current position of a live transfer changes nothing; a cancelled one
            // is reopened.
            if (!state.transfer->cancelled) return TRUE;
        }
        // No context means start never got as far as a transfer.
        if (!state.context) return FALSE;
        closed = closeTransfer(state);
        // false: a seek does not complete the start.
        previous = openTransfer(self, state, target, false);
    }
    retire(std::move(closed));
    // previous is empty here, since closeTransfer already took the group; retire ignores an empty
    // group.
    retire(std::move(previous));
    return TRUE;
}

GstFlowReturn srcCreate(GstPushSrc* push, GstBuffer** out) {
    auto* self = OB_HTTP_SRC(push);
    auto& state = *self->state;
    std::shared_ptr<Transfer> transfer;
    {
        std::lock_guard hold(state.lock);
        if (state.flushing) return GST_FLOW_FLUSHING;
        transfer = state.transfer;
    }
    // After stop there is no transfer: end of stream.
    if (!transfer) return GST_FLOW_EOS;
    std::unique_lock wait(transfer->lock);
    // Lock order: the state's lock is never taken while the transfer's is held here; unlock and
    // close mark the transfer cancelled under its own lock instead.
    for (;;) {
        if (transfer->cancelled) return GST_FLOW_FLUSHING;
        // Any answer outside 2xx is posted as an error, with the transfer's lock released first.
        if (transfer->responded && (transfer->status < 200 || transfer->status > 299)) {
            int status = transfer->status;
            wait.unlock();
            postStatusError(GST_ELEMENT(push), status);
            return GST_FLOW_ERROR;
        }
        // A server that ignored our Range answered from the start: drop what lies before.
        while (!transfer->chunks.empty() && transfer->skip > 0) {
            auto& front = transfer->chunks.front();
            auto drop = std::min<int64_t>(transfer->skip, static_cast<int64_t>(front.size()));
            front.erase(front.begin(), front.begin() + drop);
            transfer->queued -= static_cast<size_t>(drop);
            transfer->skip -= drop;
            if (front.empty()) transfer->chunks.pop_front();
        }
        if (!transfer->chunks.empty()) {
            ob::plat::Bytes chunk = std::move(transfer->chunks.front());
            transfer->chunks.pop_front();
            transfer->queued -= chunk.size();
            // Resumes below 2 MiB, half the suspend threshold, so it does not toggle on every
            // chunk.
            if (transfer->suspended && transfer->queued < ob::plat::maxQueuedBytes / 2) {
                transfer->suspended = false;
                transfer->task.resume();
            }
            wait.unlock();
            {
                std::lock_guard hold(state.lock);
                // Only the current transfer moves position; a seek may have replaced it while the
                // lock was free.
                if (state.transfer == transfer) state.position += chunk.size();
            }
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, chunk.size(), nullptr);
            gst_buffer_fill(buffer, 0, chunk.data(), chunk.size());
            *out = buffer;
            return GST_FLOW_OK;
        }
        if (transfer->done) {
            if (transfer->error && transfer->error->kind != ob::plat::NetErrorKind::cancelled) {
                wait.unlock();
                GST_ELEMENT_ERROR(push, RESOURCE, READ, ("transfer failed"), (nullptr));
                return GST_FLOW_ERROR;
            }
            // A finished transfer without an error is the end of stream; a cancelled one answers
            // FLUSHING.
            return transfer->error ? GST_FLOW_FLUSHING : GST_FLOW_EOS;
        }
        // Releases the transfer's lock while waiting; the delegate and cancellation notify after
        // each change.
        transfer->changed.wait(wait);
    }
}

void srcFinalize(GObject* object) {
    auto* self = OB_HTTP_SRC(object);
    RetiredGroup group;
    {
        std::lock_guard hold(self->state->lock);
        group = closeTransfer(*self->state);
    }
    retire(std::move(group));
    // Freed only after the transfer is closed and its group retired.
    delete self->state;
    g_free(self->uri);
    G_OBJECT_CLASS(ob_http_src_parent_class)->finalize(object);
}

enum { PROP_0, PROP_LOCATION };

void srcSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    auto* self = OB_HTTP_SRC(object);
    if (id == PROP_LOCATION) {
        g_free(self->uri);
        self->uri = g_value_dup_string(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void srcGetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    auto* self = OB_HTTP_SRC(object);
    if (id == PROP_LOCATION) {
        g_value_set_string(value, self->uri);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void ob_http_src_class_init(ObHttpSrcClass* klass) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    objectClass->finalize = srcFinalize;
    objectClass->set_property = srcSetProperty;
    objectClass->get_property = srcGetProperty;
    g_object_class_install_property(
        objectClass, PROP_LOCATION,
        g_param_spec_string("location", "Location", "The address to fetch", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Orbeline HTTP source", "Source/Network",
                                          "Fetches http and https addresses with the item's request options",
                                          "Orbeline");
    auto* baseClass = GST_BASE_SRC_CLASS(klass);
    baseClass->start = srcStart;
    baseClass->stop = srcStop;
    baseClass->unlock = srcUnlock;
    baseClass->unlock_stop = srcUnlockStop;
    baseClass->is_seekable = srcIsSeekable;
    baseClass->get_size = srcGetSize;
    baseClass->do_seek = srcDoSeek;
    GST_PUSH_SRC_CLASS(klass)->create = srcCreate;
}

void ob_http_src_init(ObHttpSrc* self) {
    self->uri = nullptr;
    self->state = new ObHttpSrcState();
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
    // start returns before the response; the delegate calls gst_base_src_start_complete.
    gst_base_src_set_async(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_live(GST_BASE_SRC(self), FALSE);
}

GstURIType uriGetType(GType) { return GST_URI_SRC; }

const gchar* const* uriGetProtocols(GType) {
    static const gchar* protocols[] = {"http", "https", nullptr};
    return protocols;
}

gchar* uriGetUri(GstURIHandler* handler) { return g_strdup(OB_HTTP_SRC(handler)->uri); }

gboolean uriSetUri(GstURIHandler* handler, const gchar* uri, GError** error) {
    auto* self = OB_HTTP_SRC(handler);
    // Case-insensitive prefix check; any other scheme is refused.
    if (!uri || (g_ascii_strncasecmp(uri, "http://", 7) != 0 && g_ascii_strncasecmp(uri, "https://", 8) != 0)) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL, "only http and https");
        return FALSE;
    }
    g_free(self->uri);
    self->uri = g_strdup(uri);
    return TRUE;
}

void uriHandlerInit(gpointer iface, gpointer) {
    auto* uriInterface = static_cast<GstURIHandlerInterface*>(iface);
    uriInterface->get_type = uriGetType;
    uriInterface->get_protocols = uriGetProtocols;
    uriInterface->get_uri = uriGetUri;
    uriInterface->set_uri = uriSetUri;
}

}  // namespace

namespace ob::plat {

void registerObHttpSrc() {
    // The static registers the element once per process, at a rank above GST_RANK_PRIMARY so
    // autoplugging prefers it over primary-ranked http sources.
    static bool registered = gst_element_register(nullptr, "obhttpsrc", GST_RANK_PRIMARY + 100, ob_http_src_get_type());
    (void)registered;
}

void setRequestContext(GstElement* pipeline, std::shared_ptr<RequestContext> context) {
    // A heap copy of the shared_ptr; the destroy function deletes it when the pipeline is
    // finalised or the key is set again.
    g_object_set_data_full(G_OBJECT(pipeline), contextKey, new std::shared_ptr<RequestContext>(std::move(context)),
                           [](gpointer data) { delete static_cast<std::shared_ptr<RequestContext>*>(data); });
}

bool isObHttpSrc(GstElement* element) { return G_TYPE_CHECK_INSTANCE_TYPE(element, ob_http_src_get_type()); }

int64_t obHttpSrcRequests() { return allRequests.load(); }

}  // namespace ob::plat
