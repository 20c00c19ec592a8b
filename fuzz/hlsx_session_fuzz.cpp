// A scripted engine drives an adaptive session handle that hosts HLS with separate renditions:
// master and media playlists, WebVTT texts, segment bytes (transport stream, packed audio or
// anything), outcomes, track choices and clock steps are chosen by the input. The session must
// never crash, never hand out an id that is still outstanding, and always leave the engine a
// reason to poll again (a request in flight, a wake time) or an end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orbeline/ffi.h"
#include "fetch_answer.h"

namespace {

using fuzzsupport::Outstanding;
using fuzzsupport::parse_requests;

// Copies a string returned by the flat interface and releases it with ffi_free_string, so no
// caller keeps the returned pointer; a null result becomes an empty string.
std::string take(char* text) {
    std::string out = text ? text : "";
    ffi_free_string(text);
    return out;
}

// Builds a master playlist from the input: zero to three audio renditions in group "a", an
// optional subtitle rendition, then one to three variants, each with a bandwidth, a resolution and
// one of four codec strings.
std::string master(FuzzedDataProvider& in) {
    std::string text = "#EXTM3U\n";
    const int audio = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < audio; ++i)
        text += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"n" + std::to_string(i) + "\",LANGUAGE=\"" +
                (in.ConsumeBool() ? "en" : "fra-CA") + "\"" + (in.ConsumeBool() ? ",DEFAULT=YES" : "") + ",URI=\"a" +
                std::to_string(i) + ".m3u8\"\n";
    if (in.ConsumeBool()) text += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"sub\",LANGUAGE=\"en\",URI=\"s.m3u8\"\n";
    const int variants = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < variants; ++i) {
        const char* codecs[] = {"avc1.64001f,mp4a.40.2", "mp4a.40.2", "hvc1.1.6.L93,ec-3", ""};
        // Every variant names subtitle group "s" whether or not the subtitle rendition above was
        // written, and names audio group "a" only when at least one audio rendition exists.
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(in.ConsumeIntegralInRange(1, 900000)) +
                ",RESOLUTION=" + std::to_string(in.ConsumeIntegralInRange(16, 1920)) + "x" + std::to_string(in.ConsumeIntegralInRange(16, 1080)) +
                ",CODECS=\"" + codecs[in.ConsumeIntegralInRange(0, 3)] + "\"" + (audio ? ",AUDIO=\"a\"" : "") + ",SUBTITLES=\"s\"\nv" +
                std::to_string(i) + ".m3u8\n";
    }
    return text;
}

// Builds a media playlist: target duration 0 to 12, media sequence 0 to 40, an init map one time
// in five, a hold-back one time in ten, then zero to eight segments named stem plus index, such as
// seg0.ts.
std::string media(FuzzedDataProvider& in, const std::string& stem) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(in.ConsumeIntegralInRange(0, 12)) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(in.ConsumeIntegralInRange(0, 40)) + "\n";
    if (in.ConsumeIntegralInRange(0, 4) == 0) text += "#EXT-X-MAP:URI=\"init.mp4\"\n";
    if (in.ConsumeIntegralInRange(0, 9) == 0) text += "#EXT-X-SERVER-CONTROL:HOLD-BACK=" + std::to_string(in.ConsumeIntegralInRange(0, 30)) + "\n";
    const int n = in.ConsumeIntegralInRange(0, 8);
    // Each duration is the chosen integer followed by ".5", so -1 gives "-1.5" and 10 gives
    // "10.5", which makes negative durations reachable.
    for (int i = 0; i < n; ++i)
        text += "#EXTINF:" + std::to_string(in.ConsumeIntegralInRange(-1, 10)) + ".5,\n" + stem + std::to_string(i) + ".ts\n";
    if (in.ConsumeBool()) text += "#EXT-X-ENDLIST\n";
    return text;
}

