// The UDP side of one RTSP-over-UDP attempt: an RTP/RTCP socket pair per track, the pinhole
// packets towards the server's ports, and a receive thread that hands the RTP datagrams to the
// engine in batches (per datagram: track index, 16-bit big-endian length, the datagram).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace ob {

class RtspUdp : public std::enable_shared_from_this<RtspUdp> {
public:
    // What ended the receive thread: a socket error (with its message), or no datagram for the
    // idle limit (`got`: some had arrived before).
    struct Failure {
        enum Kind { open, idle } kind;
        std::string message;
        bool got = false;
    };
    using Deliver = std::function<void(std::vector<uint8_t> batch)>;
    using Fail = std::function<void(Failure)>;

    // `count` socket pairs, or nothing (and no socket left open) when any pair cannot be opened.
    static std::shared_ptr<RtspUdp> open(size_t count);
    ~RtspUdp();
    RtspUdp(const RtspUdp&) = delete;
    RtspUdp& operator=(const RtspUdp&) = delete;

    // The local RTP port of each pair, in track order.
    const std::vector<uint16_t>& ports() const { return ports_; }

    // Starts the thread "orbeline.rtsp-udp"; both closures run on it. The thread keeps this
    // object alive until it ends, then closes the sockets.
    void start(Deliver deliver, Fail failure, double idleSeconds);
    // The pinhole packets of the pair whose RTP port is `port`; a server port of 0 is skipped.
    // From then on that pair takes datagrams only from this address (and from serverRtp when
    // it is given): others could steer the track's sequence numbers and stop its media.
    void punch(uint16_t port, const in6_addr& address, uint16_t serverRtp, uint16_t serverRtcp);
    // The thread notices within 0.5 s, ends without reporting and closes the sockets.
    void cancel();
    void close();
    bool cancelled();
    // a.b.c.d as ::ffff:a.b.c.d, for the dual-stack sockets.
    static in6_addr mappedAddress(in_addr address);

    // Appends one datagram's record to a batch (nothing for an empty datagram).
    static void appendRecord(std::vector<uint8_t>& batch, uint8_t track, const uint8_t* datagram, size_t length);

private:
    RtspUdp() = default;
    void receiveLoop(const Deliver& deliver, const Fail& failure, double idleSeconds);

    struct Pair {
        plat::UniqueFd rtp, rtcp;
    };
    // The sender a pair accepts; none before its punch.
    struct Sender {
        in6_addr address{};
        uint16_t port = 0;  // 0: any port of that address
    };
    static bool accepts(const std::optional<Sender>& sender, const sockaddr_in6& from);
    std::vector<std::optional<Sender>> senders_;  // guarded by lock_
    std::vector<Pair> pairs_;
    std::vector<uint16_t> ports_;
    std::mutex lock_;
    bool cancelled_ = false;
    bool closed_ = false;
};

}  // namespace ob
