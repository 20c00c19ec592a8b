/*
 * Runs HTTP transfers on libcurl's multi interface, driven entirely by a SerialQueue. onSocket
 * turns curl's socket interest into queue watches and onTimer into queue timers; each wake-up
 * calls socketAction, whose drainDone hands finished handles to GroupCore::finishHop.
 * HttpGroup::start posts begin, which validates and arms the total timer; enqueueHop applies the
 * per-host limit and launchHop builds one easy handle per hop. Curl never follows redirects:
 * onHeader stops a redirect hop, prepareRedirect builds the next request, and finishHop enqueues
 * it. Public calls set atomics and post work to the queue, and delegate calls run under the
 * group's delegateMutex.
 */
#include "platform/net/HttpClient.h"

#include "platform/net/HeaderPolicy.h"
#include "platform/net/UrlPolicy.h"

#include <curl/curl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace ob::plat {

namespace detail {

namespace {

// Response header lines kept per response; more is no server this application talks to.
constexpr size_t kMaxResponseHeaders = 256;
// Bigger reads than curl's 16 KiB default keep a fast download from waking the queue too often.
constexpr long kReceiveBufferBytes = 256 * 1024;

// curl_global_init is not thread-safe, so it runs once per process, before the first multi handle.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Trailing CR and LF are removed too, because curl hands header lines over with their line ending:
// "  text/html" followed by CR LF becomes "text/html".
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// 300 and 304 are absent, so such answers reach the delegate as ordinary final responses.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A connect that fails with ETIMEDOUT counts as a timeout, not as refused; any code not listed
// becomes other.
NetError mapCurlError(CURLcode code, long osErrno) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {NetErrorKind::dns, code};
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) return {NetErrorKind::unreachable, code};
        if (osErrno == ETIMEDOUT) return {NetErrorKind::timedOut, code};
        return {NetErrorKind::refused, code};
    case CURLE_OPERATION_TIMEDOUT:
        return {NetErrorKind::timedOut, code};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return {NetErrorKind::tls, code};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return {NetErrorKind::connectionLost, code};
    case CURLE_URL_MALFORMAT:
        return {NetErrorKind::badUrl, code};
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {NetErrorKind::schemeRefused, code};
    case CURLE_FILESIZE_EXCEEDED:
        return {NetErrorKind::tooLarge, code};
    default:
        return {NetErrorKind::other, code};
    }
}

// The per-host limit's key, for example "a.test:8080"; every unparseable URL shares the empty key.
std::string hostKeyOf(const std::string& url) {
    auto parts = parseUrl(url);
    return parts ? parts->host + ":" + std::to_string(parts->port) : std::string();
}

}  // namespace

struct TaskCore;

// Shared by the HttpClient, every group and the curl callbacks through a raw pointer. running
// holds a reference to each task while curl has its easy handle.
struct ClientCore {
    explicit ClientCore(SerialQueue& q) : queue(q) {}

    SerialQueue& queue;
    CURLM* multi = nullptr;
    // Set by shutdown; the curl timer, cancel and invalidateAndCancel check it so that none of
    // them uses the freed multi handle.
    bool closed = false;
    std::unordered_map<curl_socket_t, Watch> watches;
    WorkItem curlTimer;
    std::unordered_map<CURL*, std::shared_ptr<TaskCore>> running;

    void socketAction(curl_socket_t socket, int flags);
    void drainDone();
    void shutdown();
};

struct GroupCore {
    std::shared_ptr<ClientCore> client;
    int perHostLimit = 0;
    int maxRedirects = 10;

    // Held through every delegate call, so once invalidateAndCancel has set `dead` no call begins.
    std::recursive_mutex delegateMutex;
    bool dead = false;

    // Queue thread only.
    std::map<std::string, int> runningPerHost;
    std::deque<std::shared_ptr<TaskCore>> waiting;
    // Tasks begun and not yet completed. The set keeps them alive and lets invalidateAndCancel
    // reach every one.
    std::set<std::shared_ptr<TaskCore>> live;