// One time in ten this gives random text of up to 200 characters, one time in ten a short WebVTT
// cue, and otherwise text matched to the request URL.
std::string text_for(FuzzedDataProvider& in, const Outstanding& o, bool first) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
            return in.ConsumeRandomLengthString(200);
        case 1:
            // For example, a pick of 3 gives a cue from 00:00:03.000 to 00:00:09.000, labelled
            // with a number from 0 to 3.
            return "WEBVTT\n\n00:00:0" + std::to_string(in.ConsumeIntegralInRange(0, 9)) + ".000 --> 00:00:09.000\ncue " +
                   std::to_string(in.ConsumeIntegralInRange(0, 3)) + "\n";
        default:
            break;
    }
    // The first playlist answered always gets a master playlist, whatever its URL; later ones get
    // one only if their URL holds "master".
    if (first || o.url.find("master") != std::string::npos) return master(in);
    if (o.url.find(".vtt") != std::string::npos || o.url.find("sub") != std::string::npos)
        return "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nx\n";
    return media(in, o.url.find("s.m3u8") != std::string::npos ? "sub" : "seg");
}

// One time in four this gives a packed-audio piece, one time in four three transport-stream
// packets, otherwise nothing, and in every case up to 400 more input bytes.
std::vector<uint8_t> segment_bytes(FuzzedDataProvider& in) {
    std::vector<uint8_t> bytes;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: {  // packed audio: a timestamp tag then an ADTS frame
            const std::string owner = "com.apple.streaming.transportStreamTimestamp";
            // The tag length sits in the header's last byte: 10 for the frame header plus 44 owner
            // bytes, a terminator and 8 timestamp bytes, which is 63.
            bytes = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, uint8_t(10 + owner.size() + 1 + 8)};
            const uint8_t frame[] = {'P', 'R', 'I', 'V', 0, 0, 0, uint8_t(owner.size() + 1 + 8), 0, 0};
            bytes.insert(bytes.end(), frame, frame + 10);
            bytes.insert(bytes.end(), owner.begin(), owner.end());
            bytes.push_back(0);
            for (int i = 0; i < 8; ++i) bytes.push_back(in.ConsumeIntegral<uint8_t>());
            const uint8_t adts[] = {0xFF, 0xF1, 0x4C, 0x80, 0x04, 0x1F, 0xFC};
            bytes.insert(bytes.end(), adts, adts + 7);
            bytes.resize(bytes.size() + 25, 0x21);
            break;
        }
        case 1:  // transport-stream packets
            for (int p = 0; p < 3; ++p) {
                bytes.push_back(0x47);
                const std::vector<uint8_t> rest = in.ConsumeBytes<uint8_t>(187);
                bytes.insert(bytes.end(), rest.begin(), rest.end());
                // A short read is padded with 0xFF so each packet stays 188 bytes; if only 100
                // bytes come back, packet 0 is 101 bytes and is filled out to 188.
                bytes.resize(size_t(188) * size_t(p + 1), 0xFF);
            }
            break;
        default:
            break;
    }
    const std::vector<uint8_t> tail = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 400));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

}  // namespace

