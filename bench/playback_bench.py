#!/usr/bin/env python3
"""Playback costs of the engine, through obplay headless (software decode, capture sinks at the
clock's pace), on a 1080p25 H.264 stream of 20 Mbit/s served over local HTTP.

cpu:    CPU time per second of media to decode and present the whole file at rate 1, against
        `ffmpeg -benchmark -i URL -f null -` decoding the same file from the same server (video
        and audio, as fast as it can). Runs alternate; medians are printed.
memory: resident memory of obplay while its clock stands and the live input keeps arriving
        (ffmpeg -re serving the file in a loop, as the time-to-first-frame benchmark does), sampled every second; the engine's caps on
        queued media and parked bytes must keep it bounded.

Usage: playback_bench.py OBPLAY [cpu|memory|all] [ROUNDS] [HOLD_SECONDS]
       (OBPLAY: an obplay from an optimised build)
"""
import functools
import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from ttff_bench import free_port, live_source, wait_listening

SECONDS = 20


def make_fixture(work):
    path = os.path.join(work, "hd20m.ts")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-f", "lavfi",
                    "-i", "sine=f=1000:r=48000", "-ac", "2", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "20M",
                    "-maxrate", "20M", "-bufsize", "20M", "-g", "25", "-bf", "2", "-c:a", "aac", "-t", str(SECONDS),
                    "-f", "mpegts", path], check=True)
    return path


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def cpu_seconds(command):
    """Runs a program to its end; answers its user plus system CPU time and its wall time."""
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed" % command[0])
    return usage.ru_utime + usage.ru_stime, time.monotonic() - started


def bench_cpu(obplay, url, rounds):
    ours, theirs, their_wall = [], [], []
    for _ in range(rounds):
        cpu, _ = cpu_seconds([obplay, "--headless", "--vod", url])
        ours.append(cpu / SECONDS)
        cpu, wall = cpu_seconds(["ffmpeg", "-v", "error", "-benchmark", "-i", url, "-f", "null", "-"])
        theirs.append(cpu / SECONDS)
        their_wall.append(wall)
    a, b = statistics.median(ours), statistics.median(theirs)
    print("CPU per stream, 1080p25 H.264 20 Mbit/s, %d s, medians of %d interleaved runs:" % (SECONDS, rounds))
    print("  obplay (decode + present at rate 1)   %.3f CPU s per media s" % a)
    print("  ffmpeg -benchmark -f null (decode)    %.3f CPU s per media s  (wall %.1f s)" %
          (b, statistics.median(their_wall)))
    print("  ours / ffmpeg                         %.2f" % (a / b))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def bench_memory(obplay, fixture, hold_seconds):
    port = free_port()
    source = live_source(fixture, port)
    player = None
    try:
        wait_listening(port)
        player = subprocess.Popen([obplay, "--headless", "--hold-after", "2", "http://127.0.0.1:%d/live.ts" % port],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in player.stdout:
            if line.strip() == "holding":
                break
        else:
            raise RuntimeError("obplay ended before its clock was stopped")
        threading.Thread(target=lambda: [None for _ in player.stdout], daemon=True).start()
        samples = []
        start = time.monotonic()
        while time.monotonic() - start < hold_seconds and player.poll() is None:
            samples.append((time.monotonic() - start, rss_mib(player.pid)))
            time.sleep(1.0)
    finally:
        if player:
            player.kill()
            player.wait()
        source.kill()
        source.wait()
    print("Resident memory of obplay with its clock stopped, live 1080p25 input at 20 Mbit/s:")
    print("  at the stop: %.0f MiB" % samples[0][1])
    for first in range(0, int(hold_seconds), 15):
        window = [rss for t, rss in samples if first <= t < first + 15]
        if window:
            print("  %3d-%3d s: min %.0f MiB  max %.0f MiB" % (first, first + 15, min(window), max(window)))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    obplay = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 150
    work = tempfile.mkdtemp(prefix="playback-bench-")
    fixture = make_fixture(work)
    print("machine load at start: %.1f %.1f %.1f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))
    if which in ("cpu", "all"):
        bench_cpu(obplay, "http://127.0.0.1:%d/hd20m.ts" % serve(work), rounds)
    if which in ("memory", "all"):
        bench_memory(obplay, fixture, hold)
    print("machine load at end: %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