    // The mutex is recursive, so a delegate may call invalidateAndCancel from inside its own
    // callback without deadlocking. The function answers false without calling once the group is
    // dead.
    template <class F>
    bool callDelegate(F&& call) {
        std::lock_guard lock(delegateMutex);
        if (dead) return false;
        call();
        return true;
    }
    bool isDead() {
        std::lock_guard lock(delegateMutex);
        return dead;
    }

    void begin(const std::shared_ptr<TaskCore>& task);
    void enqueueHop(const std::shared_ptr<TaskCore>& task);
    void launchHop(const std::shared_ptr<TaskCore>& task);
    void finishHop(const std::shared_ptr<TaskCore>& task, CURLcode code);
    void abort(const std::shared_ptr<TaskCore>& task, std::optional<NetError> error);
    void complete(const std::shared_ptr<TaskCore>& task, std::optional<NetError> error);
    void releaseSlot(TaskCore& task);
    void pumpWaiting();
    void armIdle(const std::shared_ptr<TaskCore>& task, double delay);
};

// Shared by the HttpTask handle, the group's live set, the client's running map and queued steps.
struct TaskCore : std::enable_shared_from_this<TaskCore> {
    std::shared_ptr<GroupCore> group;
    std::shared_ptr<HttpTaskDelegate> delegate;
    HttpRequest request;  // the current hop
    int hops = 0;

    // HttpTask writes these from any thread; curl callbacks read them to stop or pause at their
    // next call.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> suspendRequested{false};

    // Queue thread only.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string hostKey;
    bool holdsSlot = false;
    bool waiting = false;
    bool paused = false;
    bool completed = false;
    HttpResponse response;
    bool responseDelivered = false;
    std::optional<NetError> forced;           // why a callback stopped the hop
    std::optional<HttpRequest> nextRequest;   // a redirect the delegate accepted
    int64_t delivered = 0;
    // Queue uptime in seconds of the last received data, read by the idle timer.
    double lastActivity = 0;
    WorkItem idleTimer;
    WorkItem totalTimer;

    double now() const { return group->client->queue.clock().uptime(); }
    size_t onHeader(std::string_view line);
    size_t onData(const char* data, size_t length);
    bool prepareRedirect();
    void releaseEasy();
};

// ---- curl callbacks -------------------------------------------------------------------------

namespace {

// Curl reports which directions a socket needs. The first report registers a queue watch, later
// ones change its events, and CURL_POLL_REMOVE drops the watch. Readiness is translated back into
// CURL_CSELECT flags, with EPOLLERR or EPOLLHUP counted as an error.
int onSocket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    auto* client = static_cast<ClientCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
        client->watches.erase(socket);
        return 0;
    }
    uint32_t events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
    auto found = client->watches.find(socket);
    if (found != client->watches.end()) {
        found->second.modify(events);
        return 0;
    }
    Watch watch = client->queue.watch(socket, events, [client, socket](uint32_t ready) {
        int flags = 0;
        if (ready & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (ready & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (ready & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        client->socketAction(socket, flags);
    });
    client->watches.emplace(socket, std::move(watch));
    return 0;
}

// A timeoutMs of -1 means curl wants no timer, so only the cancel happens. Otherwise a value such
// as 250 becomes a 0.25 s queue timer that replaces the previous one.
int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* client = static_cast<ClientCore*>(userp);
    client->curlTimer.cancel();
    if (timeoutMs >= 0) {
        // curl must not be re-entered from this callback, so even "now" goes through the queue.
        client->curlTimer = client->queue.after(double(timeoutMs) / 1000.0, [client] {
            if (!client->closed) client->socketAction(CURL_SOCKET_TIMEOUT, 0);
        });
    }
    return 0;
}

// userp is the TaskCore registered as HEADERDATA. Returning fewer bytes than given makes curl end
// the hop with a write error.
size_t onHeaderLine(char* data, size_t size, size_t count, void* userp) {
    return static_cast<TaskCore*>(userp)->onHeader(std::string_view(data, size * count));
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
    return static_cast<TaskCore*>(userp)->onData(data, size * count);
}

}  // namespace

