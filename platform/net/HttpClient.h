// HTTP on libcurl's multi interface, driven by one SerialQueue: curl's sockets are watches on
// the queue's epoll and its timer a queue timer, so every delegate call runs on that queue.
// Redirects are followed by the group itself, hop by hop, under the address and header rules.
// No cookies are kept and nothing is cached.
#pragma once

#include "platform/exec/SerialQueue.h"
#include "platform/net/HttpTypes.h"
#include "platform/net/NetError.h"

#include <memory>
#include <optional>
#include <span>

namespace ob::plat {

// The calls a task makes to its owner, all on the client's queue, in this order: willRedirect
// for each hop, didReceiveResponse once for the final response, didReceiveData for each chunk,
// didComplete exactly once (unless the group was invalidated first).
class HttpTaskDelegate {
public:
    virtual ~HttpTaskDelegate() = default;
    // May edit the next request (address, headers); false refuses the hop, which completes the
    // task with the redirect response as its final response.
    virtual bool willRedirect(const HttpResponse&, HttpRequest&) { return true; }
    // false cancels the task: didComplete follows with kind cancelled.
    virtual bool didReceiveResponse(const HttpResponse&) { return true; }
    virtual void didReceiveData(std::span<const uint8_t>) {}
    // nullopt for success.
    virtual void didComplete(std::optional<NetError>) {}
};

namespace detail {
struct ClientCore;
struct GroupCore;
struct TaskCore;
}  // namespace detail

// A handle on a started task; copies refer to the same task. Callable from any thread.
class HttpTask {
public:
    HttpTask() = default;
    explicit HttpTask(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

    // Stops reading: chunks already handed over count as delivered, the next wait for the
    // task's idle time-out begins at resume().
    void suspend();
    void resume();
    // Completes the task with kind cancelled (unless it completed already).
    void cancel();
    bool valid() const { return core_ != nullptr; }

private:
    std::shared_ptr<detail::TaskCore> core_;
};

class HttpClient {
public:
    explicit HttpClient(SerialQueue& queue);
    // Ends every transfer without further delegate calls. Must not run on a queue thread other
    // than the client's own.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    SerialQueue& queue() const { return queue_; }

private:
    friend class HttpGroup;
    SerialQueue& queue_;
    std::shared_ptr<detail::ClientCore> core_;
};

// One ephemeral session: its own per-host limit and redirect cap; tasks share the client's
// connections.
class HttpGroup {
public:
    HttpGroup(HttpClient& client, int perHostLimit = 0, int maxRedirects = 10);
    ~HttpGroup();  // invalidates and cancels
    HttpGroup(const HttpGroup&) = delete;
    HttpGroup& operator=(const HttpGroup&) = delete;

    HttpTask start(HttpRequest request, std::shared_ptr<HttpTaskDelegate> delegate);
    // Any thread. After it returns no delegate call of this group begins; transfers end soon after.
    void invalidateAndCancel();

private:
    std::shared_ptr<detail::GroupCore> core_;
};

}  // namespace ob::plat
