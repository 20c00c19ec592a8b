// The fast-channel-change start of a multicast reception: asks the channel's FCC server for a
// unicast burst from a recent keyframe, delivers it, joins the group meanwhile and switches to
// the group's datagrams without a gap or a repeat; then hands the joined socket back to the
// receiver. The protocol itself is the core's (an FCC session); this drives its sockets and
// clock on the receiver's thread, blocking it until the phase ends.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/UdpReceiver.h"
#include "orbeline/ffi.h"

namespace ob {

class FccPhase {
public:
    // Takes ownership of the session. Times are whole milliseconds of system uptime.
    FccPhase(FccSession* session, UdpReceiver::Source source, UdpReceiver::Shared& receiver, int64_t idleLimitMs,
             UdpReceiver::Deliver deliver, int64_t eagerMs, int64_t startMs);
    ~FccPhase();
    FccPhase(const FccPhase&) = delete;
    FccPhase& operator=(const FccPhase&) = delete;

    // The joined multicast socket, or the failure that ends the reception ("已取消" when the
    // receiver was cancelled). Every other socket of the phase is closed and the session released.
    std::variant<plat::UniqueFd, UdpReceiver::Failure> run();

private:
    using Answer = std::variant<plat::UniqueFd, UdpReceiver::Failure>;

    bool openSockets(const plat::udp::Interface& interface);
    // Sends the packets of a core answer and answers its object (nothing when it is none);
    // the answer is released either way.
    std::optional<nlohmann::json> read(char* answer);
    void sendPackets(const nlohmann::json& answer);
    void apply(char* answer, int64_t now);
    void drain(int fd, bool fromServerSocket);
    int64_t now() const;
    void onServerDatagram(std::span<const uint8_t> datagram, int64_t now);
    void onMulticast(std::span<const uint8_t> datagram, int64_t now);
    void switchToMulticast(int64_t now);
    void append(std::span<const uint8_t> datagram, int64_t now);
    void flush(int64_t now);
    Answer finish();
    void leave();
    void tickIfDue(int64_t now);

    FccSession* session_;
    const UdpReceiver::Source source_;
    UdpReceiver::Shared& receiver_;
    const int64_t idleLimit_;
    const UdpReceiver::Deliver deliver_;
    const int64_t eagerMs_;

    plat::UniqueFd sig_, med_, mc_;
    // Where the server speaks from: the source text's server, then the address of the core's
    // latest datagram to it (replies may move it). Nothing else reaches the session.
    in_addr server_{};
    bool freed_ = false;
    std::string state_ = "wait";
    int64_t deadline_ = -1;
    int64_t lastMedia_ = -1;
    int64_t lastAny_;
    const int64_t t0_;
    std::optional<UdpReceiver::Failure> failure_;
    int lastU_ = -1;
    int firstM_ = -1;
    int64_t firstMAt_ = 0;
    bool firstSent_ = false;
    std::deque<std::vector<uint8_t>> pending_;
    size_t pendingBytes_ = 0;
    int cut_ = -1;
    int64_t cutAt_ = 0;
    bool done_ = false;
    std::vector<uint8_t> batch_;
    int64_t lastDeliver_;
};

}  // namespace ob
