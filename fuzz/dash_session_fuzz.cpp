// A scripted engine drives a DASH session with manifests, body chunks, outcomes and clock steps
// chosen by the input. The session must never crash, never hand out an id that is still
// outstanding, and always leave the engine a reason to poll again (a request in flight, a wake
// time) or an end.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "adaptive/dash.h"
#include "fetch_answer.h"

namespace {

using fuzzsupport::Outstanding;
using fuzzsupport::parse_requests;

// The id takes four values, so ids repeat across adaptation sets. Bandwidth is any 16-bit value,
// height is 0 to 1080, and one of four segment addressing forms follows.
std::string representation(FuzzedDataProvider& in, const char* codecs) {
    std::string rep = "<Representation id=\"r" + std::to_string(in.ConsumeIntegralInRange(0, 3)) + "\" bandwidth=\"" +
                      std::to_string(in.ConsumeIntegral<uint16_t>()) + "\" codecs=\"" + codecs + "\" height=\"" +
                      std::to_string(in.ConsumeIntegralInRange(0, 1080)) + "\">";
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            // Timescale and duration may each be 0.
            rep += "<SegmentTemplate timescale=\"" + std::to_string(in.ConsumeIntegralInRange(0, 90000)) + "\" duration=\"" +
                   std::to_string(in.ConsumeIntegralInRange(0, 200000)) + "\" media=\"s$Number$.m4s\" initialization=\"i.mp4\"/>";
            break;
        case 1: {
            rep += "<SegmentTemplate timescale=\"1000\" media=\"s$Time$.m4s\"><SegmentTimeline>";
            // There are up to five S entries with unordered t values and r from -1 to 5.
            const int n = in.ConsumeIntegralInRange(0, 5);
            for (int i = 0; i < n; ++i)
                rep += "<S t=\"" + std::to_string(in.ConsumeIntegralInRange(0, 100000)) + "\" d=\"" +
                       std::to_string(in.ConsumeIntegralInRange(0, 5000)) + "\" r=\"" +
                       std::to_string(in.ConsumeIntegralInRange(-1, 5)) + "\"/>";
            rep += "</SegmentTimeline></SegmentTemplate>";
            break;
        }
        case 2:
            // The two ends of indexRange are drawn independently, so the end may come before the
            // start.
            rep += "<SegmentBase indexRange=\"" + std::to_string(in.ConsumeIntegralInRange(0, 100)) + "-" +
                   std::to_string(in.ConsumeIntegralInRange(0, 300)) + "\"/>";
            break;
        default:
            // The second SegmentURL carries only a mediaRange and no media address.
            rep += "<SegmentList duration=\"2\"><SegmentURL media=\"a.m4s\"/><SegmentURL mediaRange=\"0-99\"/></SegmentList>";
            break;
    }
    return rep + "</Representation>";
}

std::string manifest(FuzzedDataProvider& in) {
    // One manifest in ten is random text of up to 300 characters instead of an MPD.
    if (in.ConsumeIntegralInRange(0, 9) == 0) return in.ConsumeRandomLengthString(300);
    const bool dynamic = in.ConsumeBool();
    std::string text = std::string("<MPD type=\"") + (dynamic ? "dynamic" : "static") + "\"";
    // Seconds are drawn from 10 to 59, so the start time is always a well-formed clock time.
    if (in.ConsumeBool()) text += " availabilityStartTime=\"1970-01-01T00:00:" + std::to_string(in.ConsumeIntegralInRange(10, 59)) + "Z\"";
    if (in.ConsumeBool()) text += " timeShiftBufferDepth=\"PT" + std::to_string(in.ConsumeIntegralInRange(0, 60)) + "S\"";
    if (in.ConsumeBool()) text += " mediaPresentationDuration=\"PT" + std::to_string(in.ConsumeIntegralInRange(0, 60)) + "S\"";
    if (in.ConsumeBool()) text += " minimumUpdatePeriod=\"PT" + std::to_string(in.ConsumeIntegralInRange(0, 40)) + "S\"";
    // The layout is fixed: two video representations, English and French audio, one text set, and
    // an optional second period at 5 s with English audio only.
    text += "><Period><AdaptationSet contentType=\"video\">" + representation(in, "avc1.64001f") + representation(in, "hvc1") +
            "</AdaptationSet><AdaptationSet contentType=\"audio\" lang=\"en\">" + representation(in, "mp4a.40.2") +
            "</AdaptationSet><AdaptationSet contentType=\"audio\" lang=\"fr\">" + representation(in, "ec-3") +
            "</AdaptationSet><AdaptationSet contentType=\"text\">" + representation(in, "wvtt") + "</AdaptationSet></Period>";
    if (in.ConsumeBool()) text += "<Period start=\"PT5S\"><AdaptationSet contentType=\"audio\" lang=\"en\">" + representation(in, "mp4a.40.2") + "</AdaptationSet></Period>";
    return text + "</MPD>";
}

