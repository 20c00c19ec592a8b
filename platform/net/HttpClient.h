// HTTP(S) transfers on curl's multi interface, driven by one SerialQueue's epoll: every
// delegate call runs on that queue. Redirects are followed here, one hop at a time, so the
// owner can rewrite or refuse each; caller headers never follow a hop to another origin or
// from https down to http.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exec/SerialQueue.h"
#include "platform/net/NetError.h"

namespace ob::plat {

struct HttpHeader {
    std::string name, value;
    bool operator==(const HttpHeader&) const = default;
};
using HeaderList = std::vector<HttpHeader>;

// Sets a field, replacing every earlier one of that name (names compare without case).
void setHeader(HeaderList&, std::string_view name, std::string_view value);
const std::string* findHeader(const HeaderList&, std::string_view name);

struct ByteRange {
    int64_t offset = 0, length = 0;  // length 0: to the end
};

struct HttpRequest {
    std::string url, method = "GET";
    HeaderList headers;
    std::optional<ByteRange> range;
    double connectTimeout = 10, idleTimeout = 10, totalTimeout = 0;
};

struct HttpResponse {
    int status = 0;
    HeaderList headers;
    int64_t expectedLength = -1;
    std::string url;
};

class HttpTaskDelegate {
public:
    virtual ~HttpTaskDelegate() = default;
    // May edit next; false refuses the hop and the task completes cancelled.
    virtual bool willRedirect(const HttpResponse&, HttpRequest& next) = 0;
    // false cancels the task.
    virtual bool didReceiveResponse(const HttpResponse&) = 0;
    virtual void didReceiveData(std::span<const uint8_t>) = 0;
    virtual void didComplete(std::optional<NetError>) = 0;
};

class HttpClient;
struct HttpTransfer;
struct HttpGroupState;

// A handle on one transfer; copies name the same transfer.
class HttpTask {
public:
    HttpTask() = default;
    // A parked chunk counts as delivered; suspending from inside didReceiveData holds the next.
    void suspend();
    void resume();
    void cancel();
    uint64_t id() const;
    bool valid() const { return transfer_ != nullptr; }
    bool operator==(const HttpTask& other) const { return transfer_ == other.transfer_; }

private:
    friend class HttpGroup;
    explicit HttpTask(std::shared_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
    std::shared_ptr<HttpTransfer> transfer_;
};

class HttpClient {
public:
    explicit HttpClient(SerialQueue&);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    SerialQueue& queue() { return queue_; }

    struct Multi;  // the curl multi handle and its queue registrations

private:
    friend class HttpGroup;
    SerialQueue& queue_;
    std::shared_ptr<Multi> multi_;
};

// One group of transfers that end together, like an ephemeral URL session.
class HttpGroup {
public:
    explicit HttpGroup(HttpClient&, int maxRedirects = 10);
    ~HttpGroup();
    // Any thread; the transfer begins on the client's queue.
    HttpTask start(HttpRequest, std::shared_ptr<HttpTaskDelegate>);
    // Any thread: no delegate call begins after it returns.
    void invalidateAndCancel();

private:
    HttpClient& client_;
    std::shared_ptr<HttpGroupState> state_;
};

// Whether an address may be requested at all: http or https, no control characters, spaces
// or DEL anywhere in it.
bool isRequestableUrl(std::string_view url);

}  // namespace ob::plat
