#!/usr/bin/env python3
"""Multicast channels through obplay, in a private network namespace (lo with multicast routes;
nothing of the host's network changes).

fcc:  time to first frame with fast channel change against a plain join of the same group, on a
      2 s GOP stream sent at its muxing rate by the tests' fake FCC server (bursts from the
      group's last keyframe at twice the rate). Each zap joins at a random point of the GOP.
      The engine's own firstFrame mark; p50 and p90.
rate: a 100 Mbit/s multicast feed (ffmpeg -re, the stream padded to 100 Mbit/s) played for
      SECONDS: the continuity losses the demuxer counted at the default net.core.rmem_max, and
      CPU time against `ffmpeg -i udp://... -c copy -f null -` receiving the same feed.

Usage: multicast_bench.py OBPLAY [fcc|rate|all] [ZAPS]   (OBPLAY: an obplay from an optimised build)
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from bench_launch import obplay_first_frame  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FCC_SERVER = os.path.join(ROOT, "tests", "OrbelineMac", "engine", "fcc_server.py")
SECONDS = 10


def enter_namespace():
    """Runs this script again inside a new network namespace with lo ready for multicast."""
    if os.environ.get("OB_MULTICAST_BENCH_NS") == "1":
        for command in (["ip", "link", "set", "lo", "up", "multicast", "on"],
                        ["ip", "route", "add", "239.0.0.0/8", "dev", "lo"]):
            subprocess.run(command, check=True)
        os.environ["ORBELINE_MCAST_IF"] = "lo"
        return
    env = dict(os.environ, OB_MULTICAST_BENCH_NS="1")
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    sys.exit(subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode)


def serve_group(stream, rate, port, fcc):
    """The fake server feeding 239.9.9.1:6000, ready after a random part of a GOP or two."""
    warmup = int(rate * (2 + random.random() * 2))
    server = subprocess.Popen([sys.executable, FCC_SERVER, "--control-port", str(port), "--group", "239.9.9.1",
                               "--group-port", "6000", "--file", stream, "--rate", str(rate), "--warmup", str(warmup)]
                              + ([] if fcc else ["--silent"]),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in server.stdout:
        if line.strip() == "ready":
            break
    return server


def bench_fcc(obplay, work, zaps):
    stream = os.path.join(work, "gop2s.ts")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-c:v", "libx264",
                    "-preset", "veryfast", "-g", "50", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "1500k",
                    "-muxrate", "4M", "-t", "12", "-f", "mpegts", stream], check=True)
    rate = 4000000 / 8 / 1316
    results = {"fast channel change": [], "plain join": []}
    port = 7300
    for _ in range(zaps):
        for name, fcc in (("fast channel change", True), ("plain join", False)):
            port += 1
            server = serve_group(stream, rate, port, fcc)
            try:
                url = "rtp://239.9.9.1:6000" + ("?fcc=127.0.0.1:%d" % port if fcc else "")
                value = obplay_first_frame(obplay, url)
                if value is not None:
                    results[name].append(value)
            finally:
                server.kill()
                server.wait()
    print("Time to first frame, 720p25 H.264 with a 2 s GOP over RTP multicast, %d zaps each:" % zaps)
    for name, values in results.items():
        values.sort()
        if values:
            print("  %-22s p50 %.3f s  p90 %.3f s" % (name, statistics.median(values),
                                                     values[max(int(len(values) * 0.9) - 1, 0)]))


def cpu_of(child):
    _, status, usage = os.wait4(child.pid, 0)
    return usage.ru_utime + usage.ru_stime


def bench_rate(obplay, work):
    stream = os.path.join(work, "padded100m.ts")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25", "-c:v", "libx264",
                    "-preset", "veryfast", "-g", "25", "-b:v", "2M", "-muxrate", "100M", "-t", str(SECONDS + 6),
                    "-f", "mpegts", stream], check=True)
    sender_args = ["ffmpeg", "-v", "error", "-re", "-i", stream, "-c", "copy", "-f", "mpegts",
                   "udp://239.9.9.2:5000?ttl=1&pkt_size=1316"]
    sender = subprocess.Popen(sender_args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ours = subprocess.Popen([obplay, "--headless", "--seconds", str(SECONDS), "udp://@239.9.9.2:5000"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = ours.stdout.read()
    our_cpu = cpu_of(ours)
    sender.kill()
    sender.wait()
    lost = "?"
    for line in out.splitlines():
        if line.startswith("info row 丢包 = "):
            lost = line.split("=", 1)[1].strip()
    sender = subprocess.Popen(sender_args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs = subprocess.Popen(["ffmpeg", "-v", "error", "-i", "udp://239.9.9.2:5000?fifo_size=1000000", "-t",
                               str(SECONDS), "-c", "copy", "-f", "null", "-"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    their_cpu = cpu_of(theirs)
    sender.kill()
    sender.wait()
    rmem = open("/proc/sys/net/core/rmem_max").read().strip()
    print("100 Mbit/s multicast for %d s (net.core.rmem_max %s):" % (SECONDS, rmem))
    print("  continuity losses counted by the demuxer   %s" % lost)
    print("  obplay CPU (receive, demux, decode 360p)   %.2f s" % our_cpu)
    print("  ffmpeg -c copy -f null CPU                 %.2f s" % their_cpu)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    enter_namespace()
    obplay = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    zaps = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    work = tempfile.mkdtemp(prefix="multicast-bench-")
    if which in ("fcc", "all"):
        bench_fcc(obplay, work, zaps)
    if which in ("rate", "all"):
        bench_rate(obplay, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
