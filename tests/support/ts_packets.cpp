/*
 * Builds MPEG transport stream packets by hand. pat and pmt lay out a PSI section, finish_section
 * fills in its length and appends the MPEG CRC-32, and section_packets splits the section behind a
 * pointer field into 188-byte packets; pes builds a PES header with optional timestamps and splits
 * it the same way. Every packet goes through raw, which keeps one continuity counter per PID in
 * counters_, so the calls on one Writer must come in the order their packets are meant to appear.
 */
#include "ts_packets.h"

#include <algorithm>

namespace tspackets {
namespace {

uint32_t crc32_mpeg(const Bytes& data) {
    // An MSB-first CRC-32 with polynomial 0x04C11DB7, starting from all ones and with no final
    // inversion, which is the variant PSI sections carry.
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= uint32_t(byte) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

void finish_section(Bytes& section) {
    // section_length counts the bytes after the first three and includes the four CRC bytes
    // appended below; e.g. a 12-byte PAT gets 12 - 3 + 4 = 13.
    const size_t length = section.size() - 3 + 4;
    section[1] = uint8_t(0xB0 | (length >> 8 & 0x0F));
    section[2] = uint8_t(length & 0xFF);
    // The CRC covers the whole section after the length has been filled in, so the length must be
    // written first.
    const uint32_t crc = crc32_mpeg(section);
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(uint8_t(crc >> shift));
}

}  // namespace

void put_timestamp(Bytes& out, uint8_t prefix, int64_t v) {
    // The 33-bit value is split into 3, 15 and 15 bits, with a marker bit of 1 after each group;
    // bits 32 to 30 share the first byte with the 4-bit prefix.
    out.push_back(uint8_t(prefix << 4 | (v >> 29 & 0x0E) | 1));
    out.push_back(uint8_t(v >> 22));
    out.push_back(uint8_t((v >> 14 & 0xFE) | 1));
    out.push_back(uint8_t(v >> 7));
    out.push_back(uint8_t((v << 1 & 0xFE) | 1));
}

Bytes language_descriptor(const char* code) {
    // Only the first three characters of code are read; the final 0 is the audio type byte.
    return {0x0A, 4, uint8_t(code[0]), uint8_t(code[1]), uint8_t(code[2]), 0};
}

Bytes Writer::raw(uint16_t pid, bool unitStart, const Bytes& payload) {
    Bytes packet(188, 0xFF);
    packet[0] = 0x47;
    packet[1] = uint8_t((unitStart ? 0x40 : 0) | (pid >> 8 & 0x1F));
    packet[2] = uint8_t(pid);
    // counters_[pid] creates a zero counter on first use, so each new PID starts at 0.
    uint8_t& cc = counters_[pid];
    // Payload bytes beyond 184 are dropped; section_packets and pes split their data before
    // calling.
    const size_t n = std::min<size_t>(payload.size(), 184);
    if (n == 184) {
        packet[3] = uint8_t(0x10 | cc);
        std::copy_n(payload.begin(), n, packet.begin() + 4);
    } else {
        packet[3] = uint8_t(0x30 | cc);
        // A shorter payload is pushed to the packet's end by an adaptation field whose length byte
        // sits at packet[4]; the bytes between stay 0xFF stuffing. E.g. a 183-byte payload gives
        // adaptation 0, with only the length byte.
        const size_t adaptation = 183 - n;  // length byte not counted
        packet[4] = uint8_t(adaptation);
        if (adaptation > 0) packet[5] = 0x00;  // no flags
        std::copy_n(payload.begin(), n, packet.begin() + 5 + adaptation);
    }
    // The counter advances on every packet and wraps from 15 to 0.
    cc = uint8_t((cc + 1) & 0x0F);
    return packet;
}

Bytes Writer::section_packets(uint16_t pid, const Bytes& section) {
    Bytes out;
    // Pointer field 0 puts the section right after it in the first packet, and only that packet
    // carries the unit-start flag.
    Bytes first{0x00};  // pointer field
    first.insert(first.end(), section.begin(), section.end());
    for (size_t at = 0; at < first.size(); at += 184) {
        const Bytes part(first.begin() + at, first.begin() + std::min(first.size(), at + 184));
        const Bytes packet = raw(pid, at == 0, part);
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

Bytes Writer::pat(uint16_t pmtPid, uint16_t programNumber) {
    Bytes s{0x00, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00};
    s.push_back(uint8_t(programNumber >> 8));
    s.push_back(uint8_t(programNumber));
    s.push_back(uint8_t(0xE0 | pmtPid >> 8));
    s.push_back(uint8_t(pmtPid));
    finish_section(s);
    return section_packets(0, s);
}

Bytes Writer::pmt(uint16_t pmtPid, uint8_t version, const std::vector<EsEntry>& streams, Bytes programInfo, uint16_t pcrPid) {
    // version is masked to 5 bits and placed just above the current_next bit.
    Bytes s{0x02, 0, 0, 0x00, 0x01, uint8_t(0xC1 | (version & 0x1F) << 1), 0x00, 0x00, uint8_t(0xE0 | pcrPid >> 8), uint8_t(pcrPid)};
    s.push_back(uint8_t(0xF0 | programInfo.size() >> 8));
    s.push_back(uint8_t(programInfo.size()));
    s.insert(s.end(), programInfo.begin(), programInfo.end());
    for (const EsEntry& e : streams) {
        s.push_back(e.streamType);
        s.push_back(uint8_t(0xE0 | e.pid >> 8));
        s.push_back(uint8_t(e.pid));
        s.push_back(uint8_t(0xF0 | e.descriptors.size() >> 8));
        s.push_back(uint8_t(e.descriptors.size()));
        s.insert(s.end(), e.descriptors.begin(), e.descriptors.end());
    }
    finish_section(s);
    return section_packets(pmtPid, s);
}

Bytes Writer::pes(uint16_t pid, uint8_t streamId, int64_t pts, int64_t dts, const Bytes& payload, int lengthField) {
    Bytes header{0x00, 0x00, 0x01, streamId, 0, 0, 0x80, 0x00, 0x00};
    Bytes times;
    if (pts >= 0 && dts >= 0) {
        header[7] = 0xC0;
        put_timestamp(times, 3, pts);
        put_timestamp(times, 1, dts);
    } else if (pts >= 0) {
        header[7] = 0x80;
        put_timestamp(times, 2, pts);
    }
    header[8] = uint8_t(times.size());
    header.insert(header.end(), times.begin(), times.end());
    // The PES length counts the bytes after the first six; e.g. with a PTS only and a 100-byte
    // payload it is 9 + 5 - 6 + 100 = 108.
    size_t length = header.size() - 6 + payload.size();
    // A non-negative lengthField is written as given, truncated to 16 bits.
    if (lengthField >= 0) length = size_t(lengthField);
    else if (length > 0xFFFF) length = 0;
    header[4] = uint8_t(length >> 8);
    header[5] = uint8_t(length);
    Bytes whole = header;
    whole.insert(whole.end(), payload.begin(), payload.end());

    Bytes out;
    for (size_t at = 0; at < whole.size(); at += 184) {
        const Bytes part(whole.begin() + at, whole.begin() + std::min(whole.size(), at + 184));
        const Bytes packet = raw(pid, at == 0, part);
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

}  // namespace tspackets
