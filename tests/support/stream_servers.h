// Live stream servers on loopback for the pull tests: nginx with its RTMP module, and the
// GStreamer RTSP server of rtsp_server.py over media the ffmpeg program makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "peer_process.h"

namespace streamservers {

// nginx with the RTMP module on a free port: applications "live", "strict" (no idle streams)
// and "vod", which plays the files of dir/vod on demand.
struct NginxRtmp {
    testsupport::ChildProcess process;
    uint16_t port = 0;
    std::filesystem::path dir;  // the server's folder, named after the test

    // What this machine lacks to run the server (nginx or its RTMP module), empty when nothing:
    // a case may skip only then, as a server that is there and does not come up is a fault.
    static std::string missing();
    // False when nginx or its RTMP module is missing or the server did not come up.
    bool start(const std::string& name);
    // Publishes a file to the live application under name in real time (over and over when
    // looped), by the ffmpeg program run as publisher; answers once nginx took the stream.
    bool publish(testsupport::ChildProcess& publisher, const std::filesystem::path& file, const std::string& name,
                 bool looped = false);
    // Starts the publisher only once a player has asked nginx for the stream (the live
    // application keeps such a player waiting): a short live stream is then seen from its start
    // however long the player took to start. Blocks until then, stop() or the time is up.
    bool publish_when_played(testsupport::ChildProcess& publisher, const std::filesystem::path& file,
                             const std::string& name, const std::function<bool()>& stop, int timeoutMs);
};

// The folder of the RTSP server's media, made once per build tree by make_rtsp_media.
std::filesystem::path rtsp_media_dir();
// h264aac.mp4, h265.mp4, clip.ts, two_audio.ts (AAC "eng" and MP2 "fra" beside the video) and
// tone.wav; false when the ffmpeg program failed.
bool make_rtsp_media();
// One of them, by name; false when the ffmpeg program could not make it (say, without libx265).
bool make_rtsp_media(const std::string& name);
// What this machine lacks to make one of them (by name) or, without a name, all of them: the ffmpeg
// program or an encoder the file needs. Empty when nothing, and a failure to make it is a fault.
std::string rtsp_media_missing(const std::string& name = "");

struct RtspServer {
    testsupport::ChildProcess process;
    uint16_t port = 0;

    // The server's log: logName-<pid>.log in rtsp_media_dir(), one per test process, as ctest
    // runs the tests of one program side by side.
    std::filesystem::path log;

    // What this machine lacks to run the server (python3 with GStreamer's RTSP server bindings),
    // empty when nothing: a case may skip only then.
    static std::string missing();
    // options: rtsp_server.py's (--auth basic|digest, --udp-only, --timeout S).
    bool start(const std::string& options, const std::string& logName);
};

// A stub of the engine tests' rtsp_stubs.py in one of its modes, on a port of its own.
struct RtspStub {
    testsupport::ChildProcess process;
    uint16_t port = 0;

    // arguments: the mode's own, after the port; the stub's output goes to log.
    bool start(const std::string& mode, const std::string& arguments, const std::filesystem::path& log);
};

// stunnel in front of a loopback server, with a certificate for "localhost" signed by a test
// authority made with openssl at start (trusted through OB_TEST_CA): rtmps and rtsps.
struct TlsFront {
    testsupport::ChildProcess process;
    uint16_t port = 0;
    std::filesystem::path dir;
    std::filesystem::path caPem;

    // False when stunnel or openssl is missing or the front did not come up.
    bool start(const std::string& name, uint16_t backendPort);
};

}  // namespace streamservers
