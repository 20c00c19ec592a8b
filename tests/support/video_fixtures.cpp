/*
 * Drives the ffmpeg and ffprobe programs through testsupport::run to make test videos and inspect
 * results. make_video renders a lavfi source to a file; probe_packets and probe_stream parse
 * ffprobe's CSV and key=value output for the first video stream; split_at_delimiters cuts an Annex
 * B stream into access units at delimiter NAL units. decode_frames turns queued length-prefixed
 * frames back into Annex B, writes the result into dir and passes it to decode_file, which counts
 * the decoded frames and collects ffmpeg's error text.
 */
#include "video_fixtures.h"

#include <sstream>

#include "test_support.h"

namespace videofixtures {

namespace {

std::string quoted(const std::filesystem::path& path) { return testsupport::shell_quote(path); }

int64_t number_or_absent(const std::string& text) {
    // ffprobe prints N/A or nothing for a missing timestamp, which becomes -1; any other text that
    // is not a number makes std::stoll throw.
    if (text.empty() || text == "N/A") return -1;
    return std::stoll(text);
}

}  // namespace

std::filesystem::path make_video(const std::filesystem::path& dir, const std::string& fileName,
                                 const std::string& outputArgs, double seconds, const std::string& source) {
    const auto out = dir / fileName;
    std::ostringstream command;
    command << "ffmpeg -y -v error -nostdin -f lavfi -i " << source << " -t " << seconds << " " << outputArgs << " "
            << quoted(out) << " 2>&1";
    std::string log;
    // An empty path means failure: a nonzero exit status or no output file. The log, with stderr
    // merged in by 2>&1, is captured but not returned.
    if (testsupport::run(command.str(), &log) != 0 || !std::filesystem::exists(out)) return {};
    return out;
}

std::vector<ProbePacket> probe_packets(const std::filesystem::path& file) {
    std::string out;
    // Each output line holds the pts, dts and flags of one packet of the first video stream; a K
    // among the flags marks a keyframe.
    testsupport::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 " +
                         quoted(file),
                     &out);
    std::vector<ProbePacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ',')) fields.push_back(field);
        // Lines with fewer than three fields are skipped.
        if (fields.size() < 3) continue;
        packets.push_back({number_or_absent(fields[0]), number_or_absent(fields[1]), fields[2].find('K') != std::string::npos});
    }
    return packets;
}

std::map<std::string, std::string> probe_stream(const std::filesystem::path& file) {
    std::string out;
    testsupport::run("ffprobe -v error -select_streams v:0 -show_streams -of default=nw=1 " + quoted(file), &out);
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        // emplace keeps the first value of a key that appears twice.
        if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

std::vector<std::vector<uint8_t>> split_at_delimiters(const std::vector<uint8_t>& annexb, bool h265) {
    std::vector<size_t> starts;
    // i + 4 < size leaves room for the NAL header byte after the start code.
    for (size_t i = 0; i + 4 < annexb.size(); ++i) {
        if (annexb[i] != 0 || annexb[i + 1] != 0 || annexb[i + 2] != 1) continue;
        const uint8_t header = annexb[i + 3];
        // A delimiter is NAL type 35 in H.265, read from the six bits after the first, and type 9
        // in H.264.
        const bool delimiter = h265 ? ((header >> 1) & 0x3F) == 35 : (header & 0x1F) == 9;
        // A zero before 00 00 01 is taken as part of a four-byte start code, so each unit begins
        // with its whole start code; bytes before the first delimiter belong to no unit.
        if (delimiter) starts.push_back(i > 0 && annexb[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : annexb.size();
        units.emplace_back(annexb.begin() + starts[k], annexb.begin() + end);
    }
    return units;
}

DecodeResult decode_frames(const std::filesystem::path& dir, const FrameQueue& frames, bool h265,
                           const std::function<std::vector<std::vector<uint8_t>>(uint32_t)>& groupUnits) {
    std::string annexb;
    uint32_t currentGroup = 0;
    const char startCode[4] = {0, 0, 0, 1};
    for (const EsFrame& frame : frames) {
        // Only kind-1 frames are written. A change of format_version writes that group's units
        // from groupUnits ahead of the frame; since currentGroup starts at 0, a first group of
        // version 0 never gets them.
        if (frame.kind != 1) continue;
        if (frame.format_version != currentGroup) {
            currentGroup = frame.format_version;
            for (const auto& unit : groupUnits(currentGroup)) {
                annexb.append(startCode, 4);
                annexb.append(reinterpret_cast<const char*>(unit.data()), unit.size());
            }
        }
        size_t at = 0;
        // Each NAL unit in a frame carries a four-byte big-endian length, which is replaced here
        // by a four-byte start code; a tail shorter than four bytes is ignored.
        while (at + 4 <= frame.data.size()) {
            const size_t length = size_t(frame.data[at]) << 24 | size_t(frame.data[at + 1]) << 16 |
                                  size_t(frame.data[at + 2]) << 8 | frame.data[at + 3];
            at += 4;
            annexb.append(startCode, 4);
            annexb.append(reinterpret_cast<const char*>(frame.data.data() + at), length);
            at += length;
        }
    }
    // The file name is fixed per codec, so a second call with the same dir overwrites it.
    const auto file = dir / (h265 ? "drained.h265" : "drained.h264");
    testsupport::write_file(file, annexb);
    return decode_file(file, h265 ? "hevc" : "h264");
}

DecodeResult decode_file(const std::filesystem::path& file, const std::string& inputFormat) {
    DecodeResult result;
    const std::filesystem::path errors = file.string() + ".errors";
    std::string out;
    // An empty inputFormat leaves the format for ffmpeg to detect.
    const std::string format = inputFormat.empty() ? "" : "-f " + inputFormat + " ";
    // framecrc prints one line per decoded frame of the first video stream, with header lines
    // starting with #; stderr goes to a .errors file beside the input.
    testsupport::run("ffmpeg -v error -nostdin " + format + "-i " + quoted(file) +
                         " -map 0:v:0 -f framecrc - 2>" + quoted(errors),
                     &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#') ++result.frames;
    // The error text is empty when ffmpeg printed no errors at the error level.
    const auto bytes = testsupport::read_file(errors);
    result.errors.assign(bytes.begin(), bytes.end());
    return result;
}

}  // namespace videofixtures