// Each step asks for requests, checks new ids and liveness, answers some outstanding requests, may
// change a track choice, drains frames and track lists, then moves the clock.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    SessionHandle* handle = ffi_dash_session_open("http://h/master.m3u8", "", in.ConsumeIntegral<uint16_t>(), in.ConsumeBool(),
                                                  in.ConsumeIntegralInRange<int64_t>(0, 60000));
    // Ids handed out and not yet answered; each is erased before it is answered, so none is
    // answered twice.
    std::vector<Outstanding> outstanding;
    int64_t now = in.ConsumeIntegralInRange<int64_t>(0, 1000000);
    bool first = true;
    // At most 120 steps, and the loop stops early once the input is used up.
    for (int step = 0; step < 120 && in.remaining_bytes() > 0; ++step) {
        const std::string answer = take(ffi_dash_session_requests_json(handle, now, in.ConsumeIntegralInRange<int64_t>(0, 30000)));
        // Traps if the session hands out an id that is still outstanding.
        for (const Outstanding& fresh : parse_requests(answer)) {
            for (const Outstanding& o : outstanding)
                if (o.id == fresh.id) __builtin_trap();
            outstanding.push_back(fresh);
        }
        // Reads the number after "wake":, where 7 is the length of that key with its quotes and
        // colon; stoll accepts a leading minus sign.
        const int64_t wake = std::stoll(answer.substr(answer.find("\"wake\":") + 7));
        // An end, an error or a system key in the answer ends the run with no further checks.
        const bool finished = answer.find("\"ended\":true") != std::string::npos || answer.find("\"error\":") != std::string::npos ||
                              answer.find("\"system\":") != std::string::npos;
        if (finished) break;
        // With nothing in flight and a negative wake, the engine would have no reason to poll
        // again.
        if (outstanding.empty() && wake < 0) __builtin_trap();
        // Answers a random subset of outstanding requests in random order and leaves the rest in
        // flight for later steps.
        while (!outstanding.empty() && in.ConsumeBool()) {
            const size_t pick = in.ConsumeIntegralInRange<size_t>(0, outstanding.size() - 1);
            const Outstanding o = outstanding[pick];
            outstanding.erase(outstanding.begin() + std::ptrdiff_t(pick));
            // Status runs from -1 to 1; only a playlist with a positive status gets text through
            // step, so playlists with status 0 or -1, and every segment, take the byte path below.
            const int status = in.ConsumeIntegralInRange(-1, 1);
            if (o.playlist && status > 0) {
                const std::string text = text_for(in, o, first);
                first = false;
                // Half the time the URL argument is empty instead of the request's own URL.
                ffi_dash_session_step(handle, o.id, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      in.ConsumeBool() ? "" : o.url.c_str(), now, 0);
                continue;
            }
            const std::vector<uint8_t> bytes = segment_bytes(in);
            for (size_t at = 0; at < bytes.size();) {
                // Pieces are 1 to 300 bytes, cut short at the end: 450 bytes with draws of 300 and
                // 300 feed 300, then 150; an empty body feeds nothing and is only completed.
                const size_t n = std::min<size_t>(bytes.size() - at, in.ConsumeIntegralInRange<size_t>(1, 300));
                ffi_dash_session_feed(handle, o.id, bytes.data() + at, n);
                at += n;
            }
            ffi_dash_session_complete(handle, o.id, status, now);
        }
        // Only draws 0 to 3 out of the 13 change a choice; the others leave the tracks alone.
        switch (in.ConsumeIntegralInRange(0, 12)) {
            case 0:
                // Indices run from -1 to 3, while master() writes at most three audio renditions,
                // numbered 0 to 2.
                ffi_session_select_audio(handle, in.ConsumeIntegralInRange(-1, 3), -1);
                break;
            case 1:
                ffi_dash_session_select_subtitle(handle, in.ConsumeIntegralInRange(-1, 1));
                break;
            case 2:
                // Either a non-ASCII UTF-8 language string or "eng".
                ffi_session_set_subtitle_language(handle, in.ConsumeBool() ? "闭路字幕" : "eng");
                break;
            case 3:
                ffi_session_set_flag_c(handle, in.ConsumeBool());
                break;
            default:
                break;
        }
        SessionFrameRecord record{};
        // Drains every frame that is ready now, reusing one record for each call.
        while (ffi_session_drive(handle, &record)) {
        }
        // Each JSON query runs only to be exercised, and its string is released at once.
        ffi_free_string(ffi_dash_session_cues_json(handle));
        ffi_free_string(ffi_audio_tracks_json(handle));
        ffi_free_string(ffi_dash_session_subtitle_tracks_json(handle));
        ffi_free_string(ffi_dash_session_video_tracks_json(handle));
        ffi_free_string(ffi_ts_subtitle_tracks_json(handle));
        SessionStatsRecord stats{};
        ffi_session_stats(handle, &stats);
        // With a positive wake the clock moves by 0 to twice the wake, such as 0 to 1000 for a
        // wake of 500; otherwise it moves by up to 20000. A draw of 0 leaves it where it is.
        now += in.ConsumeIntegralInRange<int64_t>(0, wake > 0 ? wake * 2 : 20000);
    }
    // Reached after 120 steps, after the input runs out or after an end, so the handle is freed on
    // every way out of the loop.
    ffi_session_free(handle);
    return 0;
}
