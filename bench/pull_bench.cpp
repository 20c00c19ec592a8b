// Pull-session throughput: an RTMP server byte stream and an RTP/TCP interleaved RTSP stream of
// 20 Mbit/s H.264, replayed in 4 KiB reads through the session entries and drained, next to
// the FLV demuxer and libavformat's FLV demuxer on the equivalent FLV file. The RTMP stream is
// built from the FLV as a server chunks it; ORBELINE_RTMP_CAPTURE may name a capture of a real
// server (the nginx test writes one, capture.bin, into its work folder) to replay as well.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/session.h"
#include "avformat_reference.h"
#include "orbeline/ffi.h"
#include "pull/rtsp.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Every stream is fed to its session in slices of this many bytes, and libavformat gets the same
// read size, so all the paths see the same granularity.
constexpr size_t kRead = 4096;
// At 20 Mbit/s, 60 seconds of video comes to roughly 150 MB of FLV before audio and container
// overhead.
constexpr int kSeconds = 60;
// This is the largest NAL payload sent in one RTP packet; longer NAL units are split into FU-A
// fragments of at most this many bytes.
constexpr size_t kRtpPayload = 1400;

// ORBELINE_BENCH_FLV takes precedence; otherwise the file is cached in the bench work folder and
// reused across runs.
fs::path flv_path() {
    if (const char* env = std::getenv("ORBELINE_BENCH_FLV")) return env;
    return fs::path(ORBELINE_BENCH_WORK_DIR) / "pull_bench.flv";
}

// ffmpeg encodes into a temporary name and the result is renamed only on success. Because main
// skips generation whenever the final path exists, an interrupted encode must never be left under
// that name.
bool make_flv(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const fs::path temp = path.string() + ".tmp.flv";
    // The CBR HRD settings hold the bitrate near 20 Mbit/s. With -g 50 at 25 fps, a keyframe (with
    // its SPS/PPS) comes every 2 seconds.
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(kSeconds) +
        " -c:v libx264 -preset ultrafast -g 50 -b:v 20M -minrate 20M -maxrate 20M -bufsize 8M "
        "-x264-params nal-hrd=cbr -c:a aac -b:a 128k -f flv '" + temp.string() + "'";
    std::fprintf(stderr, "making %s (%d s of 720p H.264 at 20 Mbit/s with AAC)...\n", path.c_str(), kSeconds);
    if (std::system(command.c_str()) != 0) return false;
    fs::rename(temp, path);
    return true;
}

