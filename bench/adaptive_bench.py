#!/usr/bin/env python3
"""HLS and DASH through the engine (obplay headless) against the ffmpeg program, on one nginx
serving folders that ffmpeg's hls and dash muxers write.

ttff:     time to first frame over ZAPS zaps each of live HLS (1 s segments) and live DASH, both
          written by a looping ffmpeg -re: obplay's own firstFrame mark against
          `ffmpeg -i URL -frames:v 1 -f null -` (wall time to its exit), zaps alternating.
requests: playlist and manifest requests per minute of the same live streams, obplay and
          ffmpeg's own HLS and DASH demuxers reading the stream side by side for the same minute,
          counted in nginx's access log by user agent.
cpu:      CPU time per second of media of a 1080p25 20 Mbit/s DASH stream (static), obplay at
          rate 1 against `ffmpeg -i URL -f null -` (video and audio decoded); and obplay on its
          CENC copy (keys through --keys) against the clear one. Runs alternate; medians.
info:     the main thread's wait for playbackInfo() (a synchronous call), asked every 50 ms while
          the 1080p DASH stream plays in feedback mode, clear and CENC: p50, p99, max.

Run the whole script under `taskset -c 0,1` to time on cores of its own.
Usage: adaptive_bench.py OBPLAY [ttff|requests|cpu|info|all] [ZAPS] [ROUNDS] [MINUTE_SECONDS]
       (OBPLAY: an obplay from an optimised build with tests on)
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bench_launch  # noqa: E402
from playback_bench import SECONDS, cpu_seconds, make_fixture  # noqa: E402
from stream_ttff_bench import ROOT, ffmpeg_ttff, obplay_ttff, report  # noqa: E402

KID = "00112233445566778899aabbccddeeff"
KEY = "0f0e0d0c0b0a09080706050403020100"
MANIFEST_REQUEST = re.compile(r"\.(m3u8|mpd)(\?|$)")


def nginx(work):
    """nginx serving work/www, logging each request's time, user agent and path."""
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    temp = "".join(" %s_temp_path %s;" % (kind, work) for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return bench_launch.nginx(
        work, "events { worker_connections 256; }\n"
              "http {\n  log_format bench '$msec \"$http_user_agent\" $status $request_uri';\n"
              "  access_log %s/access.log bench;\n  types { application/vnd.apple.mpegurl m3u8; "
              "application/dash+xml mpd; video/mp2t ts; video/iso.segment m4s; }\n"
              " %s\n"
              "  server { listen 127.0.0.1:{port}; root %s; location / { add_header Cache-Control no-cache; } }\n}\n"
              % (work, temp, root))


def access_log(work):
    """(time, user agent, status, path) of every request nginx logged so far."""
    entries = []
    with open(os.path.join(work, "access.log")) as log:
        for line in log:
            match = re.match(r'(\S+) "([^"]*)" (\d+) (\S+)', line)
            if match:
                entries.append((float(match[1]), match[2], int(match[3]), match[4]))
    return entries


def live_fixture(work):
    """10 s of 720p25 H.264 (1 s GOP, no scene cuts) and AAC, looped into the live streams."""
    path = os.path.join(work, "gop1s.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-f", "lavfi",
                    "-i", "sine=f=1000:r=48000", "-ac", "2", "-c:v", "libx264", "-g", "25", "-keyint_min", "25",
                    "-sc_threshold", "0", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "10", path], check=True)
    return path


LIVE = {
    "hls": (["-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "delete_segments"], "live.m3u8"),
    "dash": (["-f", "dash", "-seg_duration", "1", "-window_size", "5", "-extra_window_size", "5"], "live.mpd"),
}


def live_writer(fixture, folder, kind):
    """A looping ffmpeg -re writing a live HLS playlist or DASH manifest into folder; answers the
    process once the first few segments exist."""
    os.makedirs(folder, exist_ok=True)
    options, name = LIVE[kind]
    process = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", fixture, "-map", "0",
                                "-c", "copy"] + options + [name], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        segments = [f for f in os.listdir(folder) if f.endswith((".ts", ".m4s")) and not f.startswith("init")]
        if len(segments) >= 5 and os.path.exists(os.path.join(folder, name)):
            return process
        time.sleep(0.1)
    process.kill()
    raise RuntimeError("ffmpeg wrote no live %s" % kind)


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, max(int(len(values) * fraction + 0.5) - 1, 0))]


def bench_ttff(obplay, base, zaps):
    print("Time to first frame, live streams on nginx written by a looping ffmpeg -re, %d zaps each:" % zaps)
    for name, path in (("HLS live, 1 s segments", "hls/live.m3u8"), ("DASH live, 1 s segments", "dash/live.mpd")):
        ours, theirs, failed = [], [], 0
        for _ in range(zaps):
            value = obplay_ttff(obplay, [])(base + path)
            if value is None:
                failed += 1
            else:
                ours.append(value)
            theirs.append(ffmpeg_ttff([])(base + path))
        report("  %s: obplay (firstFrame mark)" % name, ours)
        report("  %s: ffmpeg (first picture decoded)" % name, theirs)
        if failed:
            print("  %s: %d obplay zaps showed no picture" % (name, failed))


