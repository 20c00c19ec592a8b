/*
 * Starts the servers the stream tests talk to on free loopback ports: nginx with its RTMP module,
 * a GStreamer RTSP server script over media made by ffmpeg, scripted RTSP stubs, and a stunnel TLS
 * front before another server. Each start writes its configuration, then hands start_on_free_port
 * a launch that takes a candidate port and answers the child's pid, a check that the child runs
 * and a stop, with a time limit; the port it answers, 0 on failure, is kept in the object. The
 * RTSP media is made once per build tree and shared, and the missing functions name what is
 * lacking so a test can report why it cannot run.
 */
#include "stream_servers.h"

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "media_probe.h"
#include "test_support.h"

namespace streamservers {
namespace fs = std::filesystem;

namespace {
constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
}

std::string NginxRtmp::missing() {
    if (!testsupport::have_program("nginx")) return "nginx is not installed";
    if (!fs::exists(kRtmpModule)) return "nginx's RTMP module is not installed";
    return "";
}

bool NginxRtmp::start(const std::string& name) {
    const char* module = kRtmpModule;
    if (!missing().empty()) return false;
    // Per process: ctest runs the tests of one program side by side, each with its own server.
    dir = testsupport::work_dir(name + "-" + std::to_string(getpid()));
    fs::create_directories(dir / "vod");
    const auto launch = [&](uint16_t free) {
        // Rewritten on each launch with the candidate port. daemon off and master_process off keep
        // nginx a single foreground process, so the started pid is the server itself; error_log at
        // info level carries the publish and play lines that publish and publish_when_played wait
        // for. Application strict differs from live only by idle_streams off, and vod plays files
        // from dir/vod.
        std::ofstream conf(dir / "nginx.conf");
        // Paths go in quoted: the build tree may lie in a folder whose name has a space.
        conf << "load_module " << module << ";\n"
             << "daemon off;\nmaster_process off;\nerror_log " << testsupport::nginx_quote(dir / "error.log") << " info;\n"
             << "pid " << testsupport::nginx_quote(dir / "nginx.pid") << ";\n"
             << "events { worker_connections 64; }\n"
             << "rtmp { server { listen 127.0.0.1:" << free << "; chunk_size 4096;\n"
             << "  application live { live on; }\n"
             << "  application strict { live on; idle_streams off; }\n"
             << "  application vod { play " << testsupport::nginx_quote(dir / "vod") << "; }\n"
             << "} }\n";
        conf.close();
        if (!process.start("exec nginx -p " + testsupport::shell_quote(dir) + " -c " +
                               testsupport::shell_quote(dir / "nginx.conf"),
                           (dir / "nginx.out").string()))
            return -1;
        return process.pid();
    };
    // 5 s for nginx to listen; port stays 0 when it never does, and start answers false.
    port = testsupport::start_on_free_port(launch, [&] { return process.running(); }, [&] { process.stop(); }, 5000);
    return port != 0;
}

bool NginxRtmp::publish(testsupport::ChildProcess& publisher, const fs::path& file, const std::string& name,
                        bool looped) {
    const fs::path log = dir / "error.log";
    // Only log text written after this point counts, so an earlier publish of the same name in the
    // run is not taken for this one.
    const auto before = fs::exists(log) ? testsupport::read_file(log).size() : 0;
    // -re feeds the file at its own pace, as a live source, and -stream_loop -1 repeats it without
    // end; streams are copied into FLV.
    if (!publisher.start("exec ffmpeg -v error -re " + std::string(looped ? "-stream_loop -1 " : "") + "-i " +
                             testsupport::shell_quote(file) + " -c copy -f flv " +
                             testsupport::shell_quote("rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name),
                         (dir / ("publish-" + name + ".log")).string()))
        return false;
    const std::string wanted = "publish: name='" + name + "'";
    // Up to 1000 polls of 10 ms, about 10 s, for nginx to log the publish; a publisher that has
    // exited fails at once.
    for (int i = 0; i < 1000; ++i) {
        const auto text = testsupport::read_file(log);
        if (text.size() > before && std::string(text.begin() + long(before), text.end()).find(wanted) != std::string::npos)
            return true;
        if (!publisher.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool NginxRtmp::publish_when_played(testsupport::ChildProcess& publisher, const fs::path& file, const std::string& name,
                                    const std::function<bool()>& stop, int timeoutMs) {
    const fs::path log = dir / "error.log";
    const auto before = fs::exists(log) ? testsupport::read_file(log).size() : 0;
    // Waits until nginx logs a play of name after this point, then publishes once, not looped;
    // stop or the timeout ends the wait with false.
    const std::string wanted = "play: name='" + name + "'";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stop() && std::chrono::steady_clock::now() < end) {
        const auto text = testsupport::read_file(log);
        if (text.size() > before && std::string(text.begin() + long(before), text.end()).find(wanted) != std::string::npos)
            return publish(publisher, file, name);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

fs::path rtsp_media_dir() { return testsupport::work_dir("rtsp_server_media"); }

namespace {

// Made once per build tree; each file appears whole (rename) so parallel test programs can share it.
bool make_file(const std::string& name, const std::string& arguments) {
    const fs::path target = rtsp_media_dir() / name;
    // An existing file is taken as complete, since only a rename puts it there.
    if (fs::exists(target)) return true;
    // The pid in the temporary name keeps two programs making the same file from writing into one
    // temporary.
    const fs::path temp = rtsp_media_dir() / ("tmp-" + std::to_string(getpid()) + "-" + name);
    if (!testsupport::ffmpeg(arguments + " " + testsupport::shell_quote(temp))) return false;
    // rename within one folder replaces the target at once, so a reader sees either no file or the
    // whole file.
    fs::rename(temp, target);
    return true;
}

// Each media file of the RTSP server by name, with the ffmpeg arguments that make it.
const std::map<std::string, std::string>& rtsp_media_arguments() {
    static const std::string sources =
        "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 ";
    static const std::string av = sources + "-t 2 ";
    // h264aac.mp4 has a keyframe exactly every 25 frames (keyint_min 25, scene cuts off) and no
    // B-frames; two_audio.ts maps a second sine input to a second track, AAC in English and MP2 in
    // French.
    static const std::map<std::string, std::string> arguments = {
        {"h264aac.mp4", av + "-c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k"},
        {"h265.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx265 -x265-params "
                     "log-level=none:keyint=25:bframes=0 -pix_fmt yuv420p -tag:v hvc1"},
        {"clip.ts", av + "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -f mpegts"},
        {"two_audio.ts", sources + "-f lavfi -i sine=frequency=660:sample_rate=48000 -t 2 "
                                   "-map 0:v -map 1:a -map 2:a -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p "
                                   "-c:a:0 aac -c:a:1 mp2 -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra "
                                   "-f mpegts"},
        {"tone.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2"},
    };
    return arguments;
}

}  // namespace

bool make_rtsp_media(const std::string& name) {
    const auto found = rtsp_media_arguments().find(name);
    // An unknown name answers false.
    return found != rtsp_media_arguments().end() && make_file(name, found->second);
}

bool make_rtsp_media() {
    // Stops at the first file ffmpeg fails to make.
    for (const auto& [name, arguments] : rtsp_media_arguments())
        if (!make_file(name, arguments)) return false;
    return true;
}

namespace {

// The encoders this ffmpeg has, by name, asked once per process.
const std::set<std::string>& ffmpeg_encoders() {
    static const std::set<std::string> names = [] {
        std::set<std::string> found;
        std::string listing;
        testsupport::run("ffmpeg -hide_banner -encoders 2>/dev/null", &listing);
        std::istringstream lines(listing);
        std::string flags, name;
        // Lines after the legend: " V....D libx264   <description>".
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            // Encoder lines have a six-letter flag field then the name, as in " V....D libx264";
            // legend lines such as " V..... = Video" carry = in the name's place and are left out.
            if (fields >> flags >> name && flags.size() == 6 && name != "=") found.insert(name);
        }
        return found;
    }();
    return names;
}

// The first encoder that arguments name (-c:v x, -c:a:1 y, -codec z) and this ffmpeg lacks.
std::string missing_encoder(const std::string& arguments) {
    std::istringstream words(arguments);
    for (std::string word, value; words >> word;) {
        // Any word starting with -c: or -codec, or exactly -c, names an encoder in the next word:
        // in "-c:a:1 mp2" the word checked is mp2; copy needs no encoder.
        if (word.rfind("-c:", 0) != 0 && word != "-c" && word.rfind("-codec", 0) != 0) continue;
        if (!(words >> value) || value == "copy") continue;
        if (!ffmpeg_encoders().count(value)) return value;
    }
    return "";
}

}  // namespace

std::string rtsp_media_missing(const std::string& name) {
    if (!testsupport::have_program("ffmpeg")) return "the ffmpeg program is not installed";
    for (const auto& [file, arguments] : rtsp_media_arguments()) {
        // An empty name checks every media file; the first lacking encoder found is the answer.
        if (!name.empty() && file != name) continue;
        if (const std::string encoder = missing_encoder(arguments); !encoder.empty())
            return "this ffmpeg has no " + encoder + " encoder, which the test media " + file + " needs";
    }
    return "";
}

std::string RtspServer::missing() {
    // Checked once per process: python3 at /usr/bin and GStreamer's RTSP server bindings
    // importable through gi.
    static const std::string lacking = [] {
        if (!fs::exists("/usr/bin/python3")) return std::string("python3 is not installed");
        const int status = testsupport::run(
            "/usr/bin/python3 -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
            "from gi.repository import GstRtspServer\" >/dev/null 2>&1");
        return status == 0 ? std::string() : std::string("GStreamer's RTSP server for python3 is not installed");
    }();
    return lacking;
}

bool RtspServer::start(const std::string& options, const std::string& logName) {
    if (!missing().empty()) return false;
    const std::string script = std::string(ORBELINE_SOURCE_DIR) + "/tests/support/rtsp_server.py";
    // The log name carries the pid, as the media folder is shared by every test program.
    log = rtsp_media_dir() / (logName + "-" + std::to_string(getpid()) + ".log");
    port = testsupport::start_on_free_port(
        [&](uint16_t free) {
            // options go in unquoted so they can hold several arguments.
            const bool started = process.start("exec /usr/bin/python3 " + testsupport::shell_quote(script) + " " +
                                                   std::to_string(free) + " " + testsupport::shell_quote(rtsp_media_dir()) +
                                                   " " + options,
                                               log.string());
            return started ? process.pid() : -1;
        },
        // Each test program has a home of its own, so the server's first start builds GStreamer's
        // plugin registry: with a full machine of test programs doing the same, that took over ten
        // seconds. A server that runs and never listens still fails, only later.
        [&] { return process.running(); }, [&] { process.stop(); }, 60000);
    return port != 0;
}

bool RtspStub::start(const std::string& mode, const std::string& arguments, const fs::path& log) {
    const std::string script = std::string(ORBELINE_SOURCE_DIR) + "/tests/OrbelineMac/engine/rtsp_stubs.py";
    port = testsupport::start_on_free_port(
        [&](uint16_t free) {
            // mode and arguments go in unquoted; the stub has 10 s to listen.
            const bool started = process.start(
                "exec /usr/bin/python3 " + testsupport::shell_quote(script) + " " + mode + " " + std::to_string(free) + " " +
                    arguments,
                log.string());
            return started ? process.pid() : -1;
        },
        [&] { return process.running(); }, [&] { process.stop(); }, 10000);
    return port != 0;
}

bool TlsFront::start(const std::string& name, uint16_t backendPort) {
    if (!testsupport::have_program("stunnel4") || !testsupport::have_program("openssl")) return false;
    // Per process: ctest runs the tests of one program side by side, each making its own keys.
    dir = testsupport::work_dir(name + "-" + std::to_string(getpid()));
    caPem = dir / "ca.pem";
    const std::string d = dir.string();
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // A throwaway CA with a P-256 key signs a server certificate for localhost, whose
    // subjectAltName comes from ext.cnf; both last two days, and caPem is the root a client must
    // trust.
    if (testsupport::run("cd " + testsupport::shell_quote(d) + " && openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 "
                         "-subj '/CN=Orbeline Stream Test CA' -addext basicConstraints=critical,CA:TRUE "
                         "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
                         "openssl req " + key + " -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
                         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                         "-days 2 -extfile ext.cnf >/dev/null 2>&1") != 0)
        return false;
    port = testsupport::start_on_free_port(
        [&](uint16_t free) {
            std::ofstream conf(dir / "stunnel.conf");
            // pid = with no value keeps stunnel from writing a pid file; stunnel takes TLS on the
            // candidate port and forwards plain bytes to backendPort on loopback.
            conf << "foreground = yes\npid =\ndebug = 4\n"
                 << "[front]\naccept = 127.0.0.1:" << free << "\nconnect = 127.0.0.1:" << backendPort << "\n"
                 << "cert = " << d << "/server.pem\nkey = " << d << "/server.key\n";
            conf.close();
            if (!process.start("exec stunnel4 " + testsupport::shell_quote(dir / "stunnel.conf"), d + "/stunnel.log")) return -1;
            return process.pid();
        },
        [&] { return process.running(); }, [&] { process.stop(); }, 10000);
    return port != 0;
}

}  // namespace streamservers
