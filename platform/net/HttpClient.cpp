#include "platform/net/HttpClient.h"

#include <curl/curl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace ob::plat {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Header values may not break the request line structure.
bool safeHeader(const HttpHeader& header) {
    if (header.name.empty()) return false;
    for (const char c : header.name)
        if (c <= ' ' || c == ':' || c == 0x7f) return false;
    for (const char c : header.value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

NetError errorOf(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return {NetErrorKind::timedOut, code};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return {NetErrorKind::dns, code};
        case CURLE_COULDNT_CONNECT: return {NetErrorKind::refused, code};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return {NetErrorKind::tls, code};
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING: return {NetErrorKind::connectionLost, code};
        case CURLE_URL_MALFORMAT: return {NetErrorKind::badUrl, code};
        case CURLE_UNSUPPORTED_PROTOCOL: return {NetErrorKind::schemeRefused, code};
        default: return {NetErrorKind::other, code};
    }
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<Origin> origin;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(parsed, CURLUPART_HOST, &host, 0);
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        if (scheme && host) origin = Origin{scheme, host, port ? port : ""};
        for (char* part : {scheme, host, port}) curl_free(part);
    }
    curl_url_cleanup(parsed);
    if (origin) std::transform(origin->host.begin(), origin->host.end(), origin->host.begin(), ::tolower);
    return origin;
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<std::string> out;
    if (curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = text;
        curl_free(text);
    }
    curl_url_cleanup(parsed);
    return out;
}

}  // namespace

void setHeader(HeaderList& headers, std::string_view name, std::string_view value) {
    std::erase_if(headers, [&](const HttpHeader& h) { return sameName(h.name, name); });
    headers.push_back({std::string(name), std::string(value)});
}

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& header : headers)
        if (sameName(header.name, name)) return &header.value;
    return nullptr;
}

bool isRequestableUrl(std::string_view url) {
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    const std::string lower = [&] {
        std::string s(url.substr(0, 8));
        std::transform(s.begin(), s.end(), s.begin(), ::tolower);
        return s;
    }();
    return lower.starts_with("http://") || lower.starts_with("https://");
}

struct HttpGroupState {
    std::recursive_mutex lock;
    bool dead = false;
    int maxRedirects = 10;
    std::vector<std::weak_ptr<HttpTransfer>> transfers;
};

struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
    uint64_t id = 0;
    std::weak_ptr<HttpClient::Multi> multi;
    std::shared_ptr<HttpGroupState> group;
    std::shared_ptr<HttpTaskDelegate> delegate;
    HttpRequest request;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpResponse response;
    bool headerDone = false, redirecting = false, refused = false, paused = false, finished = false;
    bool pauseAfterChunk = false;
    int hops = 0;
    WorkItem idleTimer;
    std::optional<NetError> ownError;

    // Runs a delegate call unless the group was invalidated; the lock keeps invalidation from
    // slipping in while one runs.
    template <class F>
    bool deliver(F&& call) {
        std::lock_guard guard(group->lock);
        if (group->dead) return false;
        call();
        return true;
    }
};

struct HttpClient::Multi : std::enable_shared_from_this<HttpClient::Multi> {
    explicit Multi(SerialQueue& q) : queue(q) {}
    SerialQueue& queue;
    CURLM* multi = nullptr;
    std::map<curl_socket_t, Watch> watches;
    WorkItem timer;
    std::map<CURL*, std::shared_ptr<HttpTransfer>> running;
    uint64_t nextId = 1;

