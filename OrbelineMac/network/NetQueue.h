// The process's "orbeline.net" queue and its HTTP client: logos and latency probes run their
// transfers there.
#pragma once

#include "platform/exec/SerialQueue.h"
#include "platform/net/HttpClient.h"

namespace ob {

plat::SerialQueue& netQueue();
plat::HttpClient& netHttp();

}  // namespace ob
