// One preview grab as the loader's inputs see it (HTTP, HLS and UDP files share it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/UdpReceiver.h"
#include "platform/exec/WorkItem.h"
#include "platform/net/StreamConnection.h"
#include "previews/PreviewLoader.h"

namespace ob {

struct PreviewLoader::Job {
    uint64_t id = 0;
    Channel channel;
    int size = 384;
    double started = 0;  // uptime seconds
    plat::HttpTask task;
    uint64_t transfer = 0;  // the token of the running transfer, 0 when none
    std::shared_ptr<HostRewrite::Trail> trail;
    Grab grab;
    std::optional<std::string> playlist;
    int depth = 0;
    int64_t bytes = 0;
    int64_t budget = kLiveBudget;
    bool live = true;
    std::string firstUrl;     // the first address the current transfer asked for
    std::string responseUrl;  // the address that answered it
    PreviewResult result;
    // A UDP grab: its receiver, whether it waits for or holds the one UDP slot, when it began.
    std::shared_ptr<UdpReceiver> udp;
    bool udpQueued = false, udpHolding = false;
    double udpStarted = 0;
    plat::WorkItem udpTimer;
    // A pull grab: its connection (only the one of the current token counts), redirects so far.
    std::shared_ptr<plat::StreamConnection> connection;
    uint64_t pullToken = 0;
    int redirects = 0;
    plat::WorkItem pullTimer;
};

}  // namespace ob
