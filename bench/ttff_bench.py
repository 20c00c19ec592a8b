#!/usr/bin/env python3
"""Time to first frame of a live HTTP MPEG-TS channel (1 s GOP), obplay against ffmpeg.

Each zap starts a fresh live source (ffmpeg -re ... -listen 1, so every zap joins a stream in
progress at a random point of its GOP), then plays it: obplay headless for 0.04 s of media,
reading the engine's own firstFrame mark, and the ffmpeg program decoding its first picture from
the same kind of source (ffplay does not leave a live stream by itself, and -t does not stop it
without a display), as wall time to its exit. Zaps alternate between the two; p50 and p90 are
printed.

Usage: ttff_bench.py OBPLAY [ZAPS]   (OBPLAY: an obplay from an optimised build with tests on)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from bench_launch import ffmpeg_first_picture, free_port, obplay_first_frame, wait_listening  # noqa: E402


def live_source(fixture, port):
    # ffmpeg serves one client and stops, so readiness is read from the socket table, never by
    # connecting.
    return subprocess.Popen(
        ["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-ss", str(time.monotonic() % 7), "-i", fixture,
         "-c", "copy", "-f", "mpegts", "-listen", "1", "http://127.0.0.1:%d/live.ts" % port],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def zap(fixture, player):
    port = free_port()
    source = live_source(fixture, port)
    try:
        wait_listening(port)
        return player("http://127.0.0.1:%d/live.ts" % port)
    finally:
        source.kill()
        source.wait()


def obplay_ttff(obplay):
    return lambda url: obplay_first_frame(obplay, url)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    obplay = sys.argv[1]
    zaps = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    work = tempfile.mkdtemp(prefix="ttff-")
    fixture = os.path.join(work, "gop1s.ts")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-f", "lavfi",
                    "-i", "sine=f=1000:r=48000", "-ac", "2", "-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac",
                    "-t", "10", "-f", "mpegts", fixture], check=True)
    ours, theirs = [], []
    for _ in range(zaps):
        value = zap(fixture, obplay_ttff(obplay))
        if value is not None:
            ours.append(value)
        theirs.append(zap(fixture, ffmpeg_first_picture))
    for name, values in (("obplay (firstFrame mark)", ours), ("ffmpeg (first picture decoded)", theirs)):
        values.sort()
        if values:
            print("%-28s zaps %3d  p50 %.3f s  p90 %.3f s" % (name, len(values), statistics.median(values),
                                                                values[int(len(values) * 0.9) - 1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
