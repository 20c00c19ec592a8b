/*
 * Runs ffprobe over a file or network address, asks for one CSV row per packet, and parses each
 * row into a ProbedPacket. Any failure of ffprobe gives an empty list. ffmpeg runs the ffmpeg
 * program quietly, for tests that have to make their media first.
 */
#include "media_probe.h"

#include <cmath>
#include <sstream>

#include "test_support.h"

namespace testsupport {

std::vector<ProbedPacket> probe_packets(const std::filesystem::path& file) { return probe_packets_of(file.string(), ""); }

std::vector<ProbedPacket> probe_packets_of(const std::string& input, const std::string& options) {
    std::string out;
    const std::string command = "ffprobe -v error " + options +
                                " -show_entries packet=codec_type,pts_time,dts_time,flags,size -of csv=p=0 " + testsupport::shell_quote(input);
    if (run(command, &out) != 0) return {};
    std::vector<ProbedPacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ',')) fields.push_back(field);
        // Rows with fewer than five fields, such as blank lines, are skipped. The fields are read
        // in the order type, pts, dts, size, flags.
        if (fields.size() < 5) continue;
        ProbedPacket p;
        p.type = fields[0] == "video" ? 'v' : fields[0] == "audio" ? 'a' : '?';
        // Times in seconds become rounded whole milliseconds, so 0.04 becomes 40. An absent time
        // ("N/A") counts as 0.
        auto ms = [](const std::string& t) { return t == "N/A" ? 0 : std::llround(std::stod(t) * 1000); };
        p.ptsMs = ms(fields[1]);
        p.dtsMs = ms(fields[2]);
        p.size = std::stoul(fields[3]);
        // A packet is a keyframe when its flags contain K, whatever other flags come with it.
        p.keyframe = fields[4].find('K') != std::string::npos;
        packets.push_back(p);
    }
    return packets;
}

bool ffmpeg(const std::string& arguments) {
    return run("ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments + " 2>&1") == 0;
}

}  // namespace testsupport