// The session reads wall time through fuzz_wall, so wall time comes from the input and moves only
// when the step loop advances it.
int64_t wall = 0;
int64_t fuzz_wall() { return wall; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The clock source is installed before session_new, so the session never reads the real clock;
    // it is reset once the steps end.
    dash::set_wall_clock_source(fuzz_wall);
    wall = in.ConsumeIntegralInRange<int64_t>(0, 200000);
    // The second argument is either empty or a fixed key text; the rest are a 16-bit value, a flag
    // and a value from 0 to 100000.
    dash::Session session = dash::session_new("http://h/live/manifest.mpd", in.ConsumeBool() ? "" : "00112233445566778899aabbccddeeff:00112233445566778899aabbccddeeff",
                                              in.ConsumeIntegral<uint16_t>(), in.ConsumeBool(), in.ConsumeIntegralInRange<int64_t>(0, 100000));
    std::vector<Outstanding> outstanding;
    int64_t now = in.ConsumeIntegralInRange<int64_t>(0, 1000000);
    for (int step = 0; step < 150 && in.remaining_bytes() > 0; ++step) {
        // Each step asks the session for its fetch list, which comes back as JSON text read by
        // plain string search.
        const std::string answer = dash::requests_json(session, now, in.ConsumeIntegralInRange<int64_t>(0, 30000));
        // Every id handed out must differ from every id still outstanding.
        for (const Outstanding& fresh : parse_requests(answer)) {
            for (const Outstanding& o : outstanding)
                if (o.id == fresh.id) __builtin_trap();
            outstanding.push_back(fresh);
        }
        const int64_t wake = std::stoll(answer.substr(answer.find("\"wake\":") + 7));
        const bool finished = answer.find("\"ended\":true") != std::string::npos || answer.find("\"error\":") != std::string::npos;
        // Nothing in flight, a negative wake and neither an end nor an error would leave the
        // engine no reason to poll again.
        if (outstanding.empty() && wake < 0 && !finished) __builtin_trap();
        // A random subset of the outstanding fetches completes, in random order.
        while (!outstanding.empty() && in.ConsumeBool()) {
            const size_t pick = in.ConsumeIntegralInRange<size_t>(0, outstanding.size() - 1);
            const Outstanding o = outstanding[pick];
            outstanding.erase(outstanding.begin() + std::ptrdiff_t(pick));
            const int status = in.ConsumeIntegralInRange(-1, 1);
            // A manifest fetch with status 1 gets a manifest text and skips complete. Every other
            // fetch gets 0 to 3 body chunks of up to 600 bytes, then complete with its status of
            // -1, 0 or 1.
            if (o.playlist && status > 0) {
                const std::string text = manifest(in);
                // The final address is either empty or a moved one, and the last argument is 0 or
                // the current wall time.
                dash::on_manifest(session, o.id, text, in.ConsumeBool() ? "" : "http://h/moved/manifest.mpd", now,
                                  in.ConsumeBool() ? 0 : wall);
                continue;
            }
            const int chunks = in.ConsumeIntegralInRange(0, 3);
            for (int c = 0; c < chunks; ++c) {
                const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
                dash::feed(session, o.id, bytes);
            }
            dash::complete(session, o.id, status, now);
        }
        // About one step in sixteen switches the audio track, with an index from 0 to 2.
        if (in.ConsumeIntegralInRange(0, 15) == 0) dash::select_audio_track(session, in.ConsumeIntegralInRange<size_t>(0, 2));
        // A subtitle track is chosen only once a manifest is held and its origin time is known.
        if (in.ConsumeIntegralInRange(0, 15) == 0 && session.manifest && session.origin_ms)
            session.subtitles = dash::select_subtitle_track(session, 0, *session.origin_ms);
        // With a positive wake, the clock may advance up to twice the wake, so it can land before
        // or past it. Otherwise it advances up to 20000.
        const int64_t advance = in.ConsumeIntegralInRange<int64_t>(0, wake > 0 ? wake * 2 : 20000);
        now += advance;
        // Wall time moves with now, keeping the session's two clocks in step.
        wall += advance;
        // Frames are drained as the engine would.
        for (std::optional<dash::Lane>* lane : {&session.video, &session.audio, &session.previous_audio})
            if (*lane) (*lane)->frames.clear();
    }
    // The clock source is cleared so nothing outside this run reads the fuzz clock.
    dash::set_wall_clock_source(nullptr);
    return 0;
}