def bench_requests(obplay, work, base, seconds):
    print("Playlist and manifest requests of live streams, obplay and ffmpeg reading side by side for %.0f s:" % seconds)
    for name, path in (("HLS live", "hls/live.m3u8"), ("DASH live", "dash/live.mpd")):
        started = time.time()
        ours = subprocess.Popen([obplay, "--headless", "--quit-after", str(seconds), base + path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, XDG_CONFIG_HOME=tempfile.mkdtemp()))
        theirs = subprocess.Popen(["ffmpeg", "-v", "error", "-i", base + path, "-map", "0", "-c", "copy", "-f", "null", "-"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        theirs.terminate()
        ended = time.time()
        for process in (ours, theirs):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # Per reader: the times of its playlist requests, its segments and its failed answers.
        seen = {"obplay": ([], [0], [0]), "ffmpeg": ([], [0], [0])}
        for at, agent, status, uri in access_log(work):
            if not started <= at <= ended or not uri.startswith("/" + path.split("/")[0] + "/"):
                continue
            playlists, segments, failed = seen["ffmpeg" if agent.startswith("Lavf") else "obplay"]
            if MANIFEST_REQUEST.search(uri):
                playlists.append(at)
            else:
                segments[0] += 1
            failed[0] += status >= 400
        minutes = (ended - started) / 60
        for who, (playlists, segments, failed) in seen.items():
            # The steady rate, from the first request to the last, is free of where the minute cut.
            steady = (len(playlists) - 1) * 60 / (playlists[-1] - playlists[0]) if len(playlists) > 1 else 0.0
            print("  %-10s %-7s %7.1f playlist requests per minute (steady %7.1f)  (%d segments, %d failed answers)" %
                  (name, who, len(playlists) / minutes, steady, segments[0], failed[0]))


def dash_copies(work, root):
    """The 1080p fixture as a static DASH folder on the server, and its CENC copy."""
    source = make_fixture(work)
    clear = os.path.join(root, "hd")
    os.makedirs(clear, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-map", "0:v", "-map", "0:a", "-c", "copy", "-tag:v", "avc1", "-tag:a", "mp4a", "-f", "dash",
                    "-seg_duration", "2", "manifest.mpd"], cwd=clear, check=True)
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/support/dash_fixtures.py"), "encrypt", clear,
                    os.path.join(root, "hdcenc"), "cenc", KID, KEY], check=True)


def bench_cpu(obplay, base, rounds):
    ours, cenc, theirs, their_wall = [], [], [], []
    keys = ["--keys", "%s:%s" % (KID, KEY)]
    for _ in range(rounds):
        ours.append(cpu_seconds([obplay, "--headless", "--vod", base + "hd/manifest.mpd"])[0] / SECONDS)
        cpu, wall = cpu_seconds(["ffmpeg", "-v", "error", "-i", base + "hd/manifest.mpd", "-f", "null", "-"])
        theirs.append(cpu / SECONDS)
        their_wall.append(wall)
        cenc.append(cpu_seconds([obplay, "--headless", "--vod"] + keys + [base + "hdcenc/manifest.mpd"])[0] / SECONDS)
    a, b, c = statistics.median(ours), statistics.median(theirs), statistics.median(cenc)
    print("CPU per stream, DASH 1080p25 H.264 20 Mbit/s + AAC, %d s, medians of %d interleaved runs:" % (SECONDS, rounds))
    print("  obplay, clear (decode + present at rate 1)  %.3f CPU s per media s" % a)
    print("  ffmpeg -f null (decode video + audio)        %.3f CPU s per media s  (wall %.1f s)" %
          (b, statistics.median(their_wall)))
    print("  obplay, CENC copy                            %.3f CPU s per media s" % c)
    print("  obplay clear / ffmpeg                        %.2f  (goal <= 1.10)" % (a / b))
    print("  obplay CENC / clear                          %.2f  (goal <= 1.05)" % (c / a))


def bench_info(obplay, base):
    print("Main-thread wait of playbackInfo() every 50 ms, feedback mode, DASH 1080p25 at rate 1:")
    keys = ["--keys", "%s:%s" % (KID, KEY)]
    for name, path, extra in (("clear", "hd/manifest.mpd", []), ("CENC", "hdcenc/manifest.mpd", keys)):
        out = subprocess.run([obplay, "--headless", "--vod", "--feedback", "--info-every", "0.05"] + extra + [base + path],
                             capture_output=True, text=True, timeout=120).stdout
        waits = []
        for line in out.splitlines():
            if line.startswith("infowait"):
                waits = [int(word) / 1000 for word in line.split()[1:]]
        if not waits:
            print("  %-6s no timed calls" % name)
            continue
        print("  %-6s calls %4d  p50 %.3f ms  p99 %.3f ms  max %.3f ms  (goal p99 <= 2 ms)" %
              (name, len(waits), statistics.median(waits), percentile(waits, 0.99), max(waits)))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    obplay = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    zaps = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    minute = float(sys.argv[5]) if len(sys.argv) > 5 else 60
    work = tempfile.mkdtemp(prefix="adaptive-bench-")
    server, port = nginx(work)
    base = "http://127.0.0.1:%d/" % port
    root = os.path.join(work, "www")
    writers = []
    print("machine load at start: %.1f %.1f %.1f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))
    try:
        if which in ("ttff", "requests", "all"):
            fixture = live_fixture(work)
            writers = [live_writer(fixture, os.path.join(root, kind), kind) for kind in LIVE]
            if which in ("ttff", "all"):
                bench_ttff(obplay, base, zaps)
            if which in ("requests", "all"):
                bench_requests(obplay, work, base, minute)
            for writer in writers:
                writer.kill()
                writer.wait()
            writers = []
        if which in ("cpu", "info", "all"):
            dash_copies(work, root)
            if which in ("cpu", "all"):
                bench_cpu(obplay, base, rounds)
            if which in ("info", "all"):
                bench_info(obplay, base)
    finally:
        for process in writers + [server]:
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("machine load at end: %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
