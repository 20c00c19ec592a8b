// RTP depacketisation for every codec: the first byte picks the codec, the rest is a run of
// 16-bit-length-prefixed packets, fed as TCP frames and again as a UDP batch.
#include <cstdint>
#include <span>

#include "pull/rtsp.h"

namespace {

const char* const kSdp[] = {
    "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=Z0IAHpWgUH5A,aM48gA==\n",
    "m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\n",
    "m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 sprop-max-don-diff=1\n",
    "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/48000/2\na=fmtp:97 sizelength=13;indexlength=3;config=1190\n",
    "m=audio 0 RTP/AVP 97\na=rtpmap:97 MP4A-LATM/44100/2\na=fmtp:97 config=40002410\n",
    "m=audio 0 RTP/AVP 14\n",
    "m=audio 0 RTP/AVP 8\n",
    "m=video 0 RTP/AVP 33\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* sdp = kSdp[data[0] % 8];
    const std::span<const uint8_t> rest(data + 1, size - 1);
    auto tcp = rtsp::session_new("rtsp://host/x");
    rtsp::read_sdp(*tcp, sdp);
    size_t pos = 0;
    while (rest.size() - pos >= 2) {
        const size_t n = std::min<size_t>((size_t{rest[pos]} << 8) | rest[pos + 1], rest.size() - pos - 2);
        rtsp::handle_rtp(*tcp, 0, rest.subspan(pos + 2, n));
        pos += 2 + n;
    }
    rtsp::finish(*tcp);

    auto udp = rtsp::session_new("rtsp://host/x");
    rtsp::read_sdp(*udp, sdp);
    udp->mode = rtsp::TransportMode::Udp;
    udp->state = rtsp::State::Playing;
    rtsp::feed_udp(*udp, rest);
    rtsp::finish(*udp);
    return 0;
}