    void action(curl_socket_t socket, int flags) {
        int alive = 0;
        curl_multi_socket_action(multi, socket, flags, &alive);
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto found = running.find(message->easy_handle);
            if (found == running.end()) continue;
            auto transfer = found->second;
            finished(transfer, message->data.result);
        }
    }

    void detach(const std::shared_ptr<HttpTransfer>& transfer) {
        if (!transfer->easy) return;
        curl_multi_remove_handle(multi, transfer->easy);
        running.erase(transfer->easy);
        curl_easy_cleanup(transfer->easy);
        transfer->easy = nullptr;
        curl_slist_free_all(transfer->headerList);
        transfer->headerList = nullptr;
        transfer->idleTimer.cancel();
    }

    void complete(const std::shared_ptr<HttpTransfer>& transfer, std::optional<NetError> error) {
        detach(transfer);
        if (transfer->finished) return;
        transfer->finished = true;
        auto delegate = transfer->delegate;
        transfer->deliver([&] { delegate->didComplete(error); });
        transfer->delegate.reset();
    }

    void finished(const std::shared_ptr<HttpTransfer>& transfer, CURLcode code) {
        if (transfer->redirecting && !transfer->ownError) {
            redirect(transfer);
            return;
        }
        if (transfer->ownError) return complete(transfer, transfer->ownError);
        if (transfer->refused) return complete(transfer, NetError{NetErrorKind::cancelled, 0});
        if (code != CURLE_OK) return complete(transfer, errorOf(code));
        complete(transfer, std::nullopt);
    }

    void redirect(const std::shared_ptr<HttpTransfer>& transfer) {
        const std::string* location = findHeader(transfer->response.headers, "Location");
        std::optional<std::string> target =
            location ? resolve(transfer->response.url, trim(*location)) : std::nullopt;
        if (!target || !isRequestableUrl(*target))
            return complete(transfer, NetError{NetErrorKind::schemeRefused, 0});
        if (++transfer->hops > transfer->group->maxRedirects)
            return complete(transfer, NetError{NetErrorKind::tooManyRedirects, transfer->hops});
        HttpRequest next = transfer->request;
        next.url = *target;
        const auto from = originOf(transfer->request.url);
        const auto to = originOf(*target);
        const bool downgrade = from && to && from->scheme == "https" && to->scheme == "http";
        if (!from || !to || !(*from == *to) || downgrade) {
            // Only the User-Agent may cross to another origin or down from https.
            HeaderList kept;
            if (const std::string* agent = findHeader(next.headers, "User-Agent")) kept.push_back({"User-Agent", *agent});
            next.headers = kept;
        }
        bool follow = false;
        auto delegate = transfer->delegate;
        if (!transfer->deliver([&] { follow = delegate->willRedirect(transfer->response, next); })) return;
        if (!follow) return complete(transfer, NetError{NetErrorKind::cancelled, 0});
        detach(transfer);
        transfer->request = next;
        begin(transfer);
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<HttpTransfer*>(self);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            transfer->response.headers.clear();
            transfer->headerDone = false;
            const auto space = line.find(' ');
            transfer->response.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            return size * count;
        }
        const std::string text = trim(line);
        if (!text.empty()) {
            const auto colon = text.find(':');
            if (colon != std::string::npos)
                transfer->response.headers.push_back({trim(text.substr(0, colon)), trim(text.substr(colon + 1))});
            return size * count;
        }
        // The blank line after a header block. Interim answers (1xx) are skipped.
        if (transfer->response.status >= 100 && transfer->response.status < 200) return size * count;
        transfer->headerDone = true;
        const int status = transfer->response.status;
        if (status >= 300 && status < 400 && status != 304 && findHeader(transfer->response.headers, "Location")) {
            transfer->redirecting = true;
            return size * count;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        transfer->response.expectedLength = length;
        bool allow = false;
        auto delegate = transfer->delegate;
        if (!delegate || !transfer->deliver([&] { allow = delegate->didReceiveResponse(transfer->response); }))
            return 0;
        if (!allow) {
            transfer->refused = true;
            return 0;
        }
        return size * count;
    }

    static size_t onData(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<HttpTransfer*>(self);
        const size_t length = size * count;
        if (transfer->redirecting) return length;
        transfer->pauseAfterChunk = false;
        auto delegate = transfer->delegate;
        if (!delegate ||
            !transfer->deliver([&] { delegate->didReceiveData({reinterpret_cast<uint8_t*>(data), length}); }))
            return 0;
        if (transfer->finished || !transfer->easy) return 0;
        if (auto multi = transfer->multi.lock()) multi->armIdle(transfer->shared_from_this());
        if (transfer->pauseAfterChunk) {
            transfer->paused = true;
            transfer->idleTimer.cancel();
            curl_easy_pause(transfer->easy, CURLPAUSE_RECV);
        }
        return length;
    }

    void armIdle(const std::shared_ptr<HttpTransfer>& transfer) {
        transfer->idleTimer.cancel();
        if (transfer->request.idleTimeout <= 0 || transfer->paused) return;
        std::weak_ptr<HttpTransfer> weak = transfer;
        std::weak_ptr<Multi> self = weak_from_this();
        transfer->idleTimer = queue.after(transfer->request.idleTimeout, [weak, self] {
            auto transfer = weak.lock();
            auto multi = self.lock();
            if (!transfer || !multi || !transfer->easy || transfer->paused) return;
            multi->complete(transfer, NetError{NetErrorKind::timedOut, 0});
        });
    }

    void begin(const std::shared_ptr<HttpTransfer>& transfer) {
        HttpRequest& request = transfer->request;
        transfer->response = HttpResponse{};
        transfer->response.url = request.url;
        transfer->redirecting = false;
        transfer->headerDone = false;
        if (!isRequestableUrl(request.url)) return complete(transfer, NetError{NetErrorKind::badUrl, 0});
        CURL* easy = curl_easy_init();
        if (!easy) return complete(transfer, NetError{NetErrorKind::other, 0});
        transfer->easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef ORBELINE_HONOUR_TEST_CA
        if (const char* ca = std::getenv("OB_TEST_CA")) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
#endif
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeout * 1000));
        if (request.totalTimeout > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(request.totalTimeout * 1000));
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Multi::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Multi::onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.range) {
            const std::string range = std::to_string(request.range->offset) + "-" +
                                      (request.range->length > 0
                                           ? std::to_string(request.range->offset + request.range->length - 1)
                                           : std::string());
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        }
        for (const auto& header : request.headers) {
            if (!safeHeader(header)) continue;
            const std::string line = header.name + ": " + header.value;
            transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
        }
        if (!findHeader(request.headers, "Accept")) transfer->headerList = curl_slist_append(transfer->headerList, "Accept: */*");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
        running[easy] = transfer;
        armIdle(transfer);
        curl_multi_add_handle(multi, easy);
    }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
        auto* multi = static_cast<Multi*>(self);
        if (what == CURL_POLL_REMOVE) {
            multi->watches.erase(socket);
            return 0;
        }
        const uint32_t events = (what & CURL_POLL_IN ? uint32_t(EPOLLIN) : 0u) | (what & CURL_POLL_OUT ? uint32_t(EPOLLOUT) : 0u);
        auto found = multi->watches.find(socket);
        if (found != multi->watches.end() && found->second.modify(events)) return 0;
        std::weak_ptr<Multi> weak = multi->weak_from_this();
        multi->watches[socket] = multi->queue.watch(socket, events, [weak, socket](uint32_t ready) {
            auto self = weak.lock();
            if (!self) return;
            const int flags = (ready & EPOLLIN ? CURL_CSELECT_IN : 0) | (ready & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                              (ready & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
            self->action(socket, flags);
        });
        return 0;
    }

    static int onTimer(CURLM*, long timeoutMs, void* self) {
        auto* multi = static_cast<Multi*>(self);
        multi->timer.cancel();
        if (timeoutMs < 0) return 0;
        std::weak_ptr<Multi> weak = multi->weak_from_this();
        auto fire = [weak] {
            if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
        };
        multi->timer = multi->queue.after(double(timeoutMs) / 1000.0, fire);
        return 0;
    }
};

