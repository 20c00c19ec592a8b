#include "previews/NetQueue.h"

namespace ob {

plat::SerialQueue& netQueue() {
    static plat::SerialQueue queue("orbeline.net", plat::Priority::userInitiated);
    return queue;
}

plat::HttpClient& netHttp() {
    // Made after the queue, so it ends first at exit.
    static plat::HttpClient client(netQueue());
    return client;
}

}  // namespace ob
