/*
 * Makes transport-stream fixtures by running ffmpeg on synthetic lavfi sources, and reads
 * ffprobe's CSV listing of a file's streams and packets into a Probe. make caches each output in a
 * shared work folder beside a .args file holding its exact arguments, so a later call with the
 * same arguments reuses it. Fresh outputs are renamed into place, so concurrent test programs
 * never see half-written files. probe runs ffprobe twice, for streams and then for packets;
 * packets_of_pid maps a PID to its stream index to filter the packets.
 */
#include "ffmpeg_fixtures.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "test_support.h"

namespace ffmpegfixtures {
namespace {

std::filesystem::path fixture_dir() { return testsupport::work_dir("ffmpeg-fixtures"); }

int64_t parse_time(const std::string& field) {
    // ffprobe prints N/A or nothing for an unknown time, and both become -1.
    if (field.empty() || field == "N/A") return -1;
    return std::stoll(field);
}

std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline yields nothing after a trailing comma, so an empty last field is added: "0,N/A,"
    // reads as "0", "N/A" and "".
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// The shared input and output options; make appends the output path after kTsOut.
constexpr const char* kLavfiVideo = "-f lavfi -i testsrc=size=320x240:rate=25 ";
constexpr const char* kTsOut = "-bitexact -pes_payload_size 0 -f mpegts";

}  // namespace

bool available() { return testsupport::have_program("ffmpeg") && testsupport::have_program("ffprobe"); }

std::filesystem::path make(const std::string& name, const std::string& arguments) {
    const std::filesystem::path dir = fixture_dir();
    const std::filesystem::path target = dir / name;
    const std::filesystem::path recipe = dir / (name + ".args");
    // The cached file is reused only when both files exist and the stored arguments match byte for
    // byte; any change to the arguments rebuilds it.
    if (std::filesystem::exists(target) && std::filesystem::exists(recipe)) {
        const std::vector<uint8_t> stored = testsupport::read_file(recipe);
        if (std::string(stored.begin(), stored.end()) == arguments) return target;
    }
    // Parallel test programs may make the same fixture: each writes its own file, then renames it.
    const std::string unique = "." + std::to_string(::getpid()) + ".tmp";
    const std::filesystem::path temp = dir / (name + unique);
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " " +
                                testsupport::shell_quote(temp) + " 2>&1";
    std::string log;
    // stderr is folded into the log; a nonzero exit or a missing output removes the temporary file
    // and answers an empty path.
    if (testsupport::run(command, &log) != 0 || !std::filesystem::exists(temp)) {
        std::filesystem::remove(temp);
        return {};
    }
    const std::filesystem::path recipeTemp = dir / (name + ".args" + unique);
    testsupport::write_file(recipeTemp, arguments);
    // The output lands before the recipe, so a reader that sees a matching recipe also finds the
    // finished output.
    std::filesystem::rename(temp, target);
    std::filesystem::rename(recipeTemp, recipe);
    return target;
}

std::filesystem::path ts_h264_aac() {
    // -t 3 follows the last input, so it limits the output to three seconds.
    return make("h264_aac.ts", std::string(kLavfiVideo) +
                                   "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "
                                   "-c:v libx264 -preset veryfast -bf 2 -g 25 -b:v 400k "
                                   "-c:a aac -b:a 64k " + kTsOut);
}

std::filesystem::path ts_h265_ac3() {
    return make("h265_ac3.ts", std::string(kLavfiVideo) +
                                   "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "
                                   "-c:v libx265 -preset ultrafast -x265-params log-level=none -g 25 "
                                   "-c:a ac3 -b:a 128k " + kTsOut);
}

std::filesystem::path ts_h264_two_audio() {
    // Video is mapped from input 0 and one audio stream from each sine input; codecs, bitrates and
    // language tags are then set per output audio index.
    return make("h264_two_audio.ts",
                std::string(kLavfiVideo) +
                    "-f lavfi -i sine=frequency=440:sample_rate=48000 "
                    "-f lavfi -i sine=frequency=880:sample_rate=48000 -t 3 "
                    "-map 0:v -map 1:a -map 2:a -c:v libx264 -preset veryfast -bf 2 -g 25 -b:v 400k "
                    "-c:a:0 aac -b:a:0 64k -c:a:1 mp2 -b:a:1 128k "
                    "-metadata:s:a:0 language=eng -metadata:s:a:1 language=chi " + kTsOut);
}

std::vector<ProbePacket> Probe::packets_of_pid(int pid) const {
    // With no stream of this PID, index stays -1 and no packet matches, so the list is empty; if
    // several streams share the PID, the last one wins.
    int index = -1;
    for (const ProbeStream& s : streams) {
        if (s.pid == pid) index = s.index;
    }
    std::vector<ProbePacket> out;
    for (const ProbePacket& p : packets) {
        if (p.streamIndex == index) out.push_back(p);
    }
    return out;
}

Probe probe(const std::filesystem::path& file) {
    Probe result;
    std::string out;
    // Fields are read by position as the comment below lists them, not in the order given here.
    testsupport::run("ffprobe -v error -of csv=p=0 -show_entries stream=index,codec_type,codec_name,id " +
                         testsupport::shell_quote(file),
                     &out);
    std::stringstream streams(out);
    std::string line;
    while (std::getline(streams, line)) {
        // index,codec_name,codec_type,id
        const std::vector<std::string> f = split_csv(line);
        // Lines with too few fields are skipped.
        if (f.size() < 4) continue;
        ProbeStream s;
        s.index = std::stoi(f[0]);
        s.codecName = f[1];
        s.codecType = f[2];
        // Base 0 lets stol read ffprobe's hexadecimal id, so 0x100 becomes 256.
        s.pid = int(std::stol(f[3], nullptr, 0));
        result.streams.push_back(s);
    }
    out.clear();
    testsupport::run("ffprobe -v error -of csv=p=0 -show_entries packet=stream_index,pts,dts,size,flags " +
                         testsupport::shell_quote(file),
                     &out);
    std::stringstream packets(out);
    while (std::getline(packets, line)) {
        // stream_index,pts,dts,size,flags
        const std::vector<std::string> f = split_csv(line);
        if (f.size() < 5) continue;
        ProbePacket p;
        p.streamIndex = std::stoi(f[0]);
        p.pts = parse_time(f[1]);
        p.dts = parse_time(f[2]);
        p.size = std::stoull(f[3]);
        // The flags field is a string of letters, and any K in it marks a keyframe.
        p.keyframe = f[4].find('K') != std::string::npos;
        result.packets.push_back(p);
    }
    return result;
}

}  // namespace ffmpegfixtures
