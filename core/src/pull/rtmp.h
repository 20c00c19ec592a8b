// RTMP/RTMPS pull client over a connection the caller carries: handshake, chunk stream,
// commands, and media messages handed to the FLV tag parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "demux/flv.h"
#include "pull/rtmp_amf.h"

namespace rtmp {

enum class State : uint8_t { Handshake = 0, Commands = 1, Playing = 2, Ended = 3, Failed = 4 };

struct ChunkStream {
    uint32_t id = 0;
    uint32_t timestamp = 0;
    uint32_t timestampDelta = 0;
    uint32_t messageLength = 0;
    uint8_t typeId = 0;
    uint8_t messageStreamId[4] = {};
    bool extendedTimestamp = false;
    std::vector<uint8_t> message;
};

struct Session {
    flv::Demuxer media;
    std::string errorText;
    std::string app, tcUrl, streamName;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    std::map<uint32_t, ChunkStream> chunkStreams;
    uint64_t incomingChunkSize = 128;
    uint64_t bytesReceived = 0;
    uint64_t bytesAcknowledged = 0;
    uint64_t windowAckSize = 2500000;
    uint32_t messageStreamId = 0;
    State state = State::Handshake;
};

// Parses an rtmp:// or rtmps:// address (scheme in any case) and queues C0 and C1.
std::optional<Session> session_new(std::string_view address);

// The input step of the connection pump.
void feed(Session& session, std::span<const uint8_t> bytes);

void send_message(Session& session, uint32_t chunkStreamId, uint8_t typeId, uint32_t messageStreamId,
                  std::span<const uint8_t> payload);
void send_command(Session& session, uint32_t messageStreamId, std::string_view name,
                  const std::vector<AmfValue>& arguments, double transactionId);
void on_command(Session& session, std::span<const uint8_t> payload);
void fail(Session& session, std::string_view text);

}  // namespace rtmp
