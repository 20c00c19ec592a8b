/*
 * Builds PGS subtitle test data. A display set is a list of segments (composition, window,
 * palette, objects, end) with fixed pictures, all sharing one pts. The sets can be laid out as a
 * .sup file, as a transport stream of their own, as an extra track spliced into an ffmpeg-made
 * transport stream, or handed to ffmpeg as a .sup to encode DVB subtitles. with_pgs_track walks
 * its input 188 bytes at a time. It finds the PMT through the PAT, replaces each PMT with one that
 * lists the added stream, and interleaves the sets' PES packets by the times of the input's own
 * PES packets.
 */
#include "pgs_fixtures.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "media_probe.h"
#include "subtitle_fixtures.h"
#include "test_support.h"
#include "ts_packets.h"

namespace testsupport {

namespace {
using Bytes = std::vector<uint8_t>;
constexpr auto segment = pgs_segment;

void put16(Bytes& out, uint32_t v) { put_be16(out, v); }

// Big-endian, high half first: 0x00012345 is written as 00 01 23 45.
void put32(Bytes& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
}  // namespace

namespace {

// A shown composition places object 1 at x 100 and object 2 at x 400, 180 and 170 rows above the
// bottom; for height 1080 that is y 900 and 910. A clearing composition lists no objects. height
// must be at least 180, as the subtraction is unsigned.
Bytes composition(uint32_t width, uint32_t height, uint16_t number, bool shown) {
    Bytes d;
    put16(d, width);
    put16(d, height);
    d.push_back(0x10);
    put16(d, number);
    d.push_back(shown ? 0x80 : 0x00);
    d.insert(d.end(), {0, 0, uint8_t(shown ? 2 : 0)});
    if (shown) {
        for (auto [id, x, y] : {std::tuple{1u, 100u, height - 180}, std::tuple{2u, 400u, height - 170}}) {
            put16(d, id);
            d.insert(d.end(), {0, 0});
            put16(d, x);
            put16(d, y);
        }
    }
    return segment(0x16, d);
}

// The window is written as four 16-bit values: 100, height - 180, 400 and 60. The first two match
// where object 1 is placed.
Bytes window(uint32_t height) {
    Bytes d{1, 0};
    for (uint32_t v : {100u, height - 180, 400u, 60u}) put16(d, v);
    return segment(0x17, d);
}

// The 24-bit length counts the RLE plus the 4 bytes of width and height, so a 100-byte RLE gives
// 104, written as 00 00 68.
Bytes object(uint16_t id, uint32_t w, uint32_t h, const Bytes& rle) {
    Bytes d;
    put16(d, id);
    d.insert(d.end(), {0, 0xC0});
    const uint32_t length = uint32_t(rle.size()) + 4;
    d.insert(d.end(), {uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
    put16(d, w);
    put16(d, h);
    d.insert(d.end(), rle.begin(), rle.end());
    return segment(0x15, d);
}

}  // namespace

DisplaySet pgs_shown_set(uint32_t width, uint32_t height, int64_t pts, uint16_t number) {
    // Opaque white, a half-transparent red, a blue at alpha 128, a dark grey.
    const Bytes palette = segment(0x14, {0, 0, 1, 235, 128, 128, 255, 2, 81, 240, 90, 200, 3, 41, 110, 240, 128,
                                         4, 60, 128, 128, 255});
    // Object 1: 150 x 24, stripes of 1, 2 and 4 with runs of every length form; object 2: 80 x 40
    // of 3 with a border of single pixels of 4.
    Bytes first;
    // One line of bytes per row, 24 in all to match the object's height of 24. Each line ends with
    // 00 00, which closes the row.
    for (uint32_t r = 0; r < 24; ++r) {
        first.insert(first.end(), {0x00, 0xC0, 70, 1, 0x00, 0x80 | 40, 2, 0x00, 10, 0x00, 0x40, 25, 4, 4, 4, 4, 4});
        first.insert(first.end(), {0x00, 0x00});
    }
    Bytes second;
    for (uint32_t r = 0; r < 40; ++r) {
        // The top and bottom rows differ from the 38 rows between them, which gives the border; 40
        // rows match the height of 40.
        if (r == 0 || r == 39) {
            second.insert(second.end(), {0x00, 0xC0, 80, 4});
        } else {
            second.insert(second.end(), {4, 0x00, 0xC0, 78, 3, 4});
        }
        second.insert(second.end(), {0x00, 0x00});
    }
    // Segment order within the set: composition, window, palette, object 1, object 2, end.
    return {pts, {composition(width, height, number, true), window(height), palette, object(1, 150, 24, first),
                  object(2, 80, 40, second), segment(0x80, {})}};
}

// A clearing set carries only its composition, window and end, with no palette or objects.
DisplaySet pgs_clearing_set(uint32_t width, uint32_t height, int64_t pts, uint16_t number) {
    return {pts, {composition(width, height, number, false), window(height), segment(0x80, {})}};
}

std::vector<DisplaySet> pgs_sets(uint32_t width, uint32_t height) {
    // The default pair: shown at pts 45000 as composition 1, then cleared at 180000 as composition
    // 2.
    return {pgs_shown_set(width, height, 45000, 1), pgs_clearing_set(width, height, 180000, 2)};
}

// Each segment gets "PG", the set's pts and a zero 32-bit field before its bytes. A pts beyond 32
// bits keeps only its low 32.
Bytes sup_file(const std::vector<DisplaySet>& sets) {
    Bytes out;
    for (const DisplaySet& set : sets) {
        for (const Bytes& s : set.segments) {
            out.insert(out.end(), {'P', 'G'});
            put32(out, uint32_t(set.pts));
            put32(out, 0);
            out.insert(out.end(), s.begin(), s.end());
        }
    }
    return out;
}

Bytes pgs_transport_stream(const std::vector<DisplaySet>& sets) {
    // A PAT naming the PMT on 0x1000, then one PMT listing only the PGS stream with an English
    // language descriptor, then the segments.
    constexpr uint16_t kPmt = 0x1000;
    tspackets::Writer w;
    Bytes out = w.pat(kPmt);
    const Bytes pmt = w.pmt(kPmt, 0, {{kPgsStreamType, kPgsPid, tspackets::language_descriptor("eng")}});
    out.insert(out.end(), pmt.begin(), pmt.end());
    for (const DisplaySet& set : sets) {
        for (const Bytes& s : set.segments) {
            // Each segment becomes its own PES on kPgsPid, all carrying the set's pts.
            const Bytes pes = w.pes(kPgsPid, 0xBD, set.pts, -1, s);
            out.insert(out.end(), pes.begin(), pes.end());
        }
    }
    return out;
}

namespace {

struct PacketView {
    const uint8_t* bytes;
    // The PID is the 13 bits across bytes 1 and 2. Bit 0x40 of byte 1 marks a unit start, and the
    // low 4 bits of byte 3 are the continuity counter.
    uint16_t pid() const { return uint16_t((bytes[1] & 0x1F) << 8 | bytes[2]); }
    bool unitStart() const { return bytes[1] & 0x40; }
    uint8_t counter() const { return bytes[3] & 0x0F; }
    // Payload offset, or 188 when the packet carries none.
    size_t payload() const {
        // Without the payload bit there is no payload. With an adaptation field, its length byte
        // at offset 4 moves the payload to 5 + that length, capped at 188.
        if (!(bytes[3] & 0x10)) return 188;
        const size_t at = bytes[3] & 0x20 ? 5 + size_t(bytes[4]) : 4;
        return std::min<size_t>(at, 188);
    }
};

int64_t timestamp(const uint8_t* b) {
    // Rebuilds the 33-bit timestamp from five bytes, taking 3, 8, 7, 8 and 7 bits and dropping the
    // marker bits.
    return int64_t(b[0] >> 1 & 7) << 30 | int64_t(b[1]) << 22 | int64_t(b[2] >> 1) << 15 | int64_t(b[3]) << 7 | b[4] >> 1;
}

// The DTS (else PTS) of a PES that starts in this packet, or -1.
int64_t pes_time(const PacketView& packet) {
    const size_t at = packet.payload();
    // At least 19 bytes of payload are needed, since a DTS sits at offsets 14 to 18 of the PES
    // header.
    if (!packet.unitStart() || at + 19 > 188) return -1;
    const uint8_t* p = packet.bytes + at;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) return -1;
    // Byte 7 flags the timestamps: with 0x40 a DTS follows the PTS at offset 14, otherwise 0x80
    // marks a PTS alone at offset 9.
    if (p[7] & 0x40) return timestamp(p + 14);
    if (p[7] & 0x80) return timestamp(p + 9);
    return -1;
}

// A PSI section that starts in this packet (after its pointer field), within the packet.
std::pair<const uint8_t*, size_t> section(const PacketView& packet) {
    const size_t at = packet.payload();
    // The pointer field at the payload start says how far past it the section begins.
    if (!packet.unitStart() || at + 1 >= 188) return {nullptr, 0};
    const size_t start = at + 1 + packet.bytes[at];
    if (start + 3 > 188) return {nullptr, 0};
    const uint8_t* s = packet.bytes + start;
    // The 12-bit section length plus the 3 header bytes. A section that runs past this packet is
    // rejected, so split sections are never read.
    const size_t length = 3 + (size_t(s[1] & 0x0F) << 8 | s[2]);
    if (start + length > 188) return {nullptr, 0};
    return {s, length};
}

}  // namespace

Bytes with_pgs_track(const Bytes& ts, const std::vector<DisplaySet>& sets) {
    tspackets::Writer w;
    Bytes out;
    std::optional<uint16_t> pmtPid;
    // The programme's PMT with the track added, from the first one seen; written in place of
    // each of ffmpeg's.
    struct Pmt {
        uint8_t version = 0;
        uint16_t pcrPid = 0;
        Bytes programInfo;
        std::vector<tspackets::EsEntry> streams;
    };
    std::optional<Pmt> pmt;
    const auto add_set = [&](const DisplaySet& set) {
        for (const Bytes& s : set.segments) {
            const Bytes pes = w.pes(kPgsPid, 0xBD, set.pts, -1, s);
            out.insert(out.end(), pes.begin(), pes.end());
        }
    };
    size_t next = 0;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const PacketView packet{ts.data() + at};
        // The PAT is read only until a PMT PID has been found.
        if (packet.pid() == 0 && !pmtPid) {
            const auto [s, length] = section(packet);
            // The first programme that is not the network information.
            for (size_t e = 8; s && e + 8 <= length; e += 4) {
                if ((s[e] << 8 | s[e + 1]) == 0) continue;
                pmtPid = uint16_t((s[e + 2] & 0x1F) << 8 | s[e + 3]);
                break;
            }
        } else if (pmtPid && packet.pid() == *pmtPid) {
            if (!pmt) {
                const auto [s, length] = section(packet);
                // One section of programme 1 (ffmpeg's default service), as the writer makes it.
                if (!s || length < 16 || s[0] != 0x02 || (s[3] << 8 | s[4]) != 1) return {};
                pmt.emplace();
                // The version is 5 bits of byte 5, the PCR PID comes from bytes 8 and 9, and the
                // programme info length from bytes 10 and 11.
                pmt->version = uint8_t(s[5] >> 1 & 0x1F);
                pmt->pcrPid = uint16_t((s[8] & 0x1F) << 8 | s[9]);
                const size_t infoLength = size_t(s[10] & 0x0F) << 8 | s[11];
                // length - 4 keeps the CRC out of every bound.
                if (12 + infoLength > length - 4) return {};
                pmt->programInfo.assign(s + 12, s + 12 + infoLength);
                // Stream type 0x90 means presentation graphics in the Blu-ray family of streams,
                // which a registration descriptor names; ffmpeg's demuxer reads it so.
                pmt->programInfo.insert(pmt->programInfo.end(), {0x05, 4, 'H', 'D', 'M', 'V'});
                // Each stream entry is a type, a PID and a descriptor length, 5 + descriptors
                // bytes in all. A length that overruns makes the result empty.
                for (size_t e = 12 + infoLength; e + 5 <= length - 4;) {
                    const size_t descriptors = size_t(s[e + 3] & 0x0F) << 8 | s[e + 4];
                    if (e + 5 + descriptors > length - 4) return {};
                    pmt->streams.push_back(
                        {s[e], uint16_t((s[e + 1] & 0x1F) << 8 | s[e + 2]), Bytes(s + e + 5, s + e + 5 + descriptors)});
                    e += 5 + descriptors;
                }
                pmt->streams.push_back({kPgsStreamType, kPgsPid, tspackets::language_descriptor("eng")});
                // The writer's counter on the PMT PID is seeded from the input's PMT packet, so
                // the rewritten PMTs carry on from the input's counter.
                w.counter(*pmtPid) = packet.counter();
            }
            // Every PMT packet of the input is replaced by one rebuilt from the first PMT; the
            // contents of later ones are ignored.
            const Bytes ours = w.pmt(*pmtPid, pmt->version, pmt->streams, pmt->programInfo, pmt->pcrPid);
            out.insert(out.end(), ours.begin(), ours.end());
            continue;
        }
        // Sets are placed only after the PMT has been seen, and only before packets that start a
        // PES with a time. A set goes in once due + 45000 reaches its pts: with due 0 and pts
        // 45000, 0 + 45000 >= 45000, so the set precedes that packet.
        const int64_t due = pmt ? pes_time(packet) : -1;
        for (; due >= 0 && next < sets.size() && due + 45000 >= sets[next].pts; ++next) add_set(sets[next]);
        out.insert(out.end(), ts.begin() + std::ptrdiff_t(at), ts.begin() + std::ptrdiff_t(at + 188));
    }
    // An input without a usable PMT yields empty. Sets not yet placed are appended after the last
    // packet.
    if (!pmt) return {};
    for (; next < sets.size(); ++next) add_set(sets[next]);
    return out;
}

// Writes the sets as a .sup beside out and lets ffmpeg encode them as dvbsub into an MPEG-TS. The
// caller's inputs come before the .sup and its options after it. The .sup is removed whatever the
// outcome, and the answer is ffmpeg's success.
bool dvb_transport_stream(const std::vector<DisplaySet>& sets, const std::filesystem::path& out,
                          const std::string& inputs, const std::string& options) {
    const std::filesystem::path sup = out.string() + ".sup";
    const Bytes bytes = sup_file(sets);
    write_file(sup, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const bool made = ffmpeg(inputs + " -fix_sub_duration -i " + testsupport::shell_quote(sup) + " " + options + " -c:s dvbsub -f mpegts " +
                             testsupport::shell_quote(out));
    std::filesystem::remove(sup);
    return made;
}

}  // namespace testsupport
