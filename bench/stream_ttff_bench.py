#!/usr/bin/env python3
"""Time to first frame of RTMP and RTSP channels, obplay against ffmpeg on the same server.

Peers: nginx with its RTMP module, fed by a looping ffmpeg -re publisher (1 s GOP, so each zap
joins the stream at a random point of a GOP), and the GStreamer RTSP server of
tests/support/rtsp_server.py (over TCP, and over UDP with obplay's --rtsp-udp and ffmpeg's
-rtsp_transport udp). Per zap: obplay headless for 0.04 s of media, reading the engine's own
firstFrame mark; the ffmpeg program decoding its first picture, as wall time to its exit. Zaps
alternate between the two; p50 and p90 are printed per road.

Usage: stream_ttff_bench.py OBPLAY [ZAPS]   (OBPLAY: an obplay from an optimised build with tests on)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from bench_launch import ffmpeg_first_picture, free_port, obplay_first_frame  # noqa: E402
import bench_launch  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wait_listening(port):
    if not bench_launch.wait_listening(port, timeout=15):
        raise RuntimeError("nothing listens on %d" % port)


def nginx(work):
    return bench_launch.nginx(work, "events { worker_connections 64; }\n"
                                    "rtmp { server { listen 127.0.0.1:{port}; application live { live on; } } }\n",
                              modules=["/usr/lib/nginx/modules/ngx_rtmp_module.so"])


def obplay_ttff(obplay, extra):
    def run(url):
        return obplay_first_frame(obplay, url, extra, env=dict(os.environ, XDG_CONFIG_HOME=tempfile.mkdtemp()))
    return run


def ffmpeg_ttff(extra):
    return lambda url: ffmpeg_first_picture(url, extra)


def report(name, values):
    values.sort()
    if values:
        print("%-40s zaps %3d  p50 %.3f s  p90 %.3f s" % (name, len(values), statistics.median(values),
                                                            values[max(int(len(values) * 0.9) - 1, 0)]))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    obplay = sys.argv[1]
    zaps = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    work = tempfile.mkdtemp(prefix="stream-ttff-")
    av = ["-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-f", "lavfi", "-i", "sine=f=1000:r=48000", "-ac", "2",
          "-c:v", "libx264", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p",
          "-c:a", "aac", "-t", "10"]
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + av + [os.path.join(work, "gop1s.flv")], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + av + [os.path.join(work, "h264aac.mp4")], check=True)
    for name in ("h265.mp4", "clip.ts", "tone.wav"):
        open(os.path.join(work, name), "wb").close()

    server, rtmp_port = nginx(work)
    publisher = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", os.path.join(work, "gop1s.flv"),
                                  "-c", "copy", "-f", "flv", "rtmp://127.0.0.1:%d/live/zap" % rtmp_port],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rtsp_port = free_port()
    rtsp = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/support/rtsp_server.py"), str(rtsp_port), work],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(rtsp_port)
        time.sleep(1)  # the publisher's first GOP reaches nginx
        roads = [
            ("RTMP live", "rtmp://127.0.0.1:%d/live/zap" % rtmp_port, [], []),
            ("RTSP over TCP", "rtsp://127.0.0.1:%d/h264aac" % rtsp_port, [], ["-rtsp_transport", "tcp"]),
            ("RTSP over UDP", "rtsp://127.0.0.1:%d/h264aac" % rtsp_port, ["--rtsp-udp"], ["-rtsp_transport", "udp"]),
        ]
        for name, url, ours_extra, theirs_extra in roads:
            ours, theirs = [], []
            for _ in range(zaps):
                value = obplay_ttff(obplay, ours_extra)(url)
                if value is not None:
                    ours.append(value)
                theirs.append(ffmpeg_ttff(theirs_extra)(url))
            report(name + ": obplay (firstFrame mark)", ours)
            report(name + ": ffmpeg (first picture decoded)", theirs)
    finally:
        for process in (publisher, rtsp, server):
            process.kill()
            process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