HttpClient::HttpClient(SerialQueue& queue) : queue_(queue), multi_(std::make_shared<Multi>(queue)) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    multi_->multi = curl_multi_init();
    curl_multi_setopt(multi_->multi, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(multi_->multi, CURLMOPT_SOCKETDATA, multi_.get());
    curl_multi_setopt(multi_->multi, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(multi_->multi, CURLMOPT_TIMERDATA, multi_.get());
}

HttpClient::~HttpClient() {
    auto multi = multi_;
    auto teardown = [multi] {
        for (auto& [easy, transfer] : std::map(multi->running)) multi->detach(transfer);
        multi->watches.clear();
        multi->timer.cancel();
        curl_multi_cleanup(multi->multi);
        multi->multi = nullptr;
    };
    if (queue_.isCurrent()) teardown();
    else queue_.sync(teardown);
}

HttpGroup::HttpGroup(HttpClient& client, int maxRedirects)
    : client_(client), state_(std::make_shared<HttpGroupState>()) {
    state_->maxRedirects = maxRedirects;
}

HttpGroup::~HttpGroup() { invalidateAndCancel(); }

HttpTask HttpGroup::start(HttpRequest request, std::shared_ptr<HttpTaskDelegate> delegate) {
    auto transfer = std::make_shared<HttpTransfer>();
    transfer->multi = client_.multi_;
    transfer->group = state_;
    transfer->delegate = std::move(delegate);
    transfer->request = std::move(request);
    {
        std::lock_guard guard(state_->lock);
        std::erase_if(state_->transfers, [](const auto& weak) { return weak.expired(); });
        state_->transfers.push_back(transfer);
        if (state_->dead) return HttpTask(transfer);
    }
    std::weak_ptr<HttpClient::Multi> weak = client_.multi_;
    client_.queue().async([weak, transfer] {
        auto multi = weak.lock();
        if (!multi || !multi->multi) return;
        transfer->id = multi->nextId++;
        {
            std::lock_guard guard(transfer->group->lock);
            if (transfer->group->dead) return;
        }
        multi->begin(transfer);
    });
    return HttpTask(transfer);
}

void HttpGroup::invalidateAndCancel() {
    std::vector<std::shared_ptr<HttpTransfer>> transfers;
    {
        std::lock_guard guard(state_->lock);
        if (state_->dead) return;
        state_->dead = true;
        for (auto& weak : state_->transfers)
            if (auto transfer = weak.lock()) transfers.push_back(transfer);
    }
    std::weak_ptr<HttpClient::Multi> weak = client_.multi_;
    // curl forbids removing a handle from inside its callbacks, so the handles go in a later turn.
    client_.queue().async([weak, transfers] {
        auto multi = weak.lock();
        if (!multi) return;
        for (auto& transfer : transfers) {
            multi->detach(transfer);
            transfer->finished = true;
            transfer->delegate.reset();
        }
    });
}

uint64_t HttpTask::id() const { return transfer_ ? transfer_->id : 0; }

void HttpTask::suspend() {
    if (!transfer_) return;
    auto transfer = transfer_;
    auto multi = transfer->multi.lock();
    if (!multi) return;
    auto apply = [transfer] {
        if (!transfer->easy || transfer->paused) return;
        transfer->pauseAfterChunk = true;
        transfer->paused = true;
        transfer->idleTimer.cancel();
        curl_easy_pause(transfer->easy, CURLPAUSE_RECV);
    };
    if (multi->queue.isCurrent()) apply();
    else multi->queue.async(apply);
}

void HttpTask::resume() {
    if (!transfer_) return;
    auto transfer = transfer_;
    auto multi = transfer->multi.lock();
    if (!multi) return;
    auto apply = [transfer, multi] {
        transfer->pauseAfterChunk = false;
        if (!transfer->easy || !transfer->paused) return;
        transfer->paused = false;
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        multi->armIdle(transfer);
    };
    if (multi->queue.isCurrent()) apply();
    else multi->queue.async(apply);
}

void HttpTask::cancel() {
    if (!transfer_) return;
    auto transfer = transfer_;
    auto multi = transfer->multi.lock();
    if (!multi) return;
    // Completes in a later turn: curl forbids removing a handle from inside its callbacks.
    multi->queue.async([transfer, multi] { multi->complete(transfer, NetError{NetErrorKind::cancelled, 0}); });
}

}  // namespace ob::plat