// This returns an empty vector if the file cannot be opened.
Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// It reads n bytes as a big-endian unsigned value; for example, bytes 01 02 with n = 2 give 0x0102
// = 258.
uint32_t be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// It appends the low n bytes of v, most significant first, the inverse of be().
void put(Bytes& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// Body points into the FLV buffer, so every Tag is valid only while that Bytes object lives and is
// unchanged.
struct Tag {
    uint8_t type;
    uint32_t timestampMs;
    const uint8_t* body;
    size_t size;
};

std::vector<Tag> flv_tags(const Bytes& flv) {
    std::vector<Tag> tags;
    // The 32-bit header size at offset 5 locates the first tag, and the extra 4 bytes skip
    // PreviousTagSize0.
    size_t at = be(&flv[5], 4) + 4;
    // Each tag is an 11-byte header, its body, then a 4-byte previous-tag size. A truncated final
    // tag stops the scan instead of being read past the end.
    while (at + 11 <= flv.size()) {
        const uint32_t size = be(&flv[at + 1], 3);
        if (at + 11 + size + 4 > flv.size()) break;
        // The 0x1F mask drops the filter bit from the type byte. The 24-bit timestamp takes its
        // extension byte as bits 24 to 31.
        tags.push_back({uint8_t(flv[at] & 0x1F), be(&flv[at + 4], 3) | (uint32_t(flv[at + 7]) << 24), &flv[at + 11], size});
        at += 11 + size + 4;
    }
    return tags;
}

// The bytes an RTMP server sends a player: handshake, chunk size, Play.Start, then media.
Bytes rtmp_stream(const std::vector<Tag>& tags) {
    // The stream opens with 3073 bytes of handshake: the one-byte S0 version 3, followed by the
    // 1536-byte S1 and S2 left zero.
    Bytes out(3073, 0);
    out[0] = 3;
    // Each message gets a type-0 chunk header, and every further 4096 bytes of payload gets a
    // type-3 header (0xC0 | csid). For example, a 10,000-byte video tag becomes chunks of 4096,
    // 4096 and 1808 bytes.
    auto message = [&](uint8_t csid, uint8_t type, uint32_t timestamp, const uint8_t* payload, size_t size) {
        // Timestamps of 0xFFFFFF or more are written as 0xFFFFFF in the 3-byte field. The full
        // value then follows in 4 extra bytes, repeated after every continuation header.
        const bool extended = timestamp >= 0xFFFFFF;
        out.push_back(csid);
        put(out, extended ? 0xFFFFFF : timestamp, 3);
        put(out, uint32_t(size), 3);
        out.push_back(type);
        put(out, 1, 4);
        if (extended) put(out, timestamp, 4);
        for (size_t pos = 0; pos < size; pos += 4096) {
            if (pos) {
                out.push_back(uint8_t(0xC0 | csid));
                if (extended) put(out, timestamp, 4);
            }
            const size_t n = std::min<size_t>(4096, size - pos);
            out.insert(out.end(), payload + pos, payload + pos + n);
        }
    };
    // This Set Chunk Size message declares 0x1000 = 4096, which must match the split size used by
    // the lambda above.
    const uint8_t chunkSize[] = {0, 0, 0x10, 0};
    message(2, 1, 0, chunkSize, 4);
    const std::string code = "NetStream.Play.Start";
    // The AMF0 command is the string "onStatus", a number 0, a null, then an object whose "code"
    // is NetStream.Play.Start, closed by the 00 00 09 end marker.
    Bytes status = {0x02, 0, 8};
    status.insert(status.end(), {'o', 'n', 'S', 't', 'a', 't', 'u', 's', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x03, 0, 4, 'c', 'o', 'd', 'e', 0x02, 0,
                                 uint8_t(code.size())});
    status.insert(status.end(), code.begin(), code.end());
    status.insert(status.end(), {0, 0, 9});
    message(5, 20, 0, status.data(), status.size());
    for (const auto& t : tags)
        if (t.type == 8 || t.type == 9) message(t.type == 9 ? 6 : 4, t.type, t.timestampMs, t.body, t.size);
    return out;
}

// An RTSP exchange for the video of the FLV, with every sample sent as RTP over TCP interleaved.
Bytes rtsp_stream(const std::vector<Tag>& tags) {
    std::string sprop;
    for (const auto& t : tags) {
        // Only an AVC sequence header (packet type 0) is taken here. Its record starts 5 bytes
        // into the body, the SPS length sits at record offset 6, and the PPS length follows one
        // count byte after the SPS. Only the first SPS and the first PPS are used.
        if (t.type != 9 || t.size < 11 || t.body[1] != 0) continue;
        const uint8_t* record = t.body + 5;
        const size_t spsLength = be(record + 6, 2);
        const uint8_t* sps = record + 8;
        const size_t ppsLength = be(sps + spsLength + 1, 2);
        const uint8_t* pps = sps + spsLength + 3;
        sprop = rtsp::base64_encode(std::string_view(reinterpret_cast<const char*>(sps), spsLength)) + "," +
                rtsp::base64_encode(std::string_view(reinterpret_cast<const char*>(pps), ppsLength));
        break;
    }
    // Without a sequence header, sprop stays empty and the SDP carries an empty
    // sprop-parameter-sets.
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
                            "sprop-parameter-sets=" + sprop + "\r\na=control:v\r\n";
    // These are three replies with CSeq 1, 2 and 3: one carrying the SDP, one granting interleaved
    // channels 0 and 1 under Session 1, and a bare one. The RTP data follows immediately after
    // them.
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp +
                       "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"
                       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\n\r\n";
    Bytes out(text.begin(), text.end());
    uint16_t sequence = 0;
    auto packet = [&](uint32_t timestamp, bool marker, const uint8_t* head, size_t headSize, const uint8_t* data, size_t size) {
        const size_t length = 12 + headSize + size;
        // Interleaved framing is '$', channel 0, then a 16-bit length covering the 12-byte RTP
        // header plus the payload.
        out.insert(out.end(), {'$', 0, uint8_t(length >> 8), uint8_t(length)});
        // 0x80 sets RTP version 2, and the second byte is payload type 96, with the marker bit
        // added as 0xE0. The 16-bit sequence number wraps on overflow.
        out.insert(out.end(), {0x80, uint8_t(marker ? 0xE0 : 0x60), uint8_t(sequence >> 8), uint8_t(sequence)});
        ++sequence;
        put(out, timestamp, 4);
        put(out, 1, 4);
        out.insert(out.end(), head, head + headSize);
        out.insert(out.end(), data, data + size);
    };
    for (const auto& t : tags) {
        // Only coded-frame tags (packet type 1) are sent. The RTP timestamp is DTS plus
        // composition offset in 90 kHz units; for example, 40 ms plus 80 ms gives 120 × 90 =
        // 10800.
        if (t.type != 9 || t.size < 5 || t.body[1] != 1) continue;
        const uint32_t timestamp = (t.timestampMs + be(t.body + 2, 3)) * 90;
        std::vector<std::pair<const uint8_t*, size_t>> nals;
        // The tag body holds a series of 4-byte-length-prefixed NAL units. A length that runs past
        // the tag ends the scan for that tag.
        for (size_t at = 5; at + 4 <= t.size;) {
            const size_t n = be(t.body + at, 4);
            if (at + 4 + n > t.size) break;
            nals.emplace_back(t.body + at + 4, n);
            at += 4 + n;
        }
        for (size_t i = 0; i < nals.size(); ++i) {
            const auto [nal, size] = nals[i];
            // The marker bit goes only on the final packet of the tag's last NAL unit, which ends
            // the access unit.
            const bool last = i + 1 == nals.size();
            if (size <= kRtpPayload) {
                packet(timestamp, last, nullptr, 0, nal, size);
                continue;
            }
            // Fragmenting starts at byte 1 because the NAL header byte is carried in the FU
            // indicator and FU header instead. For example, a 3000-byte NAL unit is sent as pieces
            // at 1, 1401 and 2801, sized 1400, 1400 and 199.
            for (size_t at = 1; at < size; at += kRtpPayload) {
                const size_t n = std::min(kRtpPayload, size - at);
                const bool start = at == 1, end = at + n == size;
                // The FU indicator keeps the F and NRI bits with type 28. The FU header carries
                // the start and end flags plus the original NAL type.
                const uint8_t head[2] = {uint8_t((nal[0] & 0xE0) | 28),
                                         uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))};
                packet(timestamp, last && end, head, 2, nal + at, n);
            }
        }
    }
    return out;
}

