#include "network/NetQueue.h"

namespace ob {

// The queue and its client live as long as the process and are never torn down: logo and probe
// work may still be running on the queue when the process exits, and a client destroyed under
// it would be used after it was freed.
plat::SerialQueue& netQueue() {
    static plat::SerialQueue& queue = *new plat::SerialQueue("orbeline.net", plat::Priority::userInitiated);
    return queue;
}

plat::HttpClient& netHttp() {
    static plat::HttpClient& client = *new plat::HttpClient(netQueue());
    return client;
}

}  // namespace ob
