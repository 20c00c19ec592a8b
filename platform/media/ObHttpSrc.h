// "obhttpsrc": the only source element the system player admits. It fetches http and https
// addresses on HttpClient (the "orbeline.net" queue), seeks by Range and sends the request
// options of the pipeline that owns it on every request. Internal to SystemPlayer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/HttpTypes.h"
#include "platform/net/NetError.h"

typedef struct _GstElement GstElement;

namespace ob::plat {

// What every request of one item carries, and what its transfers report back.
struct RequestContext {
    std::string userAgent;
    HeaderList headers;

    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> receivingNs{0};  // time spent with a transfer open

    // The first failure of a transfer, for the item's error.
    std::mutex lock;
    std::optional<NetError> net;
    int status = 0;
};

// Registers the element once, ranked above every other http source.
void registerObHttpSrc();
// Hands the item's request options to a pipeline; its obhttpsrc elements find them there.
void setRequestContext(GstElement* pipeline, std::shared_ptr<RequestContext> context);
bool isObHttpSrc(GstElement* element);
// Requests started by every obhttpsrc of the process.
int64_t obHttpSrcRequests();

}  // namespace ob::plat