struct Result {
    // Seconds starts huge so that the first run kept by main's keep always replaces it.
    double seconds = 1e9;
    uint64_t frames = 0;
};

// This counts the frames waiting in every queue of the session, then empties them so they do not
// pile up across feeds.
uint64_t drain(SessionHandle* handle) {
    uint64_t n = 0;
    for (FrameQueue* queue : session::frame_queues_of(*handle)) {
        n += queue->size();
        queue->clear();
    }
    return n;
}

// The function takes ownership of the handle and frees it. The timed span covers all feeds,
// draining and finish_input.
Result run_session(SessionHandle* handle, const Bytes& bytes) {
    Result result;
    const auto start = std::chrono::steady_clock::now();
    uint64_t ignored = 0;
    // Pending output is taken before and after each feed, and the count it reports is thrown away;
    // only frames are counted.
    ffi_pull_take_output(handle, &ignored);
    for (size_t at = 0; at < bytes.size(); at += kRead) {
        ffi_session_feed(handle, bytes.data() + at, std::min(kRead, bytes.size() - at));
        ffi_pull_take_output(handle, &ignored);
        result.frames += drain(handle);
    }
    // Frames still held at the end of input are released by this call and counted by the final
    // drain.
    ffi_session_finish_input(handle);
    result.frames += drain(handle);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ffi_session_free(handle);
    return result;
}