// Any curl step may finish transfers, so their results are collected straight away.
void ClientCore::socketAction(curl_socket_t socket, int flags) {
    int stillRunning = 0;
    curl_multi_socket_action(multi, socket, flags, &stillRunning);
    drainDone();
}

// Copying the task pointer keeps the task alive while finishHop erases it from running. Messages
// for handles no longer in running, such as aborted ones, are skipped.
void ClientCore::drainDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = running.find(message->easy_handle);
        if (found == running.end()) continue;
        std::shared_ptr<TaskCore> task = found->second;
        task->group->finishHop(task, message->data.result);
    }
}

void ClientCore::shutdown() {
    closed = true;
    curlTimer.cancel();
    // Moved out so that releaseEasy's erase from running does not touch the map being iterated.
    auto tasks = std::move(running);
    for (auto& [easy, task] : tasks) {
        {
            // No delegate call after the client is gone.
            std::lock_guard lock(task->group->delegateMutex);
            // Set under the delegate lock, so complete does nothing for this task afterwards and
            // no didComplete follows.
            task->completed = true;
        }
        task->idleTimer.cancel();
        task->totalTimer.cancel();
        task->releaseEasy();
        task->delegate.reset();
    }
    watches.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
}

// ---- one task ---------------------------------------------------------------------------------

void TaskCore::releaseEasy() {
    // Curl needs the handle removed from the multi before cleanup. Erasing the running entry drops
    // the client's reference, so callers hold their own. A second call finds nothing to release.
    if (easy) {
        auto client = group->client;
        if (client->multi) curl_multi_remove_handle(client->multi, easy);
        client->running.erase(easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
}

// Called for each header line of each response block, the status line and the closing blank line
// included. A status line starts a fresh response, so interim 1xx blocks leave nothing behind.
// "HTTP/1.1 204 No Content" gives 204, read from the three characters after the first space.
// Returning 0 stops the hop, and forced tells finishHop why.
size_t TaskCore::onHeader(std::string_view line) {
    if (cancelRequested.load() || group->isDead()) {
        forced = NetError{NetErrorKind::cancelled, 0};
        return 0;
    }
    if (line.substr(0, 5) == "HTTP/") {
        response = HttpResponse{};
        const size_t space = line.find(' ');
        if (space != std::string_view::npos) response.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return line.size();
    }
    if (trim(line).empty()) {
        if (response.status < 200) return line.size();  // an interim 1xx block; the real one follows
        response.url = request.url;
        // Content-Length counts only when there is no Transfer-Encoding, and only as a whole
        // non-negative decimal; "12abc" or "-1" leave expectedLength as it was.
        if (auto length = headerValue(response.headers, "Content-Length"); length && !headerValue(response.headers, "Transfer-Encoding")) {
            char* end = nullptr;
            const std::string text(*length);
            const long long value = std::strtoll(text.c_str(), &end, 10);
            if (end && *end == '\0' && value >= 0) response.expectedLength = value;
        }
        // When prepareRedirect answers false without setting forced, the delegate refused, and the
        // redirect goes on as the final response.
        if (isRedirectStatus(response.status) && headerValue(response.headers, "Location")) {
            if (prepareRedirect()) return 0;  // this hop ends here; the next starts when it has
            if (forced) return 0;
        }
        // Rejects from the header alone: a declared 5000 bytes against a maxLength of 4096 fails
        // as tooLarge before any body arrives.
        if (request.maxLength >= 0 && response.expectedLength > request.maxLength) {
            forced = NetError{NetErrorKind::tooLarge, 0};
            return 0;
        }
        bool proceed = true;
        // A dead group counts as a refusal.
        if (!group->callDelegate([&] { proceed = delegate->didReceiveResponse(response); })) proceed = false;
        responseDelivered = true;
        if (!proceed || cancelRequested.load()) {
            forced = NetError{NetErrorKind::cancelled, 0};
            return 0;
        }
        return line.size();
    }
    // Lines past 256 are dropped, and a line without a colon is ignored.
    if (response.headers.size() < kMaxResponseHeaders) {
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
        }
    }
    return line.size();
}

// Builds the next hop; answers true when the delegate accepted one, false when it refused (the
// redirect is then the final response) or a rule failed (forced is set).
bool TaskCore::prepareRedirect() {
    // hops counts followed redirects, so with maxRedirects set to 10 the eleventh redirect answer
    // fails.
    if (hops >= group->maxRedirects) {
        forced = NetError{NetErrorKind::tooManyRedirects, 0};
        return false;
    }
    const std::string_view location = *headerValue(response.headers, "Location");
    // A relative Location is resolved against the current URL.
    auto target = resolveLocation(request.url, location);
    auto scheme = target ? urlScheme(*target) : std::nullopt;
    if (scheme && !httpSchemeAllowed(request.origin, *scheme)) {
        forced = NetError{NetErrorKind::schemeRefused, 0};
        return false;
    }
    auto from = parseUrl(request.url);
    auto to = target ? parseUrl(*target) : std::nullopt;
    if (!target || !from || !to) {
        forced = NetError{NetErrorKind::badUrl, 0};
        return false;
    }
    HttpRequest next = request;
    next.url = *target;
    // 303 always becomes a bodiless GET, but 301 and 302 only do so when the request was a POST.
    // 307 and 308 keep the method and body, so a PUT answered with 302 stays a PUT.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == "POST")) {
        next.method = "GET";
        next.body.clear();
    }
    // A change of origin, or a downgrade from https to http, keeps only User-Agent.
    if (!sameOrigin(*from, *to) || (from->scheme == "https" && to->scheme == "http")) {
        stripHeadersForForeignHop(next.headers);
    }
    bool follow = false;
    // A dead group ends the task as cancelled instead of delivering the redirect.
    if (!group->callDelegate([&] { follow = delegate->willRedirect(response, next); })) {
        forced = NetError{NetErrorKind::cancelled, 0};
        return false;
    }
    if (!follow) return false;
    // The delegate may have rewritten the hop: the rules apply to what it made.
    auto editedScheme = urlScheme(next.url);
    if (editedScheme && !httpSchemeAllowed(request.origin, *editedScheme)) {
        forced = NetError{NetErrorKind::schemeRefused, 0};
        return false;
    }
    if (!parseUrl(next.url)) {
        forced = NetError{NetErrorKind::badUrl, 0};
        return false;
    }
    // Headers the delegate added pass the same checks as the first hop's; the dropped names are
    // not used here.
    sanitizeHeaders(next.headers);
    nextRequest = std::move(next);
    return true;
}

