// Bitmap subtitles for tests. PGS display sets written by hand (ffmpeg has no PGS encoder, and
// its transport-stream muxer cannot carry them): one set showing two objects side by side and
// one that clears the screen, as a .sup file ffmpeg reads, as PES packets in a transport stream,
// and as ffmpeg's dvbsub encoding of that .sup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct DisplaySet {
    int64_t pts = 0;  // 90 kHz
    std::vector<std::vector<uint8_t>> segments;
};

// The set that shows both objects on a canvas of width x height; `number` is the composition's.
DisplaySet pgs_shown_set(uint32_t width, uint32_t height, int64_t pts, uint16_t number);
// The set that clears the screen.
DisplaySet pgs_clearing_set(uint32_t width, uint32_t height, int64_t pts, uint16_t number);
// Shown at 0.5 s on a canvas of width x height, cleared at 2 s.
std::vector<DisplaySet> pgs_sets(uint32_t width, uint32_t height);
// The sets as a .sup file ("PG", pts, dts, segment).
std::vector<uint8_t> sup_file(const std::vector<DisplaySet>& sets);

// PID and stream type the sets travel on in the transport streams below.
constexpr uint16_t kPgsPid = 0x1200;
constexpr uint8_t kPgsStreamType = 0x90;

// The sets alone in a transport stream: each segment in its own PES (private stream 1), as
// presentation graphics travel in broadcast streams.
std::vector<uint8_t> pgs_transport_stream(const std::vector<DisplaySet>& sets);
// ffmpeg's transport stream (programme 1, as ffmpeg writes it) with the sets added as one more
// track: the PMT gains the track (language "eng") and a "HDMV" registration descriptor, and each
// set's PES goes in before the first PES that is due less than half a second before the set, as a
// broadcaster sends captions ahead of their time. Empty when the stream has no such PAT and PMT.
std::vector<uint8_t> with_pgs_track(const std::vector<uint8_t>& ts, const std::vector<DisplaySet>& sets);

// ffmpeg's dvbsub encoding of the sets into a transport stream at `out` (each subtitle lasting
// until the next, so the encoder writes the clearing page there). `inputs` are ffmpeg's inputs
// before the subtitles (they may end with options for the subtitle input, like -itsoffset), and
// `options` its output options (maps and codecs). The .sup is written beside `out`. True when
// ffmpeg succeeded.
bool dvb_transport_stream(const std::vector<DisplaySet>& sets, const std::filesystem::path& out,
                          const std::string& inputs = "", const std::string& options = "");

}  // namespace testsupport