Result run_libavformat(const Bytes& bytes) {
    Result result;
    const auto start = std::chrono::steady_clock::now();
    // The same FLV bytes and read size are handed to the libavformat reference, which returns its
    // packet count.
    result.frames = benchref::avformat_packet_count(bytes, "flv", kRead, false);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

void report(const char* name, const Result& r, size_t bytes) {
    std::printf("  %-34s %8.1f MB/s  %7.3f s  %llu frames\n", name, double(bytes) / 1e6 / r.seconds, r.seconds,
                static_cast<unsigned long long>(r.frames));
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_ERROR);
    const fs::path path = flv_path();
    if (!fs::exists(path) && !make_flv(path)) {
        std::fprintf(stderr, "could not make the benchmark stream with ffmpeg\n");
        return 1;
    }
    const Bytes flv = read_all(path);
    const auto tags = flv_tags(flv);
    const Bytes rtmp = rtmp_stream(tags);
    Bytes capture;
    // This inner path shadows the FLV path only inside this if statement. An unset or empty
    // variable leaves capture empty, so it is skipped below.
    if (const char* path = std::getenv("ORBELINE_RTMP_CAPTURE"); path && *path) capture = read_all(path);
    const Bytes rtsp = rtsp_stream(tags);
    std::printf("pull_bench: %s, FLV %.1f MB, RTMP stream %.1f MB, RTSP interleaved %.1f MB, %zu-byte reads\n",
                path.c_str(), double(flv.size()) / 1e6, double(rtmp.size()) / 1e6, double(rtsp.size()) / 1e6, kRead);

    // Best of three runs each, alternating, so no side profits from a warmer cache.
    Result rtmpBest, captureBest, rtspBest, flvBest, lavfBest;
    // Only the fastest of the three rounds is kept, together with its frame count.
    auto keep = [](Result& best, const Result& r) {
        if (r.seconds < best.seconds) best = r;
    };
    for (int round = 0; round < 3; ++round) {
        keep(rtmpBest, run_session(ffi_pull_open("rtmp://bench/live/stream"), rtmp));
        if (!capture.empty()) keep(captureBest, run_session(ffi_pull_open("rtmp://bench/live/stream"), capture));
        SessionHandle* rtspHandle = ffi_pull_open("rtsp://bench/live");
        keep(rtspBest, run_session(rtspHandle, rtsp));
        // Session kind 3 is fed the raw FLV file, which puts the FLV demuxer on the same input as
        // libavformat.
        keep(flvBest, run_session(ffi_session_new(3), flv));
        keep(lavfBest, run_libavformat(flv));
    }
    report("RTMP pull (chunks + FLV tags)", rtmpBest, rtmp.size());
    if (!capture.empty()) report("RTMP pull, nginx capture", captureBest, capture.size());
    report("RTSP pull (RTP/TCP, H.264 FU-A)", rtspBest, rtsp.size());
    report("FLV demuxer (session kind 3)", flvBest, flv.size());
    report("libavformat FLV (av_read_frame)", lavfBest, flv.size());
    // A ratio above 1 means the FLV demuxer beat libavformat's best time.
    std::printf("  FLV demuxer vs libavformat: %.2fx\n", lavfBest.seconds / flvBest.seconds);
    return 0;
}