// Receives body chunks. A cancel or a dead group stops the hop, and a pending suspend pauses it.
size_t TaskCore::onData(const char* data, size_t length) {
    if (cancelRequested.load() || group->isDead()) {
        forced = NetError{NetErrorKind::cancelled, 0};
        return 0;
    }
    if (suspendRequested.load()) {
        // curl keeps this chunk and hands it over again after resume.
        paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // For example, with maxLength 1000 and 900 bytes delivered, a 200-byte chunk fails as tooLarge
    // and none of it reaches the delegate.
    if (request.maxLength >= 0 && delivered + int64_t(length) > request.maxLength) {
        forced = NetError{NetErrorKind::tooLarge, 0};
        return 0;
    }
    delivered += int64_t(length);
    lastActivity = now();
    group->callDelegate([&] { delegate->didReceiveData(std::span(reinterpret_cast<const uint8_t*>(data), length)); });
    return length;
}

// ---- the group --------------------------------------------------------------------------------

void GroupCore::begin(const std::shared_ptr<TaskCore>& task) {
    // Runs on the queue. Once the task is in live, each path here ends either in complete or in
    // enqueueHop.
    if (isDead()) {
        // Invalidated before it began: the task never runs, and it lets its delegate go, which may
        // hold what holds the task (a source element's transfer holds its task).
        task->completed = true;
        task->delegate.reset();
        return;
    }
    live.insert(task);
    if (client->closed) {
        complete(task, NetError{NetErrorKind::cancelled, 0});
        return;
    }
    if (task->cancelRequested.load()) {
        complete(task, NetError{NetErrorKind::cancelled, 0});
        return;
    }
    HttpRequest& request = task->request;
    // Headers are cleaned before the first hop; later hops are cleaned in prepareRedirect.
    sanitizeHeaders(request.headers);
    auto scheme = urlScheme(request.url);
    if (scheme && !httpSchemeAllowed(request.origin, *scheme)) {
        complete(task, NetError{NetErrorKind::schemeRefused, 0});
        return;
    }
    if (!parseUrl(request.url)) {
        complete(task, NetError{NetErrorKind::badUrl, 0});
        return;
    }
    // The total timer spans every hop and any wait for a slot. The weak pointer lets a finished
    // task go without waiting for the timer.
    if (request.totalTimeout > 0) {
        std::weak_ptr<TaskCore> weak = task;
        task->totalTimer = client->queue.after(request.totalTimeout, [weak] {
            if (auto t = weak.lock()) t->group->abort(t, NetError{NetErrorKind::timedOut, 0});
        });
    }
    enqueueHop(task);
}

void GroupCore::enqueueHop(const std::shared_ptr<TaskCore>& task) {
    // Recomputed for each hop because a redirect may move to another host. With perHostLimit 2 and
    // two hops running on "a.test:443", a third hop for that key waits.
    task->hostKey = hostKeyOf(task->request.url);
    if (perHostLimit > 0 && runningPerHost[task->hostKey] >= perHostLimit) {
        task->waiting = true;
        waiting.push_back(task);
        return;
    }
    launchHop(task);
}

void GroupCore::pumpWaiting() {
    // Scans the whole queue, so a task for a free host passes tasks held by a busy one, while
    // tasks of one host keep their order.
    for (auto it = waiting.begin(); it != waiting.end();) {
        const std::shared_ptr<TaskCore> task = *it;
        if (perHostLimit > 0 && runningPerHost[task->hostKey] >= perHostLimit) {
            ++it;
            continue;
        }
        it = waiting.erase(it);
        task->waiting = false;
        launchHop(task);
    }
}

void GroupCore::releaseSlot(TaskCore& task) {
    if (!task.holdsSlot) return;
    task.holdsSlot = false;
    // Erasing at 0 keeps the map from growing with every host ever seen.
    if (--runningPerHost[task.hostKey] <= 0) runningPerHost.erase(task.hostKey);
}

void GroupCore::armIdle(const std::shared_ptr<TaskCore>& task, double delay) {
    task->idleTimer.cancel();
    // An idleTimeout of 0 or less turns the check off.
    if (task->request.idleTimeout <= 0) return;
    std::weak_ptr<TaskCore> weak = task;
    task->idleTimer = client->queue.after(delay, [weak] {
        auto t = weak.lock();
        if (!t || t->completed) return;
        const double idle = t->request.idleTimeout;
        // A suspended task is waiting on its owner, not on the network.
        if (t->paused || t->suspendRequested.load()) {
            t->group->armIdle(t, idle);
            return;
        }
        // Rearms for the rest of the window. Take idle 30 with data last seen 12 s after arming:
        // the check at 30 s finds quiet 18 and waits 12 s more. If no data comes by then, quiet
        // reaches 30 and the task times out.
        const double quiet = t->now() - t->lastActivity;
        if (quiet >= idle) {
            t->group->abort(t, NetError{NetErrorKind::timedOut, 0});
        } else {
            t->group->armIdle(t, idle - quiet);
        }
    });
}

void GroupCore::launchHop(const std::shared_ptr<TaskCore>& task) {
    HttpRequest& request = task->request;
    CURL* easy = curl_easy_init();
    if (!easy) {
        complete(task, NetError{NetErrorKind::other, CURLE_OUT_OF_MEMORY});
        return;
    }
    // Per-hop state is reset because the same task runs again for each redirect.
    task->easy = easy;
    task->response = HttpResponse{};
    task->responseDelivered = false;
    task->forced.reset();
    task->nextRequest.reset();
    task->delivered = 0;
    task->paused = false;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, task.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects go through prepareRedirect instead, so each hop is checked and the delegate can
    // refuse it.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // An empty string asks curl to offer every encoding it supports and to decode the body, so
    // maxLength and delivered count decoded bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef ORBELINE_HONOUR_TEST_CA
    // Test builds trust one more authority, next to the system's.
    if (const char* testCa = std::getenv("OB_TEST_CA"); testCa && *testCa) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, testCa);
        curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
#endif
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(0.001, request.connectTimeout) * 1000));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, task.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, task.get());

    curl_slist* list = nullptr;
    for (const Header& header : request.headers) {
        // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");
    task->headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    if (request.range) {
        // First 100 and last 199 give "100-199"; without a last value the range stays open, as in
        // "100-".
        std::string range = std::to_string(request.range->first) + "-";
        if (request.range->last) range += std::to_string(*request.range->last);
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        // The size is set before COPYPOSTFIELDS so that curl copies exactly that many bytes, NULs
        // included. Because curl holds a copy, request.body may change on a later hop.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
        }
    }

    // The slot and the running entry are taken before the handle is added, so abort undoes both if
    // the add fails.
    task->holdsSlot = true;
    ++runningPerHost[task->hostKey];
    client->running.emplace(easy, task);
    task->lastActivity = task->now();
    armIdle(task, request.idleTimeout);
    if (curl_multi_add_handle(client->multi, easy) != CURLM_OK) {
        abort(task, NetError{NetErrorKind::other, 0});
    }
}

