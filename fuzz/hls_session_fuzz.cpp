// A scripted engine drives an HLS session with playlist texts, outcomes and clock steps chosen by the
// input. The session must never crash, never hand out an id that is still outstanding, and always
// leave the engine a reason to poll again (a request in flight, a wake time) or an end.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "adaptive/hls.h"
#include "fetch_answer.h"

namespace {

using fuzzsupport::Outstanding;
using fuzzsupport::parse_requests;

// Target duration is 0 to 12, sequence 0 to 40, and there are up to 12 segments. Each may carry a
// discontinuity, one in eight a 1000-byte range, and each has a whole-second duration of 0 to 10.
// One playlist in five ends with ENDLIST.
std::string media_playlist(FuzzedDataProvider& in) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(in.ConsumeIntegralInRange(0, 12)) + "\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(in.ConsumeIntegralInRange(0, 40)) + "\n";
    const int count = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < count; ++i) {
        if (in.ConsumeBool()) text += "#EXT-X-DISCONTINUITY\n";
        if (in.ConsumeIntegralInRange(0, 7) == 0) text += "#EXT-X-BYTERANGE:1000\n";
        text += "#EXTINF:" + std::to_string(in.ConsumeIntegralInRange(0, 10)) + ".0,\ns" + std::to_string(i) + ".ts\n";
    }
    if (in.ConsumeIntegralInRange(0, 4) == 0) text += "#EXT-X-ENDLIST\n";
    return text;
}

std::string any_text(FuzzedDataProvider& in) {
    // Choice 0 gives a master playlist with a subtitle group, 1 a one-cue WebVTT text, 2 random
    // text, and 3 to 6 a media playlist, so four in seven are media playlists.
    switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0:
            return "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"a\",URI=\"a.m3u8\"\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(in.ConsumeIntegral<uint16_t>()) +
                   ",SUBTITLES=\"s\"\nv" + std::to_string(in.ConsumeIntegralInRange(0, 3)) + ".m3u8\n";
        case 1:
            return "WEBVTT\n\n00:00:0" + std::to_string(in.ConsumeIntegralInRange(0, 9)) + ".000 --> 00:00:09.000\nx\n";
        case 2:
            return in.ConsumeRandomLengthString(400);
        default:
            return media_playlist(in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The session takes the address, a 16-bit value, a flag and a value from -10 to 100000.
    hls::Session session = hls::new_session("http://h/live/index.m3u8", in.ConsumeIntegral<uint16_t>(),
                                            in.ConsumeBool(), in.ConsumeIntegralInRange<int64_t>(-10, 100000));
    std::vector<Outstanding> outstanding;
    int64_t now = in.ConsumeIntegralInRange<int64_t>(0, 1000000);
    for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
        // Each step asks the session for its fetch list, a JSON text read by plain string search.
        const std::string answer = hls::requests_json(session, now, in.ConsumeIntegralInRange<int64_t>(0, 30000));
        // Every id handed out must differ from every id still outstanding.
        for (const Outstanding& fresh : parse_requests(answer)) {
            for (const Outstanding& o : outstanding) {
                if (o.id == fresh.id) __builtin_trap();
            }
            outstanding.push_back(fresh);
        }
        const size_t wakeAt = answer.find("\"wake\":");
        // The wake is the number after the wake key; a positive value later bounds how far the
        // clock steps.
        const int64_t wake = std::stoll(answer.substr(wakeAt + 7));
        // An end, an error or a system key all count as finished here.
        const bool finished = answer.find("\"ended\":true") != std::string::npos ||
                              answer.find("\"error\":") != std::string::npos ||
                              answer.find("\"system\":") != std::string::npos;
        // Nothing in flight, a negative wake and no finish would leave the engine no reason to
        // poll again.
        if (outstanding.empty() && wake < 0 && !finished) __builtin_trap();
        // A finished answer that has not ended must carry an empty request list.
        if (finished && answer.find("\"requests\":[]") == std::string::npos &&
            answer.find("\"ended\":true") == std::string::npos) {
            __builtin_trap();
        }

        // The engine completes some of the outstanding fetches, texts before outcomes.
        while (!outstanding.empty() && in.ConsumeBool()) {
            const size_t pick = in.ConsumeIntegralInRange<size_t>(0, outstanding.size() - 1);
            const Outstanding o = outstanding[pick];
            outstanding.erase(outstanding.begin() + std::ptrdiff_t(pick));
            int32_t status = 200;
            // Status is 0 or -1 one time in four each, and 200 the rest of the time.
            switch (in.ConsumeIntegralInRange(0, 3)) {
                case 0: status = 0; break;
                case 1: status = -1; break;
                default: break;
            }
            // Only a playlist fetch with a positive status receives text, with its own address as
            // base. on_response follows for every picked fetch, so the text always arrives before
            // its outcome.
            if (o.playlist && status > 0) hls::on_playlist(session, o.id, any_text(in), o.url, now);
            hls::on_response(session, o.id, status, now);
        }
        // About one step in ten selects a subtitle, with an index from -1 to 2.
        if (in.ConsumeIntegralInRange(0, 9) == 0) hls::select_subtitle(session, in.ConsumeIntegralInRange(-1, 2));
        // With a positive wake, the clock advances up to twice the wake, so it can stop short of
        // or pass it. Otherwise it advances up to 20000.
        now += in.ConsumeIntegralInRange<int64_t>(0, wake > 0 ? wake * 2 : 20000);
    }
    return 0;
}
