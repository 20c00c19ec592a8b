// Hand-made transport-stream packets for tests: PAT, PMT and PES packets with chosen fields.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace tspackets {

using Bytes = std::vector<uint8_t>;

struct EsEntry {
    uint8_t streamType = 0;
    uint16_t pid = 0;
    Bytes descriptors;
};

// Continuity counters per PID, so consecutive calls produce a clean stream.
class Writer {
public:
    // One PAT naming a single programme whose PMT is on pmtPid.
    Bytes pat(uint16_t pmtPid, uint16_t programNumber = 1);
    Bytes pmt(uint16_t pmtPid, uint8_t version, const std::vector<EsEntry>& streams, Bytes programInfo = {},
              uint16_t pcrPid = 0x100);
    // One PES in as many packets as needed. A negative pts/dts is left out. lengthField < 0 writes the
    // real length (0 when it does not fit in 16 bits), otherwise the given value.
    Bytes pes(uint16_t pid, uint8_t streamId, int64_t pts, int64_t dts, const Bytes& payload, int lengthField = -1);
    // A single packet carrying the payload bytes as they are (stuffed to 188 with an adaptation field).
    Bytes raw(uint16_t pid, bool unitStart, const Bytes& payload);
    // The next continuity counter the writer would use for this PID; set() overrides it.
    uint8_t& counter(uint16_t pid) { return counters_[pid]; }

private:
    Bytes section_packets(uint16_t pid, const Bytes& section);
    std::map<uint16_t, uint8_t> counters_;
};

// ISO 639 language descriptor.
Bytes language_descriptor(const char* code);
// A 33-bit timestamp field as in a PES header, with the given 4-bit prefix.
void put_timestamp(Bytes& out, uint8_t prefix, int64_t value);

}  // namespace tspackets