void GroupCore::finishHop(const std::shared_ptr<TaskCore>& task, CURLcode code) {
    long osErrno = 0;
    // The OS error is read before releaseEasy destroys the handle.
    if (task->easy) curl_easy_getinfo(task->easy, CURLINFO_OS_ERRNO, &osErrno);
    task->releaseEasy();
    releaseSlot(*task);
    task->idleTimer.cancel();
    // Waiting tasks are started before this task's outcome is decided, so a redirect hop may queue
    // behind them for its host.
    pumpWaiting();
    if (task->nextRequest && !task->cancelRequested.load()) {
        task->request = std::move(*task->nextRequest);
        task->nextRequest.reset();
        ++task->hops;
        enqueueHop(task);
        return;
    }
    // forced takes priority over curl's code, because a callback that returns 0 leaves curl
    // reporting only a write error.
    if (task->forced) {
        complete(task, task->forced);
    } else if (task->cancelRequested.load()) {
        complete(task, NetError{NetErrorKind::cancelled, 0});
    } else if (code == CURLE_OK) {
        complete(task, std::nullopt);
    } else {
        complete(task, mapCurlError(code, osErrno));
    }
}

// Used by timers, cancel and invalidateAndCancel. A task already completed is left alone, and one
// still waiting for a slot is taken out of the queue.
void GroupCore::abort(const std::shared_ptr<TaskCore>& task, std::optional<NetError> error) {
    if (task->completed) return;
    task->releaseEasy();
    releaseSlot(*task);
    if (task->waiting) {
        std::erase(waiting, task);
        task->waiting = false;
    }
    pumpWaiting();
    complete(task, error);
}

void GroupCore::complete(const std::shared_ptr<TaskCore>& task, std::optional<NetError> error) {
    if (task->completed) return;
    task->completed = true;
    task->idleTimer.cancel();
    task->totalTimer.cancel();
    // Once the group is dead, no didComplete is delivered. Dropping the delegate and erasing the
    // task from live release the group's references.
    callDelegate([&] { task->delegate->didComplete(error); });
    task->delegate.reset();
    live.erase(task);
}

}  // namespace detail

using detail::ClientCore;
using detail::GroupCore;
using detail::TaskCore;

// ---- public faces ---------------------------------------------------------------------------

HttpClient::HttpClient(SerialQueue& queue) : queue_(queue), core_(std::make_shared<ClientCore>(queue)) {
    // Curl gets raw pointers to the core. Groups share the core, so it outlives this object while
    // any group lives.
    detail::initCurlOnce();
    core_->multi = curl_multi_init();
    curl_multi_setopt(core_->multi, CURLMOPT_SOCKETFUNCTION, detail::onSocket);
    curl_multi_setopt(core_->multi, CURLMOPT_SOCKETDATA, core_.get());
    curl_multi_setopt(core_->multi, CURLMOPT_TIMERFUNCTION, detail::onTimer);
    curl_multi_setopt(core_->multi, CURLMOPT_TIMERDATA, core_.get());
}

HttpClient::~HttpClient() {
    // Shutdown touches curl state that belongs to the queue thread. It runs directly when the
    // caller is already on the queue; otherwise the destructor waits for it to run there.
    auto core = core_;
    if (queue_.isCurrent()) {
        core->shutdown();
    } else {
        queue_.sync([core] { core->shutdown(); });
    }
}

HttpGroup::HttpGroup(HttpClient& client, int perHostLimit, int maxRedirects)
    : core_(std::make_shared<GroupCore>()) {
    // Sharing the client core lets a group outlive the HttpClient object; tasks started after that
    // complete as cancelled in begin.
    core_->client = client.core_;
    core_->perHostLimit = perHostLimit;
    core_->maxRedirects = maxRedirects;
}

HttpGroup::~HttpGroup() { invalidateAndCancel(); }

HttpTask HttpGroup::start(HttpRequest request, std::shared_ptr<HttpTaskDelegate> delegate) {
    // Returns at once; begin and every delegate call happen later, on the queue thread.
    auto task = std::make_shared<TaskCore>();
    task->group = core_;
    task->delegate = std::move(delegate);
    task->request = std::move(request);
    core_->client->queue.async([task] { task->group->begin(task); });
    return HttpTask(task);
}

void HttpGroup::invalidateAndCancel() {
    {
        // dead is set synchronously under the delegate lock. If a delegate call is running on
        // another thread, this waits for it to end, and no call begins afterwards.
        std::lock_guard lock(core_->delegateMutex);
        if (core_->dead) return;
        core_->dead = true;
    }
    auto core = core_;
    // The aborts run on the queue, and since complete sees the group dead, their delegates get no
    // didComplete. live is copied because abort erases from it.
    core->client->queue.async([core] {
        if (core->client->closed) return;
        auto tasks = core->live;
        for (const auto& task : tasks) core->abort(task, NetError{NetErrorKind::cancelled, 0});
        core->live.clear();
        core->waiting.clear();
    });
}

void HttpTask::suspend() {
    if (!core_) return;
    // Set at once, so the write callback pauses on its next chunk even before the queued step
    // runs.
    core_->suspendRequested.store(true);
    auto task = core_;
    task->group->client->queue.async([task] {
        // Rechecked because a resume may have arrived before this step.
        if (task->completed || !task->easy || task->paused || !task->suspendRequested.load()) return;
        task->paused = true;
        curl_easy_pause(task->easy, CURLPAUSE_RECV);
    });
}

void HttpTask::resume() {
    if (!core_) return;
    core_->suspendRequested.store(false);
    auto task = core_;
    task->group->client->queue.async([task] {
        if (task->completed || !task->easy || !task->paused || task->suspendRequested.load()) return;
        task->paused = false;
        // The paused time is not counted as idle.
        task->lastActivity = task->now();
        // Unpausing may hand over the chunk curl held, through the write callback, right here.
        curl_easy_pause(task->easy, CURLPAUSE_CONT);
    });
}

void HttpTask::cancel() {
    if (!core_) return;
    // Callbacks see the flag at their next call; the queued abort ends the task without waiting
    // for one.
    core_->cancelRequested.store(true);
    auto task = core_;
    task->group->client->queue.async([task] {
        if (task->completed || task->group->client->closed) return;
        task->group->abort(task, NetError{NetErrorKind::cancelled, 0});
    });
}

}  // namespace ob::plat
